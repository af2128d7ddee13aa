// Marks, file helpers, the configuration lookup and the merge-cache record, in a throwaway
// installation.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "internal/overlay/testutil.h"
#include "internal/subcmd/admin/engine/config.h"
#include "internal/subcmd/admin/engine/helpers.h"
#include "internal/subcmd/admin/engine/installation_testing.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/marks.h"
#include "internal/subcmd/admin/engine/merge_cache.h"
#include "pkg/deployid/deployid.h"

namespace vt::admin {
namespace {

using testing::Installation;

// GTEST_SKIP returns from the function it is expanded in, so this belongs directly in the test
// body. Inside a lambda or helper only that function would end and the test would carry on.
#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

bool isEmptyRegular(const std::string& p) {
    struct stat st;
    // lstat makes a link to an empty file fail the check, which the whiteout test depends on.
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// Takes the four marks of one deployment through absent, set, rewritten and removed. The creators
// are expected to fail for a deployment without a directory, so they must not create that
// directory on the way.
TEST(Marks, TestCreateAndRemove) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        Installation inst;
        auto a = inst.deployment('a');
        const std::string gone = std::string(64, '8') + ".0";

        // A deployment directory that does not exist: every test false, every create fails.
        EXPECT_FALSE(isDeployRollbackBackup(gone));
        EXPECT_FALSE(isDeployUpgradeFailed(gone));
        EXPECT_FALSE(isTriggeredMergeModification(gone));
        EXPECT_FALSE(needPendingClean(gone));
        auto r1 = createRollbackBackupMarkFile(gone);
        ASSERT_FALSE(r1);
        EXPECT_TRUE(r1.error().text().starts_with("failed to write rollback backup mark file: ")) << r1.error().text();
        auto r2 = createUpgradeFailedMarkFile(gone);
        ASSERT_FALSE(r2);
        EXPECT_TRUE(r2.error().text().starts_with("failed to write upgrade failed mark file: ")) << r2.error().text();
        EXPECT_FALSE(setPendingCleanFlag(gone));

        ASSERT_TRUE(createRollbackBackupMarkFile(a.id));
        ASSERT_TRUE(createUpgradeFailedMarkFile(a.id));
        ASSERT_TRUE(createMergeModificationFlag(a.id));
        ASSERT_TRUE(setPendingCleanFlag(a.id));
        EXPECT_TRUE(isDeployRollbackBackup(a.id));
        EXPECT_TRUE(isDeployUpgradeFailed(a.id));
        EXPECT_TRUE(isTriggeredMergeModification(a.id));
        EXPECT_TRUE(needPendingClean(a.id));
        EXPECT_EQ(getPendingCleanFlagPath(a.id), "/persistent/ostree/data/" + a.id + "/pending_clean_flag");
        struct stat st;
        ASSERT_EQ(::stat(getUpgradeFailedMarkFilePath(a.id).c_str(), &st), 0);
        // 0644 & ~0022 is 0644 again, since the mask holds only the write bits of group and
        // others.
        EXPECT_EQ(st.st_mode & 0777, 0644u & ~0022u);

        // Writing an existing mark truncates it and keeps its mode.
        ASSERT_TRUE(nstest::writeFile(getUpgradeFailedMarkFilePath(a.id), "content"));
        ASSERT_EQ(::chmod(getUpgradeFailedMarkFilePath(a.id).c_str(), 0600), 0);
        ASSERT_TRUE(createUpgradeFailedMarkFile(a.id));
        ASSERT_EQ(::stat(getUpgradeFailedMarkFilePath(a.id).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        ASSERT_TRUE(removePendingCleanFlag(a.id));
        EXPECT_FALSE(needPendingClean(a.id));
        // Removal succeeds when the flag is missing, so a caller can repeat it without a check
        // first.
        EXPECT_TRUE(removePendingCleanFlag(a.id));  // already gone

        // A directory in the mark's place still counts as set.
        const std::string b = std::string(64, '6') + ".0";
        ASSERT_TRUE(nstest::makeDirs(getRollbackBackupMarkFilePath(b)));
        EXPECT_TRUE(isDeployRollbackBackup(b));
    });
}

// A layer that an ordinary user can write: a link named like the whiteout file beside a
// whiteout must not make the conversion write through it.
TEST(Whiteouts, ConversionNeverWritesThroughALink) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        Installation inst;
        const std::string root = "/tmp/layer";
        ASSERT_TRUE(nstest::makeDirs(root + "/dir/sub"));
        // The content is compared after the run, so a write or truncation through the link below
        // would show.
        ASSERT_TRUE(nstest::writeFile("/tmp/victim", "root:secret\n", 0600));
        ASSERT_EQ(::mknod((root + "/dir/b").c_str(), S_IFCHR | 0644, makedev(0, 0)), 0);
        // The device number is not 0:0, so this one goes into the other list: it is removed and
        // gets no marker.
        ASSERT_EQ(::mknod((root + "/dir/c").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
        ASSERT_EQ(::mknod((root + "/dir/sub/x").c_str(), S_IFCHR | 0644, makedev(0, 0)), 0);
        // The exclusive create fails on the link, the look at the entry sees the link itself and
        // not its target, and so the link is unlinked. The second pass then creates a real file.
        ASSERT_EQ(::symlink("/tmp/victim", (root + "/dir/sub/.ostree-wh.x").c_str()), 0);
        ASSERT_EQ(::mknod((root + "/dir/d").c_str(), S_IFCHR | 0644, makedev(0, 0)), 0);
        // A regular file with a single name takes the short way: it is truncated in place and not
        // replaced.
        ASSERT_TRUE(nstest::writeFile(root + "/dir/.ostree-wh.d", "old content"));
        ASSERT_EQ(::mknod((root + "/dir/e").c_str(), S_IFCHR | 0644, makedev(0, 0)), 0);
        // Opening a FIFO for writing can block until a reader comes, so a plain open of the marker
        // could hang the test here.
        ASSERT_EQ(::mkfifo((root + "/dir/.ostree-wh.e").c_str(), 0644), 0);
        // A file that shares its inode (a repository object under a hard-linked checkout).
        ASSERT_TRUE(nstest::writeFile("/tmp/object", "object content\n", 0644));
        ASSERT_EQ(::mknod((root + "/dir/h").c_str(), S_IFCHR | 0644, makedev(0, 0)), 0);
        // The inode now has two names, so st_nlink is 2 and the marker is unlinked and made anew.
        // Truncating it would empty /tmp/object too.
        ASSERT_EQ(::link("/tmp/object", (root + "/dir/.ostree-wh.h").c_str()), 0);

        EXPECT_TRUE(*isWhiteoutFile(root + "/dir/b"));
        EXPECT_FALSE(*isWhiteoutFile(root + "/dir/c"));
        // The link is judged by its own type, not by that of its target.
        EXPECT_FALSE(*isWhiteoutFile(root + "/dir/sub/.ostree-wh.x"));
        EXPECT_EQ(isWhiteoutFile(root + "/none").error().text(),
                  "failed to lstat /tmp/layer/none: lstat /tmp/layer/none: no such file or directory");

        (void)logger();
        overlay::testing::LogCapture warnings("vantrel/admin");
        auto r = replaceCharFiles(root);
        ASSERT_TRUE(r) << r.error().text();
        // The one device of a user's is named; whiteouts are no user's devices.
        ASSERT_EQ(warnings.lines.size(), 1u) << ::testing::PrintToString(warnings.lines);
        EXPECT_TRUE(warnings.lines[0].ends_with(": character device /tmp/layer/dir/c cannot be committed, leaving it out"))
            << warnings.lines[0];
        EXPECT_EQ(nstest::readFile("/tmp/victim"), "root:secret\n");
        EXPECT_EQ(nstest::readFile("/tmp/object"), "object content\n");
        // The device c is removed like the whiteouts, though it appears only in this list and not
        // among the markers below.
        for (const char* gone : {"/dir/b", "/dir/c", "/dir/d", "/dir/e", "/dir/h", "/dir/sub/x"}) {
            SCOPED_TRACE(gone);
            struct stat st;
            EXPECT_NE(::lstat((root + gone).c_str(), &st), 0);
        }
        for (const char* made : {"/dir/.ostree-wh.b", "/dir/.ostree-wh.d", "/dir/.ostree-wh.e", "/dir/.ostree-wh.h",
                                 "/dir/sub/.ostree-wh.x"}) {
            SCOPED_TRACE(made);
            EXPECT_TRUE(isEmptyRegular(root + made));
        }
        // The walk reports ENOENT for the root, the callback skips it, both lists stay empty, and
        // the result is success.
        EXPECT_TRUE(replaceCharFiles("/tmp/does-not-exist"));
    });
}

// Goes through the fallbacks of the system layer lookup in turn, then shows that a package
// database directory counts only once its "status" file exists.
TEST(Helpers, OstreeParentSystemLayerAndPackageDatabase) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        Installation inst;
        auto a = inst.deployment('a');

