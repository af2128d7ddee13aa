// Applying the layer to a root directory built inside a throwaway root, as at boot.
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/subcmd/writable/testutil.h"
#include "internal/subcmd/writable/writable.h"

namespace vt::writable {
namespace {

using namespace vt::writable::testing;

// Runs the trigger command against a small directory tree below /target and checks the mounts, the
// boot marker and the files that remain. A test builds the tree, in most cases writes a
// configuration, and triggers once; reboot then takes away the mounts and the marker, so that a
// second trigger acts like the next boot. When a file is written matters: while overlays are up a
// write to an overlaid directory lands in the layer, after reboot it lands in the tree itself.
// Each test needs root and runs inside inSandbox, which keeps /target, /tmp and /run apart from
// other tests.
const std::string kRoot = "/target";
const std::string kConfig = kRoot + "/etc/vantrel/writable.json";

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// A system tree: a link, the excluded and the ordinary top-level directories, some content.
void makeSystem(const std::string& fstab) {
    for (auto d : {"/etc/vantrel", "/home", "/proc", "/tmp", "/usr/bin", "/var/lib/foo", "/var/log", "/var/cache"})
        ASSERT_TRUE(nstest::makeDirs(kRoot + d));
    // The link is relative, so it resolves to /target/usr/bin and not to the directory of the
    // running system.
    ASSERT_EQ(::symlink("usr/bin", (kRoot + "/bin").c_str()), 0);
    ASSERT_TRUE(nstest::writeFile(kRoot + "/usr/bin/tool", "tool"));
    ASSERT_TRUE(nstest::writeFile(kRoot + "/var/lib/foo/keep.txt", "keep"));
    ASSERT_TRUE(nstest::writeFile(kRoot + "/var/log/old.log", "old"));
    ASSERT_TRUE(nstest::writeFile(kRoot + "/etc/fstab", fstab));
}

// whitelist and overlayDirs are pasted in as JSON text, so callers pass "[]" or a complete array
// with its quotes. Booted is left out and keeps its zero value, false.
void writeConfig(bool enable, const std::string& whitelist, const std::string& overlayDirs, bool all, bool clear,
                 bool clean) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    ASSERT_TRUE(nstest::writeFile(
        kConfig, vt::sprintf("{\"version\": 5, \"conf\": {\"enable\": %s, \"whitelist\": %s, \"overlayDirs\": %s, "
                             "\"overlayAllDirs\": %s, \"clearAfterReboot\": %s, \"cleanData\": %s}}",
                             b(enable), whitelist, overlayDirs, b(all), b(clear), b(clean))));
}

Run trigger(DriverOptions opt = {}) { return driver({"--root", kRoot, "--verbose", "trigger"}, opt); }

// What a reboot leaves: no mounts below the root and no marker.
void reboot() {
    // Only mounts and the marker go; the upper directories and listings below .tarnwick stay on
    // disk for the next trigger to work on.
    unmountBelow(kRoot);
    ::unlink(kBootedMarker);
}

// Takes a copy, for comparisons in which the order of the mounts does not matter.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(WritableTrigger, OverlayModeKeepsExactlyTheWhitelist) {
    NEEDS_ROOT();
    inSandbox([] {
        std::string uuid = makeExt4Image("/tmp/home.img", {"alice/keep", "bob"});
        ASSERT_FALSE(uuid.empty());
        // loop lives until the end of the lambda, so the mounts that use it have to be gone by
        // then.
        LoopDevice loop("/tmp/home.img");
        ASSERT_TRUE(loop.ok());
        // The fstab names the image by UUID and nothing here mounts it, so /home becomes a
        // separate filesystem only if trigger mounts it.
        makeSystem("# the separate /home\nUUID=" + uuid + " /home ext4 defaults 0 0\n");
        ASSERT_TRUE(nstest::makeDirs(kRoot + "/var/cache/gone"));
        // The three entries cover a directory of the tree, one inside the separate /home, and one
        // that will exist only in the layer. overlayDirs may be empty because overlayAllDirs is
        // true.
        writeConfig(true, R"(["/var/lib/foo", "/home/alice/keep", "/var/cache/layer-only"])", "[]", true, true, true);

        auto r = trigger();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "Processing directory: /target/.tarnwick\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "Processing directory: /target/home/alice\n")) << r.out;
        // The listing holds every top-level entry, even the link and the excluded directories,
        // since the next boot treats unlisted entries as leftovers. Names are sorted, with no
        // newline after the last.
        EXPECT_EQ(slurp(kRoot + "/.tarnwick/.files"), ".tarnwick\nbin\netc\nhome\nproc\ntmp\nusr\nvar");
        // The separate /home has a layer directory and listing of its own; lost+found comes from
        // ext4.
        EXPECT_EQ(slurp(kRoot + "/home/.tarnwick/.files"), ".tarnwick\nalice\nbob\nlost+found");
        // Every directory but the link and the excluded ones; the separate /home per user directory.
        EXPECT_EQ(sorted(mountsBelow(kRoot, "overlay")),
                  (std::vector<std::string>{"/target/etc", "/target/home/alice", "/target/home/bob",
                                            "/target/home/lost+found", "/target/usr", "/target/var"}));
        EXPECT_EQ(mountsBelow(kRoot, "ext4"), std::vector<std::string>{"/target/home"});
        // writableOverlay compares the whole content, so a trailing newline here would make it
        // return false.
        EXPECT_EQ(slurp(kBootedMarker), "overlay");
        EXPECT_EQ(modeOf(kBootedMarker), 0644u);
        EXPECT_EQ(modeOf("/run/tarnwick"), 0755u);
        // In overlayfs the merged root shows the attributes of the upper directory, so a narrower
        // mode here would show on /target/var.
        EXPECT_EQ(modeOf(kRoot + "/.tarnwick/var/upper"), 0755u);

        // Changes while the layer is up.
        for (auto f : {"/var/log/new.log", "/var/lib/foo/new.txt", "/usr/bin/added", "/home/alice/keep/k.txt",
                       "/home/alice/junk.txt", "/home/bob/b.txt"})
            ASSERT_TRUE(nstest::writeFile(kRoot + f, "x"));
        ASSERT_TRUE(nstest::makeDirs(kRoot + "/var/cache/layer-only"));
        ASSERT_TRUE(nstest::writeFile(kRoot + "/var/cache/layer-only/x", "x"));
        // The directory exists in the lower tree, so the overlay only hides it and the lower copy
        // stays.
        ASSERT_EQ(::rmdir((kRoot + "/var/cache/gone").c_str()), 0);

        reboot();
        // The overlays are down, so these entries go straight into the tree. Neither name is in
        // .files, which makes both leftovers at the next trigger.
        ASSERT_TRUE(nstest::makeDirs(kRoot + "/newdir/sub"));
        ASSERT_TRUE(nstest::writeFile(kRoot + "/newdir/sub/f", "x"));
        ASSERT_TRUE(nstest::writeFile(kRoot + "/newfile", "x"));

        r = trigger();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "Removing directory: /target/newdir\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "Removing directory: /target/newfile\n")) << r.out;
        EXPECT_FALSE(exists(kRoot + "/newdir"));
        EXPECT_FALSE(exists(kRoot + "/newfile"));
        EXPECT_TRUE(exists(kRoot + "/var/lib/foo/new.txt"));
        EXPECT_TRUE(exists(kRoot + "/var/lib/foo/keep.txt"));
        EXPECT_FALSE(exists(kRoot + "/var/log/new.log"));
        EXPECT_TRUE(exists(kRoot + "/var/log/old.log"));
        EXPECT_FALSE(exists(kRoot + "/usr/bin/added"));
        EXPECT_TRUE(exists(kRoot + "/usr/bin/tool"));
        EXPECT_TRUE(exists(kRoot + "/home/alice/keep/k.txt"));
        EXPECT_FALSE(exists(kRoot + "/home/alice/junk.txt"));
        EXPECT_FALSE(exists(kRoot + "/home/bob/b.txt"));
        // Whitelisted only inside the layer: dropped before the overlays came up, so discarded.
        EXPECT_FALSE(exists(kRoot + "/var/cache/layer-only"));
        // The removal of a lower directory (a whiteout) is discarded too.
        EXPECT_TRUE(exists(kRoot + "/var/cache/gone"));
        // Of the changes below /var only those in /var/lib/foo are whitelisted, so log and cache
        // vanish from the upper directory and lib stays as the parent of foo.
        EXPECT_EQ(listDir(kRoot + "/.tarnwick/var/upper"), std::vector<std::string>{"lib"});
        EXPECT_EQ(slurp(kBootedMarker), "overlay");
        // The layer directory of /home is no user directory.
        EXPECT_EQ(sorted(mountsBelow(kRoot, "overlay")),
                  (std::vector<std::string>{"/target/etc", "/target/home/alice", "/target/home/bob",
                                            "/target/home/lost+found", "/target/usr", "/target/var"}));
        // Releases the image before loop is destroyed.
        unmountBelow(kRoot);
    });
}

