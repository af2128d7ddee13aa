#include "pkg/booted/booted.h"

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/paths/paths.h"
#include "pkg/mount/mount.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::booted {
namespace {

#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

const std::string kID = std::string(64, 'c') + ".2";
const std::string kOtherID = std::string(64, 'd') + ".0";

// /usr as an overlay whose lower directories are `lowers` followed by the host's own /usr,
// so that the programs under /usr keep working.
void overlayOnUsr(const std::vector<std::string>& lowers) {
    ASSERT_TRUE(nstest::makeDirs("/tmp/hostusr"));
    ASSERT_TRUE(nstest::bindMount("/usr", "/tmp/hostusr", true));
    for (const auto& l : lowers) ASSERT_TRUE(nstest::makeDirs(l));
    std::vector<std::string> all = lowers;
    all.push_back("/tmp/hostusr");
    auto r = mount::MountOverlay(all, "", "", "/usr");
    ASSERT_TRUE(r) << r.error().text();
}

TEST(Booted, FromTheUsrOverlayLowerDirectories) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        ASSERT_TRUE(nstest::mountTmpfs("/tmp"));
        // Not "/" on an overlay here, and the matching entry is spelled with a doubled and a
        // trailing "/" behind a prefix of the boot environment.
        overlayOnUsr({"/tmp/other/persistent/ostree/data/x/usr", "/tmp/root//persistent/ostree/data/" + kID + "/checkout/usr/"});
        auto dir = GetBootedDataCheckoutDir();
        ASSERT_TRUE(dir) << dir.error().text();
        EXPECT_EQ(*dir, "/tmp/root/persistent/ostree/data/" + kID + "/checkout");
        auto id = GetBootedDataDeployID();
        ASSERT_TRUE(id) << id.error().text();
        EXPECT_EQ(*id, kID);

        auto opts = GetOverlayOptions("/usr/bin");
        ASSERT_TRUE(opts) << opts.error().text();
        bool found = false;
        for (const auto& o : *opts) found = found || o.rfind("lowerdir=/tmp/other/", 0) == 0;
        EXPECT_TRUE(found);
        auto missing = GetOverlayOptionDir("/usr", "upperdir");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().text(), "failed to find upperdir option");
        auto notOverlay = GetOverlayOptionDir("/tmp", "lowerdir");
        ASSERT_FALSE(notOverlay);
        EXPECT_EQ(notOverlay.error().text(), "failed to get overlay options for target /tmp: failed to find overlay fs");
    });
}

TEST(Booted, UsrOverlayWithoutACheckout) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        ASSERT_TRUE(nstest::mountTmpfs("/tmp"));
        overlayOnUsr({"/tmp/persistent/ostree/data/" + kID + "/usr", "/tmp/elsewhere/checkout/usr"});
        auto dir = GetBootedDataCheckoutDir();
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error().text(), "failed to find checkout directory");
        auto id = GetBootedDataDeployID();
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().text(), "failed to get booted root upper dir: failed to find checkout directory");
    });
}

TEST(Booted, NoOverlayAtAll) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        ASSERT_TRUE(nstest::mountTmpfs("/tmp"));
        ASSERT_TRUE(nstest::enterSandboxRoot("/tmp/root"));
        auto id = GetBootedDataDeployID();
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().text(),
                  "failed to get booted root upper dir: failed to get upperdir and lowerdir: failed to get overlay "
                  "options for target /usr: failed to find overlay fs");
    });
}