        // Not booted yet: no overlay, so no booted checkout.
        EXPECT_EQ(getSystemLayerRoot(), "/");
        inst.boot(a);
        EXPECT_EQ(*getBootedSystemDeployID(), a.sysID);
        // Once booted, the ID from the parent file is joined to the system deployment directory,
        // and that directory exists.
        EXPECT_EQ(getSystemLayerRoot(), path::join(kSystemDeployDir, a.sysID));
        // rmdir removes only an empty directory. The parent file still names the deployment
        // afterwards, so this reaches the last fallback: a known ID without a directory gives "/".
        ASSERT_EQ(::rmdir(path::join(kSystemDeployDir, a.sysID).c_str()), 0);
        EXPECT_EQ(getSystemLayerRoot(), "/");

        EXPECT_EQ(getDpkgDir("/tmp/t1"), "");
        ASSERT_TRUE(nstest::makeDirs("/tmp/t1/usr/lib/dpkg/var"));
        ASSERT_TRUE(nstest::writeFile("/tmp/t1/usr/lib/dpkg/var/status", ""));
        // The "status" file is empty, since its existence is all that is checked.
        EXPECT_EQ(getDpkgDir("/tmp/t1"), "/tmp/t1/usr/lib/dpkg/var");
    });
}

// The boot environment's prefixes: "/target" and then "/root" are cut before the checkout's
// ostree-parent file is read.
TEST(Helpers, BootedSystemDeployIDBehindTheBootEnvironmentsPrefixes) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        Installation inst;
        auto a = inst.deployment('a');
        // The same checkout under its prefixed spelling gets a parent file of its own with
        // "wrong.0". If a prefix were left on the path, that value would come back instead of
        // a.sysID.
        const std::string spelled = "/target/root" + a.checkout();
        ASSERT_TRUE(deployid::writeOstreeParentFile(spelled, "wrong.0"));
        inst.bootFrom(spelled + "/usr");
        auto id = getBootedSystemDeployID();
        ASSERT_TRUE(id) << id.error().text();
        EXPECT_EQ(*id, a.sysID);

        // Only the older file: it is read instead.
        ASSERT_EQ(::unlink(path::join(a.checkout(), deployid::kOstreeParentFile).c_str()), 0);
        // The blanks around the ID are there to be trimmed: " legacy.0\n" must read as "legacy.0".
        ASSERT_TRUE(nstest::writeFile(path::join(a.checkout(), deployid::kLegacyOstreeParentFile), " legacy.0\n"));
        EXPECT_EQ(*getBootedSystemDeployID(), "legacy.0");
        ASSERT_EQ(::unlink(path::join(a.checkout(), deployid::kLegacyOstreeParentFile).c_str()), 0);
        // With both files gone the error comes from the second read, which has the same message
        // prefix as a failure of the first.
        auto none = getBootedSystemDeployID();
        ASSERT_FALSE(none);
        EXPECT_TRUE(none.error().text().starts_with("failed to read ostree parent file: ")) << none.error().text();
    });
}

