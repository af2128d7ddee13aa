/*
 * Checks reading, writing, copying and removing extended attributes on real files. A test builds
 * files or directories in the scratch directory that onEachFs hands to its lambda, puts attributes
 * on them through the module's own setters, and compares what getFileXAttrs or isOpaqueDir reads
 * back. Since the body is a lambda, a failed ASSERT leaves just that call of it, not the test
 * function. Linux keeps trusted.* names for privileged processes, so the tests skip before they
 * reach onEachFs.
 */
#include "pkg/xattrutil/xattrutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "pkg/file/fs_testing.h"

namespace vt::xattrutil {
namespace {

using fstest::Scratch;

// The temporary stream is closed at the end of the statement, so the file is complete before
// attributes are set on it.
void touch(const std::string& p) { std::ofstream(p) << "x"; }

TEST(XAttrs, ReadWriteAndFilter) {
    if (fstest::needsRoot()) GTEST_SKIP() << "needs root for trusted.* attributes";
    fstest::onEachFs([](const Scratch& s) {
        std::string f = s.dir + "/f";
        touch(f);
        auto empty = getFileXAttrs(f);
        ASSERT_TRUE(empty) << empty.error().text();
        EXPECT_TRUE(empty->empty());

        // The explicit length 3 keeps the NUL inside the value; built from the bare literal, the
        // string would end at "v" and the test could not show that values are handled by length.
        XAttrSet want = {{"user.a", std::string("v\0w", 3)},
                         {"trusted.overlay.opaque", "y"},
                         {"trusted.overlay.origin", "o"},
                         {"trusted.other", "t"}};
        ASSERT_TRUE(setFileXAttrs(f, want));
        auto all = getFileXAttrs(f);
        ASSERT_TRUE(all);
        EXPECT_EQ(*all, want);

        // The filter answers true for names to drop, so of the four names only user.a and
        // trusted.other remain.
        auto noOverlay = getFileXAttrs(f, skipOverlayAttrs);
        ASSERT_TRUE(noOverlay);
        EXPECT_EQ(*noOverlay, (XAttrSet{{"user.a", std::string("v\0w", 3)}, {"trusted.other", "t"}}));
        auto keepOpaque = getFileXAttrs(f, skipOverlayAttrsKeepOpaque);
        ASSERT_TRUE(keepOpaque);
        EXPECT_TRUE(keepOpaque->contains("trusted.overlay.opaque"));
        EXPECT_FALSE(keepOpaque->contains("trusted.overlay.origin"));

        auto missing = getFileXAttrs(s.dir + "/missing");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().text(),
                  "failed to list xattrs for " + s.dir + "/missing: no such file or directory");
        // The text alone would not show that the errno payload survives being wrapped with the
        // path.
        EXPECT_TRUE(isErrno(missing.error(), ENOENT));
    });
}

TEST(XAttrs, LinksAreNeverFollowed) {
    if (fstest::needsRoot()) GTEST_SKIP() << "needs root for trusted.* attributes";
    fstest::onEachFs([](const Scratch& s) {
        std::string target = s.dir + "/target", link = s.dir + "/link";
        ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
        // The link's text is relative and resolves from the link's own directory, so it does point
        // at the target made above.
        ASSERT_EQ(::symlink("target", link.c_str()), 0);
        // Linux refuses user.* attributes on a symbolic link but allows trusted.* ones, so the
        // marker can tell the link from its target.
        ASSERT_TRUE(setOpaqueAttr(link, OpaqueMarker::Set));
        EXPECT_TRUE(*isOpaqueDir(link));
        EXPECT_FALSE(*isOpaqueDir(target));
        EXPECT_TRUE(getFileXAttrs(target)->empty());
    });
}

TEST(XAttrs, SyncKeepsOrDropsOverlayAttributes) {
    if (fstest::needsRoot()) GTEST_SKIP() << "needs root for trusted.* attributes";
    fstest::onEachFs([](const Scratch& s) {
        std::string src = s.dir + "/src";
        ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
        // One name of each kind: the marker that KeepOpaque decides on, a private name that is
        // left out either way, and an ordinary one that is copied.
        ASSERT_TRUE(setFileXAttrs(src, {{"trusted.overlay.opaque", "y"},
                                        {"trusted.overlay.redirect", "/x"},
                                        {"user.keep", "1"}}));
        // `before` is put on the destination ahead of the sync; `after` is its whole set
        // afterwards, read without a filter.
        struct Case {
            std::string name;
            RemoveExtra removeExtra;
            KeepOpaque keepOpaque;
            XAttrSet before;
            XAttrSet after;
        };
        // In the third case the filtered source is just user.keep. The destination's user.extra is
        // missing there and goes, while trusted.overlay.origin is hidden by the filter and stays,
        // which leaves origin and keep.
        std::vector<Case> cases = {
            {"keep opaque", RemoveExtra::No, KeepOpaque::Yes, {},
             {{"trusted.overlay.opaque", "y"}, {"user.keep", "1"}}},
            {"drop opaque", RemoveExtra::No, KeepOpaque::No, {}, {{"user.keep", "1"}}},
            {"remove extra user attr, never a private overlay attr", RemoveExtra::Yes, KeepOpaque::No,
             {{"user.extra", "e"}, {"trusted.overlay.origin", "o"}},
             {{"trusted.overlay.origin", "o"}, {"user.keep", "1"}}},
            {"without remove extra, extras stay", RemoveExtra::No, KeepOpaque::No, {{"user.extra", "e"}},
             {{"user.extra", "e"}, {"user.keep", "1"}}},
        };
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::string dst = s.dir + "/dst" + std::to_string(n++);
            ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0);
            ASSERT_TRUE(setFileXAttrs(dst, c.before));
            auto r = syncXAttrs(src, dst, IgnoreMissingSource::No, c.removeExtra, c.keepOpaque);
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*getFileXAttrs(dst), c.after);
        }

