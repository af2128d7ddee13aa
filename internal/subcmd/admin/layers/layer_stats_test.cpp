/*
 * Checks the layer statistics against real overlay mounts, in a sandbox built on tmpfs inside a
 * private namespace. Each test needs root and is skipped otherwise; it builds the same set of
 * layers first and then compares totals or error texts with values worked out from the file sizes.
 * The first two tests also look for temporary mounts or directories left behind, after successful
 * and refused calculations alike.
 */
#include "internal/subcmd/admin/layers/layer_stats.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/subcmd/admin/engine/paths.h"
#include "pkg/base/path.h"
#include "pkg/file/file.h"
#include "pkg/mount/mount.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::admin {
namespace {

const std::string kData = std::string(64, 'd') + ".0";
const std::string kSys = std::string(64, 'e') + ".0";
const std::string kLower = "/persistent/overlay/data/layer-0123456789abcdef";

std::string checkoutDir(const std::string& name) { return path::join(kDataDir, kData, kCheckoutName, name); }
std::string sysDir(const std::string& name) { return path::join(kSystemDeployDir, kSys, name); }
std::string modDir(const std::string& name) { return path::join(kLower, name); }

// Rounds up to whole 4096-byte blocks: 5000 gives 9095 / 4096 = 2 blocks, so 8192; 1 gives 4096; 0
// stays 0.
uint64_t blocks(uint64_t n) { return (n + 4095) / 4096 * 4096; }
// The size of the directory entry itself, not rounded, which the disk usage counts besides the
// files. If the lstat fails, the test is marked as failed and the zeroed struct yields 0.
uint64_t ownSize(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return static_cast<uint64_t>(st.st_size);
}

void put(const std::string& p, size_t size) { ASSERT_TRUE(nstest::writeFile(p, std::string(size, 'x'))); }
// Overlayfs marks a deleted file with a character device numbered 0/0, so this node hides the file
// of the same name in the layers beneath. Making one takes root.
void whiteout(const std::string& p) { ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0644, 0), 0) << p; }

// An installation's layers on tmpfs (block size 4096): the data checkout lies over the system
// deployment; the lower layer adds, replaces and hides files of both.
void buildLayers() {
    // The order is needed: the tmpfs must be there before the sandbox root is made on it, and only
    // after entering that root do absolute paths such as /persistent lead into the sandbox.
    ASSERT_TRUE(nstest::mountTmpfs("/tmp"));
    ASSERT_TRUE(nstest::enterSandboxRoot("/tmp/root"));
    // The checkout gets no etc, so etc has a single base and is measured directly, while usr has
    // two and goes through the temporary overlay. Both ways are thus covered by one map.
    for (const std::string& d : {checkoutDir("usr"), sysDir("usr"), sysDir("etc"), modDir("usr"), modDir("etc"),
                                 modDir("opt"), std::string(kOverlayDataDir)})
        ASSERT_TRUE(nstest::makeDirs(d));
    put(sysDir("usr") + "/repl", 5000);   // replaced by the layer: 8192 hidden, 4096 written
    put(checkoutDir("usr") + "/dup", 100);  // the checkout's copy is what the boot shows ...
    put(sysDir("usr") + "/dup", 9000);      // ... not the system's one beneath it
    put(sysDir("etc") + "/gone", 10);
    put(modDir("usr") + "/new", 5000);
    put(modDir("usr") + "/repl", 1);
    whiteout(modDir("usr") + "/dup");
    whiteout(modDir("etc") + "/gone");
    put(modDir("opt") + "/tool", 20000);  // no base layer has an opt: counted nowhere
}

// Looks for both the directory and the mount, since either could remain without the other. If one
// of the lists can't be read it answers true, so that EXPECT_FALSE fails rather than passing
// unseen.
bool leftovers() {
    auto entries = file::readDir(std::string(kDataDir));
    if (!entries) return true;
    for (const auto& e : *entries)
        if (e.name.starts_with("tmp-base-mnt-")) return true;
    auto mounts = mount::GetCurrentMounts();
    if (!mounts) return true;
    for (const auto& m : *mounts)
        if (m.Dir.find("tmp-base-mnt-") != std::string::npos) return true;
    return false;
}