// Covers the lookup before and after boot, by ID, and for a deployment without a configuration
// file.
TEST(DeployConfig, LookupOfBootedAndNamedDeployments) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        Installation inst;
        deploycfg::Config cfg;
        // Upper and Lower differ from the defaults checked further down ("default" and "none"), so
        // a lookup that wrongly fell back to them could not compare equal.
        cfg.Upper = "0123456789abcdef";
        cfg.Lower = "default";
        cfg.Time = 42;
        auto a = inst.deployment('a', cfg);
        // The message prefix shows that the lookup stopped at the booted ID and did not try to
        // load a file.
        EXPECT_TRUE(GetBootedDeployConfig().error().text().starts_with("failed to get booted data deploy ID: "));
        inst.boot(a);
        auto booted = GetBootedDeployConfig();
        ASSERT_TRUE(booted) << booted.error().text();
        EXPECT_EQ(*booted, cfg);
        EXPECT_EQ(*GetDeployConfig(a.id), cfg);
        // No configuration file: the defaults.
        auto none = GetDeployConfig(std::string(64, '5') + ".0");
        ASSERT_TRUE(none);
        EXPECT_EQ(none->Upper, "default");
        EXPECT_EQ(none->Lower, "none");
        // An empty root is read as "/", and the text has the plain form of two parts joined by a
        // dash, without "-V".
        EXPECT_EQ(getSystemVersion(""), "77-testos");
    });
}

