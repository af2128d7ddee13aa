/*
 * Checks the lookups of the booted deployment against real overlay mounts, and the mount table
 * reader against literal text. Tests that mount something need root and do their work inside a
 * private namespace callback, on a fresh tmpfs, so the paths they build start out empty. Some then
 * enter a sandbox root, so that "/" itself is or is not an overlay. The expected values come from
 * the findmnt program itself in one test and are spelled out in the others, error texts included,
 * so rewording an error breaks a test here.
 */
#include "pkg/booted/booted.h"

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include <gtest/gtest.h>

#include "pkg/paths/paths.h"
#include "pkg/mount/mount.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::booted {
namespace {

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave the helper and let the test run on.
#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

// The form of a checkout directory's name: 64 characters, a dot and a number. The two IDs differ
// so that a result tells which overlay it was read from.
const std::string kID = std::string(64, 'c') + ".2";
const std::string kOtherID = std::string(64, 'd') + ".0";

// /usr as an overlay whose lower directories are `lowers` followed by the host's own /usr,
// so that the programs under /usr keep working.
void overlayOnUsr(const std::vector<std::string>& lowers) {
    // The bind gives the host's /usr a second path before the overlay covers the first one. The
    // overlay then names that path as its last, lowest layer.
    ASSERT_TRUE(nstest::makeDirs("/tmp/hostusr"));
    ASSERT_TRUE(nstest::bindMount("/usr", "/tmp/hostusr", true));
    for (const auto& l : lowers) ASSERT_TRUE(nstest::makeDirs(l));
    std::vector<std::string> all = lowers;
    all.push_back("/tmp/hostusr");
    // The empty upper and work directories make an overlay of lower layers alone, so its options
    // hold no upperdir. A test below relies on that.
    auto r = mount::MountOverlay(all, "", "", "/usr");
    ASSERT_TRUE(r) << r.error().text();
}

// What the program prints for the target, split into its fields.
std::vector<std::string> programFields(const std::string& target) {
    // The target is placed between single quotes for the shell, so it must not contain one itself.
    std::string cmd = std::string(kFindmntProgram) + " -T '" + target + "' -n -o FSTYPE,OPTIONS";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf;
    size_t n;
    while (p && (n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // The exit status is dropped. A failed run shows up as an empty field list, which is what the
    // missing path case checks.
    if (p) ::pclose(p);
    std::vector<std::string> f;
    std::string cur;
    for (char c : out) {
        // Runs of separators yield no empty fields, and lines are not kept apart: two stacked
        // mounts give type, options, type, options in one flat list.
        if (c == ' ' || c == '\n') {
            if (!cur.empty()) f.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) f.push_back(cur);
    return f;
}

// Puts the looked-up options back into the two-field form of programFields, so that a plain
// comparison also checks their order. A failed lookup becomes a single field with the error text,
// which then shows in the test's output.
std::vector<std::string> ownFields(const std::string& target) {
    auto opts = GetOverlayOptions(target);
    if (!opts) return {"not an overlay: " + opts.error().text()};
    std::string joined;
    for (const auto& o : *opts) joined += (joined.empty() ? "" : ",") + o;
    return {"overlay", joined};
}

// The mount of a path is found as the program finds it: the first of two stacked mounts, a
// file's nearest mount point, a read-only mount with more flags, a missing path.
TEST(Booted, OverlayOptionsAsTheProgramPrintsThem) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        ASSERT_TRUE(nstest::mountTmpfs("/tmp"));
        // Each writable overlay gets an upper and a work directory of its own, on the same tmpfs,
        // because overlayfs wants the two on one file system and not shared with another mount.
        for (const char* d : {"/tmp/a/l", "/tmp/a/u", "/tmp/a/w", "/tmp/b/l", "/tmp/b/u", "/tmp/b/w", "/tmp/m",
                              "/tmp/ro/l", "/tmp/ro/m"})
            ASSERT_TRUE(nstest::makeDirs(d));
        // /tmp/a/l is a lower layer of all three overlays below, so the file is visible through
        // whichever of the stacked mounts is on top.
        ASSERT_TRUE(nstest::writeFile("/tmp/a/l/file", "x"));
        auto one = [](const std::string& l, const std::string& u, const std::string& w, const std::string& at, unsigned long flags) {
            std::string data = "lowerdir=" + l + (u.empty() ? "" : ",upperdir=" + u + ",workdir=" + w);
            ASSERT_EQ(::mount("overlay", at.c_str(), "overlay", flags, data.c_str()), 0) << at;
        };
        one("/tmp/a/l", "/tmp/a/u", "/tmp/a/w", "/tmp/m", 0);
        // Stacked on the mount of the line before, with other directories and another flag, so
        // that the options tell which of the two was read.
        one("/tmp/b/l:/tmp/a/l", "/tmp/b/u", "/tmp/b/w", "/tmp/m", MS_NOATIME);
        // Without an upper directory overlayfs asks for at least two lower ones, hence the second
        // entry.
        one("/tmp/ro/l:/tmp/a/l", "", "", "/tmp/ro/m", MS_RDONLY | MS_NODEV);
        for (const std::string t : {"/tmp/m", "/tmp/m/file", "/tmp/ro/m", "/tmp/ro/m/."}) {
            SCOPED_TRACE(t);
            // The first overlay of what the program prints is the one its readers take.
            auto want = programFields(t);
            // Checked first because resize would otherwise pad a short list with empty strings.
            // The cut to two fields keeps the first printed mount and drops those stacked with it.
            ASSERT_GE(want.size(), 2u);
            want.resize(2);
            EXPECT_EQ(ownFields(t), want);
        }
        // As the program fails for a missing path, so does the lookup.
        EXPECT_TRUE(programFields("/tmp/m/missing").empty());
        EXPECT_FALSE(GetOverlayOptions("/tmp/m/missing").has_value());
        // /tmp exists and is a mount point, but of a tmpfs, so the lookup fails on the file system
        // type and not on the path.
        EXPECT_EQ(ownFields("/tmp"), (std::vector<std::string>{"not an overlay: failed to find overlay fs"}));
    });
}

// Escaped fields, optional fields before the separator, a read-only file system under a
// writable mount, and nearest parent mount points.
TEST(Booted, MountTableLines) {
    // The doubled backslash puts the characters \040 into the table, the kernel's octal escape for
    // a blank. The first row has two optional fields before the "-", the others have none, so the
    // separator has to be searched for rather than found at a fixed position.
    const std::string table =
        "22 1 0:20 / / rw,relatime shared:1 master:2 - overlay overlay rw,lowerdir=/a\\040b:/c,upperdir=/u\n"
        "23 22 0:21 / /with\\040space rw,nosuid - tmpfs tmpfs rw,size=1k\n"
        "24 22 0:22 / /ro rw - ext4 /dev/x ro,errors=continue\n"
        "25 22 0:23 / /same ro,noatime - tmpfs t ro,noatime\n";
    // /etc/x has no entry, so the search climbs to "/". The "rw" found in both option lists is
    // printed once, and the escaped blank in lowerdir comes out decoded.
    EXPECT_EQ(findmntLinesFromMountinfo(table, "/etc/x"), "overlay rw,relatime,lowerdir=/a b:/c,upperdir=/u\n");
    // The target is given unescaped, so the table's mount point must be decoded before the two are
    // compared.
    EXPECT_EQ(findmntLinesFromMountinfo(table, "/with space/d"), "tmpfs rw,nosuid,size=1k\n");
    // A writable mount of a read-only file system counts as read-only: "rw" merged with
    // "ro,errors=continue" gives "ro,errors=continue".
    EXPECT_EQ(findmntLinesFromMountinfo(table, "/ro"), "ext4 ro,errors=continue\n");
    EXPECT_EQ(findmntLinesFromMountinfo("1 0 0:1 / / ro,nodev - overlay o ro,lowerdir=/l\n", "/"), "overlay ro,nodev,lowerdir=/l\n");
    // An option present in both lists, here noatime, is printed once.
    EXPECT_EQ(findmntLinesFromMountinfo(table, "/same"), "tmpfs ro,noatime\n");
    // An empty table gives no answer at all, which is distinct from an empty string.
    EXPECT_EQ(findmntLinesFromMountinfo("", "/"), std::nullopt);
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
        // The doubled slash is folded and the trailing "/usr/" is cut off, while the prefix
        // /tmp/root stays. The first lower directory is passed over because it has no checkout
        // part.
        EXPECT_EQ(*dir, "/tmp/root/persistent/ostree/data/" + kID + "/checkout");
        auto id = GetBootedDataDeployID();
        ASSERT_TRUE(id) << id.error().text();
        EXPECT_EQ(*id, kID);

        // /usr/bin is not a mount point here, so its options have to come from the overlay on /usr
        // above it.
        auto opts = GetOverlayOptions("/usr/bin");
        ASSERT_TRUE(opts) << opts.error().text();
        bool found = false;
        // rfind with position 0 is a prefix test. It shows that the first lower directory still
        // comes first in the option's text.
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
        // Each entry has half of what is looked for: the first has the data path and an ID but no
        // checkout, the second a checkout outside the data path. Neither may match.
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
        // The message names /usr, so that lookup, and not the one for "/", is the failure reported
        // when neither place is an overlay.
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
        // /usr is both a lower layer and the mount point. This works because the layer is resolved
        // before the new mount covers it.
        auto u = mount::MountOverlay({"/persistent/ostree/data/" + kOtherID + "/checkout/usr", "/usr"}, "", "", "/usr");
        ASSERT_TRUE(u) << u.error().text();

        auto dir = GetBootedDataCheckoutDir();
        ASSERT_TRUE(dir) << dir.error().text();
        // The directory comes from the option's text as given at mount time, although the root has
        // changed since then.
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
        // The upper directory of a root overlay is returned as it stands, whatever its layout. The
        // ID lookup below is what fails when the path holds no ID.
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
        // A bind mount holds on to the file and not its name, so the source must exist beforehand,
        // and the cases below must rewrite that same file for /proc/cmdline to change.
        ASSERT_EQ(::mount(cmdline.c_str(), "/proc/cmdline", nullptr, MS_BIND, nullptr), 0);
        const std::string list(paths::kBootedStatusListFile);
        struct Case {
            const char* name;
            const char* list;  // nullptr: no file
            std::string cmd;
            bool want;
            std::string err;
        };
        // In `list`, "ID" stands for kID and is replaced below; in `cmd` it stays as written. The
        // store case still wants true, so a kernel path under /boot/immutable is enough without a
        // matching ID. A blank line counts as a line: in "\n  ID \n" the ID is second, hence a
        // rollback.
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
                // Ends because kID holds no "ID" itself, so each round removes one placeholder.
                for (size_t p; (p = text.find("ID")) != std::string::npos;) text.replace(p, 2, kID);
                ASSERT_TRUE(nstest::writeFile(list, text));
            }
            // A case without a command line gets "ro", which has no BOOT_IMAGE. The listed cases
            // would therefore fail if the list alone did not decide them.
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
        // The value ends at the blank, and the later word with its own "=" signs is left out.
        ASSERT_TRUE(nstest::writeFile(cmdline, "BOOT_IMAGE=/boot/vmlinuz root=UUID=1\n"));
        EXPECT_EQ(*getBootedKernelImage(), "/boot/vmlinuz");
    });
}

}  // namespace
}  // namespace vt::booted