// A new top-level directory that something is mounted on is no leftover: its filesystem stays whole.
TEST(WritableTrigger, CleanupNeverRemovesMountsOrFstabTargets) {
    NEEDS_ROOT();
    inSandbox([] {
        makeSystem("");
        // /var stands before /home on purpose: the mounts are compared unsorted below and have to
        // follow this order.
        writeConfig(true, "[]", R"(["/var", "/home"])", false, true, true);
        auto r = trigger();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // A /home of the root filesystem is one overlay.
        EXPECT_EQ(mountsBelow(kRoot, "overlay"), (std::vector<std::string>{"/target/var", "/target/home"}));
        reboot();

        // /var was listed at the first boot, so the payload is no leftover itself; it can be lost
        // only through the bind mount on /data.
        ASSERT_TRUE(nstest::makeDirs(kRoot + "/var/payload"));
        ASSERT_TRUE(nstest::writeFile(kRoot + "/var/payload/precious.txt", "precious"));
        // Five new top-level directories, none of them in the listing. Only /plain has no mount
        // and no fstab entry to protect it.
        for (auto d : {"/data", "/backup", "/newdir/mnt", "/bindself", "/plain/sub"}) ASSERT_TRUE(nstest::makeDirs(kRoot + d));
        ASSERT_TRUE(nstest::writeFile(kRoot + "/newdir/other.txt", "x"));
        // Trigger mounts /data from this entry, so deleting its content would delete /var/payload.
        // No device carries the label, so /backup stays unmounted and its fstab entry alone has to
        // protect it.
        ASSERT_TRUE(nstest::writeFile(kRoot + "/etc/fstab",
                                      "/var/payload /data none bind 0 0\nLABEL=vt-no-such-label /backup ext4 defaults 0 0\n"));
        ASSERT_TRUE(nstest::mountTmpfs(kRoot + "/newdir/mnt"));
        // Written after the mount, so the file lives in the tmpfs and not in the directory beneath
        // it.
        ASSERT_TRUE(nstest::writeFile(kRoot + "/newdir/mnt/inner.txt", "inner"));
        // A bind mount of the same filesystem: the device numbers alone would not tell.
        ASSERT_TRUE(nstest::bindMount(kRoot + "/usr", kRoot + "/bindself", false));

        r = trigger();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "Skipping /target/data: it is a mount point")) << r.err;
        EXPECT_TRUE(contains(r.err, "Skipping /target/bindself: it is a mount point")) << r.err;
        EXPECT_TRUE(contains(r.err, "Skipping /target/backup: the fstab mounts a filesystem there")) << r.err;
        EXPECT_TRUE(contains(r.err, "Keeping /target/newdir/mnt: another filesystem is mounted there")) << r.err;
        EXPECT_FALSE(contains(r.out, "Removing directory: /target/data\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "Removing directory: /target/plain\n")) << r.out;
        EXPECT_FALSE(exists(kRoot + "/plain"));
        // A mount deeper down protects only itself and its parents: other.txt beside it is still
        // removed.
        EXPECT_FALSE(exists(kRoot + "/newdir/other.txt"));
        EXPECT_EQ(slurp(kRoot + "/newdir/mnt/inner.txt"), "inner");
        // Reading the file through /data also proves that the bind mount from the fstab is in
        // place.
        EXPECT_EQ(slurp(kRoot + "/data/precious.txt"), "precious");
        EXPECT_TRUE(exists(kRoot + "/usr/bin/tool"));
        EXPECT_TRUE(exists(kRoot + "/backup"));
        EXPECT_EQ(slurp(kBootedMarker), "overlay");
        // With the overlay on /var gone, the next check reads the payload from the tree itself.
        reboot();
        EXPECT_EQ(slurp(kRoot + "/var/payload/precious.txt"), "precious");
    });
}