// Follows a record from a missing file through broken text and a round trip to the checks of its
// commits and refs.
TEST(MergeCache, RecordAndItsChecksAgainstTheRepositories) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        Installation inst;
        auto a = inst.deployment('a');
        auto b = inst.deployment('b');
        ASSERT_TRUE(nstest::makeDirs(std::string(kRunDir)));
        const std::string file(kMergeCacheFile);

        auto missing = loadMergeCache(file);
        ASSERT_FALSE(missing);
        // The errno survives the wrapping, so a caller can tell a missing cache from a damaged
        // one.
        EXPECT_TRUE(isErrno(missing.error(), ENOENT));
        EXPECT_TRUE(missing.error().text().starts_with("failed to read cache file: ")) << missing.error().text();

        ASSERT_TRUE(nstest::writeFile(file, "{not json"));
        auto bad = loadMergeCache(file);
        ASSERT_FALSE(bad);
        EXPECT_TRUE(bad.error().text().starts_with("failed to unmarshal cache file: ")) << bad.error().text();

        mergeCache c;
        c.DataCommitID = a.dataCommit;
        c.Lower = "default";
        c.SkipDirs = std::vector<std::string>{"opt"};
        c.Result.SysCommit = a.sysCommit;
        c.Result.DataCommit = a.dataCommit;
        const std::string text = encodeMergeCache(c);
        // The whole text is compared, which fixes the order of the fields, null for a list that
        // was not set and empty quotes for a text that was not set.
        EXPECT_EQ(text, "{\"DataCommitID\":\"" + a.dataCommit +
                            "\",\"Lower\":\"default\",\"SkipDirs\":[\"opt\"],\"PruneCheckoutDirs\":null,"
                            "\"OptLowerDir\":\"\",\"Result\":{\"SysCommit\":\"" +
                            a.sysCommit + "\",\"DataCommit\":\"" + a.dataCommit + "\",\"DataIncrementCommit\":\"\"}}");
        // An incremental commit in the file is not kept; an empty list differs from null.
        std::string withIncrement = text;
        // 24 is the length of the whole pair in both replacements: key, quotes, colon and value.
        // Another count would leave or swallow characters and the text would no longer be valid
        // JSON.
        withIncrement.replace(withIncrement.find("\"DataIncrementCommit\":\"\""), 24, "\"DataIncrementCommit\":\"x\"");
        withIncrement.replace(withIncrement.find("\"PruneCheckoutDirs\":null"), 24, "\"PruneCheckoutDirs\":[]");
        ASSERT_TRUE(nstest::writeFile(file, withIncrement));
        auto loaded = loadMergeCache(file);
        ASSERT_TRUE(loaded) << loaded.error().text();
        EXPECT_EQ(loaded->Result.DataIncrementCommit, "");
        ASSERT_TRUE(loaded->PruneCheckoutDirs.has_value());
        EXPECT_TRUE(loaded->PruneCheckoutDirs->empty());
        // The list came back empty where c has none, and the two do not compare equal. With it
        // reset, the comparison covers the other fields, the dropped incremental commit included.
        loaded->PruneCheckoutDirs.reset();
        EXPECT_EQ(*loaded, c);

        // The commits are looked up by their IDs alone, so this holds before a ref points at them.
        EXPECT_TRUE(mergeCacheCommitsExist(c));
        EXPECT_FALSE(mergeCacheRefsMatch(c));  // no refs yet
        // The refs must match in both repositories; with only the system ref in place the answer
        // stays false.
        ASSERT_TRUE(ostree::CreateRefForce(std::string(kSystemRepo), a.sysCommit, "tmp/merge-cache"));
        EXPECT_FALSE(mergeCacheRefsMatch(c));
        ASSERT_TRUE(ostree::CreateRefForce(std::string(kDataRepo), b.dataCommit, "tmp/merge-cache"));
        EXPECT_FALSE(mergeCacheRefsMatch(c));  // the data ref moved elsewhere
        // The forced create moves the existing data ref from b's commit to a's, which completes
        // the pair.
        ASSERT_TRUE(ostree::CreateRefForce(std::string(kDataRepo), a.dataCommit, "tmp/merge-cache"));
        EXPECT_TRUE(mergeCacheRefsMatch(c));

        mergeCache gone = c;
        // Only the data commit is changed and the system commit still exists, so one missing
        // commit is enough for a false answer.
        gone.Result.DataCommit = std::string(64, '0');
        EXPECT_FALSE(mergeCacheCommitsExist(gone));
    });
}