        // The opaque marker of the destination goes when the source lacks it and it is kept.
        std::string plain = s.dir + "/plain", opaque = s.dir + "/opaque";
        ASSERT_EQ(::mkdir(plain.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(opaque.c_str(), 0755), 0);
        ASSERT_TRUE(setOpaqueAttr(opaque, OpaqueMarker::Set));
        // With KeepOpaque::No the filter would hide the marker on the destination too, and it
        // would stay.
        ASSERT_TRUE(syncXAttrs(plain, opaque, IgnoreMissingSource::No, RemoveExtra::Yes, KeepOpaque::Yes));
        EXPECT_FALSE(*isOpaqueDir(opaque));
    });
}

TEST(XAttrs, MissingSource) {
    if (fstest::needsRoot()) GTEST_SKIP() << "needs root";
    fstest::onEachFs([](const Scratch& s) {
        std::string dst = s.dir + "/dst";
        touch(dst);
        ASSERT_TRUE(setFileXAttrs(dst, {{"user.x", "1"}}));
        // RemoveExtra::Yes makes this strict: a missing source taken for one without attributes
        // would cost the destination its user.x.
        EXPECT_TRUE(syncXAttrs(s.dir + "/nope", dst, IgnoreMissingSource::Yes, RemoveExtra::Yes, KeepOpaque::No));
        EXPECT_EQ(*getFileXAttrs(dst), (XAttrSet{{"user.x", "1"}}));
        auto r = syncXAttrs(s.dir + "/nope", dst, IgnoreMissingSource::No, RemoveExtra::Yes, KeepOpaque::No);
        ASSERT_FALSE(r);
        // Two layers add their prefix here, the sync outside and the listing inside, so the path
        // appears twice.
        EXPECT_EQ(r.error().text(), "failed to get xattrs for " + s.dir + "/nope: failed to list xattrs for " + s.dir +
                                        "/nope: no such file or directory");
    });
}

TEST(XAttrs, OpaqueMarker) {
    if (fstest::needsRoot()) GTEST_SKIP() << "needs root for trusted.* attributes";
    fstest::onEachFs([](const Scratch& s) {
        std::string d = s.dir + "/d";
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
        EXPECT_FALSE(*isOpaqueDir(d));
        // Reading an absent marker gives false, but removing one fails with ENODATA.
        auto r = setOpaqueAttr(d, OpaqueMarker::Remove);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "failed to remove opaque directory attribute for " + d + ": no data available");
        // The value is compared as a whole: "yes" begins with "y" and still does not count. Each
        // round replaces the value of the round before.
        for (auto [value, opaque] : std::vector<std::pair<std::string, bool>>{{"y", true}, {"Y", true}, {"yes", false}, {"n", false}}) {
            SCOPED_TRACE(value);
            ASSERT_TRUE(setXAttr(d, std::string(kOpaqueXattr), value));
            EXPECT_EQ(*isOpaqueDir(d), opaque);
        }
        // The loop left "n" behind, so setting must replace an existing value, not just create
        // one.
        ASSERT_TRUE(setOpaqueAttr(d, OpaqueMarker::Set));
        EXPECT_EQ(*getXAttr(d, std::string(kOpaqueXattr)), "y");
        ASSERT_TRUE(setOpaqueAttr(d, OpaqueMarker::Remove));
        EXPECT_FALSE(*isOpaqueDir(d));
        // A missing path must stay an error; only a missing attribute on an existing path means
        // false.
        auto missing = isOpaqueDir(s.dir + "/none");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().text(), "failed to get xattr trusted.overlay.opaque for " + s.dir +
                                              "/none: no such file or directory");
    });
}

}  // namespace
}  // namespace vt::xattrutil