TEST(WritableTrigger, RemountModeRemountsAndCleansNothing) {
    NEEDS_ROOT();
    inSandbox([] {
        makeSystem("");
        // A listing that names only two entries: if the cleanup ran in this mode, /home, /usr and
        // /var would count as leftovers and be removed.
        ASSERT_TRUE(nstest::makeDirs(kRoot + "/.tarnwick"));
        ASSERT_TRUE(nstest::writeFile(kRoot + "/.tarnwick/.files", ".tarnwick\netc"));
        // A read-only tmpfs gives /usr a mount of its own, whose read-only flag the trigger has to
        // clear.
        ASSERT_EQ(::mount("tmpfs", (kRoot + "/usr").c_str(), "tmpfs", MS_RDONLY, nullptr), 0);
        // cleanData is false here, unlike in the overlay tests, while clearAfterReboot stays true;
        // the expected outcome is a remount.
        writeConfig(true, "[]", R"(["/usr", "/var"])", false, true, false);
        auto r = trigger();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        struct statvfs vfs {};
        ASSERT_EQ(::statvfs((kRoot + "/usr").c_str(), &vfs), 0);
        EXPECT_EQ(vfs.f_flag & ST_RDONLY, 0u);
        EXPECT_TRUE(mountsBelow(kRoot, "overlay").empty());
        EXPECT_TRUE(exists(kRoot + "/home"));
        EXPECT_TRUE(exists(kRoot + "/var/log/old.log"));
        EXPECT_EQ(slurp(kBootedMarker), "remount");
        EXPECT_EQ(modeOf(kBootedMarker), 0644u);
        unmountBelow(kRoot);
    });
}