// Only a regular file of its own is a cache: a link in its place (even to a valid cache), a
// FIFO, a directory or an oversized file is unreadable, never followed and never blocks; none
// of these passes as a missing file either.
TEST(MergeCache, OnlyARegularFileIsRead) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        // No installation is built, as reading and encoding the record need only the run
        // directory.
        ASSERT_TRUE(nstest::makeDirs(std::string(kRunDir)));
        const std::string file(kMergeCacheFile);
        const std::string elsewhere = std::string(kRunDir) + "/elsewhere.json";
        mergeCache c;
        c.DataCommitID = std::string(64, 'a');
        c.Lower = "default";
        ASSERT_TRUE(nstest::writeFile(elsewhere, encodeMergeCache(c)));
        // The control case: the same content loads under its own name, so the link case below can
        // fail only because of the link.
        auto direct = loadMergeCache(elsewhere);
        ASSERT_TRUE(direct) << direct.error().text();
        EXPECT_EQ(*direct, c);

        // An ASSERT inside a make lambda ends just that lambda. The failure is recorded, but the
        // loop body goes on.
        struct Case {
            const char* name;
            std::function<void()> make;
        };
        // The oversized file holds 1048576 + 1 = 1048577 bytes, one more than 1 MiB. It is only
        // spaces, yet the expected error is about reading and not about parsing, so the size is
        // refused before the text is decoded.
        const Case cases[] = {
            {"link to a valid cache", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0); }},
            {"dangling link", [&] { ASSERT_EQ(::symlink("/run/vantrel/none.json", file.c_str()), 0); }},
            {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }},
            {"directory", [&] { ASSERT_EQ(::mkdir(file.c_str(), 0755), 0); }},
            {"oversized", [&] { ASSERT_TRUE(nstest::writeFile(file, std::string((1 << 20) + 1, ' '))); }},
        };
        for (const auto& tc : cases) {
            SCOPED_TRACE(tc.name);
            tc.make();
            auto r = loadMergeCache(file);
            ASSERT_FALSE(r);
            // Following the dangling link would give ENOENT, and the entry would then look like a
            // cache that was never written.
            EXPECT_FALSE(isErrno(r.error(), ENOENT)) << r.error().text();
            EXPECT_TRUE(r.error().text().starts_with("failed to read cache file: ")) << r.error().text();
            // remove also takes an empty directory, and for a link it removes the link and not its
            // target. The name is free for the next case, and the valid file elsewhere stays.
            ASSERT_EQ(::remove(file.c_str()), 0);
        }
    });
}

}  // namespace
}  // namespace vt::admin