// "/" is an overlay whose upper directory is a system checkout of the older layout; /usr is
// an overlay with a data checkout too, which must not win.
TEST(Booted, RootOverlayUpperDirectoryWins) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        ASSERT_TRUE(nstest::mountTmpfs("/tmp"));
        const std::string upper = "/tmp/sys/persistent/ostree/deploy/orvane/deploy/" + kID;
        for (auto d : {"/tmp/skel", "/tmp/skel2", "/tmp/sys/work", "/tmp/newroot"}) ASSERT_TRUE(nstest::makeDirs(d));
        ASSERT_TRUE(nstest::makeDirs(upper));
        auto r = mount::MountOverlay({"/tmp/skel", "/tmp/skel2"}, upper, "/tmp/sys/work", "/tmp/newroot");
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_TRUE(nstest::enterSandboxRoot("/tmp/newroot"));
        ASSERT_TRUE(nstest::makeDirs("/persistent/ostree/data/" + kOtherID + "/checkout/usr"));
        auto u = mount::MountOverlay({"/persistent/ostree/data/" + kOtherID + "/checkout/usr", "/usr"}, "", "", "/usr");
        ASSERT_TRUE(u) << u.error().text();

        auto dir = GetBootedDataCheckoutDir();
        ASSERT_TRUE(dir) << dir.error().text();
        EXPECT_EQ(*dir, upper);
        auto id = GetBootedDataDeployID();
        ASSERT_TRUE(id) << id.error().text();
        EXPECT_EQ(*id, kID);
    });
}

TEST(Booted, RootOverlayElsewhereHasNoID) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        ASSERT_TRUE(nstest::mountTmpfs("/tmp"));
        for (auto d : {"/tmp/skel", "/tmp/skel2", "/tmp/upper", "/tmp/work", "/tmp/newroot"}) ASSERT_TRUE(nstest::makeDirs(d));
        ASSERT_TRUE(mount::MountOverlay({"/tmp/skel", "/tmp/skel2"}, "/tmp/upper", "/tmp/work", "/tmp/newroot"));
        ASSERT_TRUE(nstest::enterSandboxRoot("/tmp/newroot"));
        EXPECT_EQ(*GetBootedDataCheckoutDir(), "/tmp/upper");
        auto id = GetBootedDataDeployID();
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().text(), "failed to get booted commit ID idx");
    });
}

TEST(Booted, RollbackEnvironmentFromTheBootListAndTheKernelCommandLine) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        ASSERT_TRUE(nstest::mountTmpfs("/run"));
        ASSERT_TRUE(nstest::mountTmpfs("/tmp"));
        const std::string cmdline = "/tmp/cmdline";
        ASSERT_TRUE(nstest::writeFile(cmdline, "placeholder\n"));
        ASSERT_EQ(::mount(cmdline.c_str(), "/proc/cmdline", nullptr, MS_BIND, nullptr), 0);
        const std::string list(paths::kBootedStatusListFile);
        struct Case {
            const char* name;
            const char* list;  // nullptr: no file
            std::string cmd;
            bool want;
            std::string err;
        };
        const Case cases[] = {
            {"first line", "ID\nother\n", "", false, ""},
            {"second line after a blank one", "\n  ID \n", "", true, ""},
            {"second line", "other\nID", "", true, ""},
            {"not listed, kernel from the store", "other\n", "BOOT_IMAGE=/boot/immutable/ID/vmlinuz ro quiet\n", true, ""},
            {"not listed, kernel in the boot root", "other\n", "ro BOOT_IMAGE=/vmlinuz-6.1 quiet\n", false, ""},
            {"no list, kernel from the store", nullptr, "BOOT_IMAGE=(hd0,1)/boot/immutable/x/vmlinuz\n", true, ""},
            {"empty image", nullptr, "BOOT_IMAGE= ro\n", false, ""},
            {"no image", nullptr, "ro quiet\n", false, "failed to get booted kernel image: boot image not found in cmdline"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ::unlink(list.c_str());
            if (c.list) {
                std::string text = c.list;
                for (size_t p; (p = text.find("ID")) != std::string::npos;) text.replace(p, 2, kID);
                ASSERT_TRUE(nstest::writeFile(list, text));
            }
            ASSERT_TRUE(nstest::writeFile(cmdline, c.cmd.empty() ? "ro\n" : c.cmd));
            auto r = IsBootedRollbackEnv(kID);
            if (c.err.empty()) {
                ASSERT_TRUE(r) << r.error().text();
                EXPECT_EQ(*r, c.want);
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().text(), c.err);
            }
        }
        ASSERT_TRUE(nstest::writeFile(cmdline, "BOOT_IMAGE=/boot/vmlinuz root=UUID=1\n"));
        EXPECT_EQ(*getBootedKernelImage(), "/boot/vmlinuz");
    });
}

}  // namespace
}  // namespace vt::booted