// Without the listing of the separate /home nothing there would be writable: the trigger fails
// and writes no marker, so the changing commands stay allowed.
TEST(WritableTrigger, ListingFailureFailsWithoutMarker) {
    NEEDS_ROOT();
    inSandbox([] {
        std::string uuid = makeExt4Image("/tmp/home.img", {"alice"}, 0);
        ASSERT_FALSE(uuid.empty());
        LoopDevice loop("/tmp/home.img");
        ASSERT_TRUE(loop.ok());
        makeSystem("UUID=" + uuid + " /home ext4 defaults 0 0\n");
        // /usr could be overlaid without trouble, so finding no overlay at the end shows that the
        // failure of /home stops the whole run.
        writeConfig(true, "[]", R"(["/home", "/usr"])", false, true, true);
        // Ordinary root may open a directory whatever its mode; without that override the open of
        // /target/home is refused.
        auto r = trigger(DriverOptions{.as = As::RootWithoutDacOverride});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(contains(r.err, "Error: failed to trigger overlay: failed to read dir: open /target/home: permission denied\n"))
            << r.err;
        EXPECT_FALSE(exists(kBootedMarker));
        EXPECT_TRUE(mountsBelow(kRoot, "overlay").empty());
        // The image may still be mounted on /target/home after the failure.
        unmountBelow(kRoot);
    });
}

TEST(WritableTrigger, DisabledLayerIsDiscarded) {
    NEEDS_ROOT();
    inSandbox([] {
        makeSystem("");
        writeConfig(true, "[]", R"(["/var", "/usr"])", false, true, true);
        ASSERT_EQ(trigger().status, 0);
        ASSERT_TRUE(nstest::writeFile(kRoot + "/var/log/new.log", "x"));
        reboot();
        auto d = driver({"--root", kRoot, "disable"});
        ASSERT_EQ(d.status, 0) << d.err;
        // A file the layer did not create: discarding the layer removes its own directories and
        // listing but leaves this one, and therefore .tarnwick too.
        ASSERT_TRUE(nstest::writeFile(kRoot + "/.tarnwick/note", "kept"));

        auto r = trigger();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(listDir(kRoot + "/.tarnwick"), std::vector<std::string>{"note"});
        EXPECT_FALSE(exists(kBootedMarker));
        EXPECT_TRUE(mountsBelow(kRoot, "overlay").empty());
        EXPECT_FALSE(exists(kRoot + "/var/log/new.log"));
    });
}

// A change made to the configuration while /etc was overlaid is found in the upper layer.
TEST(WritableTrigger, UpperCopyOfTheConfigurationWins) {
    NEEDS_ROOT();
    inSandbox([] {
        makeSystem("");
        // /etc is overlaid, so a later change to the configuration goes to the upper directory;
        // clearAfterReboot is false, so it is still there at the next boot.
        writeConfig(true, "[]", R"(["/etc", "/var"])", false, false, true);
        ASSERT_EQ(trigger().status, 0);
        auto d = driver({"--root", kRoot, "whitelist", "/var/lib/foo"});
        ASSERT_EQ(d.status, 0) << d.err;
        // Read while the overlay is up, so this is the changed text; after reboot the same path
        // shows the old lower file.
        std::string changed = slurp(kConfig);
        reboot();
        std::string upper = kRoot + "/.tarnwick/etc/upper/vantrel/writable.json";
        EXPECT_EQ(slurp(upper), changed);
        EXPECT_NE(slurp(kConfig), changed);

        auto r = trigger();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // Without overlays kConfig is the lower file again, so the last check proves that trigger
        // copied the upper version down into the tree.
        reboot();
        EXPECT_EQ(slurp(kConfig), changed);
    });
}

TEST(WritableTrigger, WithoutConfigurationTheDefaultIsWrittenAndNothingApplied) {
    NEEDS_ROOT();
    inSandbox([] {
        // No writeConfig call here, so kConfig can only come from trigger.
        makeSystem("");
        auto r = trigger();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(exists(kConfig));
        EXPECT_FALSE(exists(kBootedMarker));
        EXPECT_TRUE(mountsBelow(kRoot, "overlay").empty());
    });
}

}  // namespace
}  // namespace vt::writable