TEST(LayerStats, WrittenAndDeletedAgainstTheBootedBase) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mounts";
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
        buildLayers();
        deploycfg::ModifyDirMap dirs{{"etc", modDir("etc")}, {"opt", modDir("opt")}, {"usr", modDir("usr")}};
        auto s = calcLowerModLayerStats(dirs, kData, kSys);
        ASSERT_TRUE(s.has_value()) << s.error().text();
        EXPECT_EQ(s->blockSize, 4096u);
        // Written is 8192 for new plus 4096 for repl, 12288 in all; the whiteouts add nothing.
        // Deleted is 8192 for the old repl, 4096 for the checkout's dup and 4096 for gone, 16384
        // in all.
        EXPECT_EQ(s->written, blocks(5000) + blocks(1));
        EXPECT_EQ(s->deleted, blocks(5000) + blocks(100) + blocks(10));
        EXPECT_FALSE(leftovers());

        // A directory that is missing adds nothing; an empty path is skipped.
        dirs["etc"] = "/persistent/overlay/data/layer-missing/etc";
        // With etc and opt out of the map only usr counts: written stays at 12288, as etc held
        // just a whiteout, and deleted drops by the 4096 of gone to 12288.
        dirs["opt"] = "";
        s = calcLowerModLayerStats(dirs, kData, kSys);
        ASSERT_TRUE(s.has_value()) << s.error().text();
        EXPECT_EQ(s->written, blocks(5000) + blocks(1));
        EXPECT_EQ(s->deleted, blocks(5000) + blocks(100));

        // The plain disk usage counts every directory, base or not, missing ones as nothing.
        auto du = calcModLayerSize({{"etc", "/persistent/overlay/data/layer-missing/etc"},
                                    {"opt", modDir("opt")},
                                    {"usr", modDir("usr")}});
        ASSERT_TRUE(du.has_value()) << du.error().text();
        // The files come to 20480 + 8192 + 4096 = 32768 bytes, to which the unrounded sizes of the
        // two directories are added. The whiteout in usr counts as nothing.
        EXPECT_EQ(*du, static_cast<int64_t>(ownSize(modDir("opt")) + blocks(20000) + ownSize(modDir("usr")) +
                                            blocks(5000) + blocks(1)));
        EXPECT_FALSE(leftovers());
    }), 0);
}

TEST(LayerStats, RefusesBadMapsAndLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mounts";
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
        buildLayers();
        // The link leads to a real, usable directory, so the refusal can only come from its being
        // a link. The same holds for the opt link below.
        ASSERT_EQ(::symlink(modDir("usr").c_str(), "/persistent/overlay/data/usr-link"), 0);
        ASSERT_TRUE(nstest::makeDirs("/tmp/elsewhere/opt"));
        ASSERT_TRUE(nstest::makeDirs(path::join(kDataDir, kData, kCheckoutName)));
        ASSERT_EQ(::symlink("/tmp/elsewhere/opt", checkoutDir("opt").c_str()), 0);
        // The first case pairs the bad key with a valid usr entry, so the error must cover the
        // whole map instead of leaving a partial total.
        struct Case {
            const char* what;
            deploycfg::ModifyDirMap dirs;
            std::string want;
        } cases[] = {
            {"a key other than etc, opt and usr", {{"usr", modDir("usr")}, {"var", modDir("usr")}},
             "invalid directory name in map: var"},
            {"a modification directory that is a link", {{"usr", "/persistent/overlay/data/usr-link"}},
             "security: modification directory /persistent/overlay/data/usr-link is a symbolic link"},
            {"a base layer that is a link", {{"opt", modDir("opt")}},
             "security: base layer path " + checkoutDir("opt") + " is a symbolic link"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            auto s = calcLowerModLayerStats(c.dirs, kData, kSys);
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error().text(), c.want);
        }
        // The refused calculations must not leave a mount behind either.
        EXPECT_FALSE(leftovers());
    }), 0);
}

TEST(LayerStats, DefaultBlockSizeWithoutTheDataDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mounts";
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
        buildLayers();
        // On a filesystem of 1024-byte blocks the sizes would round differently; without a
        // data directory to ask, both measures count with 4096-byte blocks.
        ASSERT_TRUE(nstest::makeDirs("/tmp/small"));
        // Moving the directory away makes the statfs fail. The modification files are made anew
        // outside it, and the base trees must still be in place, as without a base written would
        // be 0 instead of 12288.
        ASSERT_EQ(::rename(kOverlayDataDir.data(), "/tmp/small/data"), 0);
        ASSERT_TRUE(nstest::makeDirs("/tmp/mods/usr"));
        put("/tmp/mods/usr/new", 5000);
        put("/tmp/mods/usr/repl", 1);
        deploycfg::ModifyDirMap dirs{{"usr", "/tmp/mods/usr"}};
        auto s = calcLowerModLayerStats(dirs, kData, kSys);
        ASSERT_TRUE(s.has_value()) << s.error().text();
        EXPECT_EQ(s->blockSize, 4096u);
        EXPECT_EQ(s->written, blocks(5000) + blocks(1));
        auto du = calcModLayerSize(dirs);
        ASSERT_TRUE(du.has_value()) << du.error().text();
        // Again 8192 + 4096 for the files, plus the directory's own size, now with the block size
        // taken from the default.
        EXPECT_EQ(*du, static_cast<int64_t>(ownSize("/tmp/mods/usr") + blocks(5000) + blocks(1)));
    }), 0);
}

}  // namespace
}  // namespace vt::admin
