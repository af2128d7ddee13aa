/*
 * Exercises the execution environment against real mounts, so the tests need root and are skipped
 * without it. Their bodies run in a private mount namespace on a throwaway root, where the
 * system's trees are replaced by small tmpfs mounts. The tests of re-execution and of the full
 * setup start the probe program as a process of its own and judge it by its exit status, its
 * stderr, the marker file it writes and what is left on disk. The tests of the clean-up, the mount
 * lookup and the remount in place call the functions directly.
 */
#include "internal/execenv/execenv.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/mount/nstest/nstest.h"

namespace vt::execenv {
namespace {

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used in the test
// body itself; inside a helper function it would end only the helper.
#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

// Uses lstat, so a link counts as existing even when its target is gone.
bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Tries a real create, which a read-only mount refuses even to root, and removes the file again.
bool writable(const std::string& dir) {
    std::string p = dir + "/.probe-write";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // A missing directory gives false as well, so the answer shows a read-only mount only where
    // the directory is known to exist.
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(p.c_str());
    return true;
}

// A tmpfs on `dir` whose mount (not its superblock) is read-only, as the running system
// mounts its trees: a remount in another namespace leaves this one read-only.
void readOnlyMount(const std::string& dir) {
    // A failed ASSERT leaves only this helper; the calling test goes on with its next statement.
    ASSERT_TRUE(nstest::mountTmpfs(dir));
    ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
}

// A throwaway root with the trees of the system, /sysroot/ostree and /persistent/ostree
// read-only, and the directory of the probe program visible. The root is an empty directory
// of the host's /tmp (the build directory may lie below /tmp, so /tmp is not covered).
void enterSystemRoot(const std::string& root) {
    ASSERT_FALSE(root.empty());
    ASSERT_TRUE(nstest::enterSandboxRoot(root, {nstest::selfDir()}));
    // The directories must exist before anything can be mounted on them. The overlay directory
    // gets no mount of its own and stays writable on the throwaway root.
    for (auto d : {"/persistent/overlay/data", "/sysroot/ostree", "/persistent/ostree"}) ASSERT_TRUE(nstest::makeDirs(d));
    readOnlyMount("/sysroot/ostree");
    readOnlyMount("/persistent/ostree");
}

// Makes the directory for the throwaway root before the body enters its private namespace, and
// removes it after the body has ended. The tests use this fixture under several alias names, which
// only group them in the output.
class SystemRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        root_ = nstest::makeTempDir("sysroot");
    }
    void TearDown() override {
        // TearDown also runs after a skip in SetUp, when root_ is still empty. A plain rmdir takes
        // away only an empty directory, so it can never delete a tree by mistake.
        if (!root_.empty()) ::rmdir(root_.c_str());
    }
    std::string root_;
};

// Lies in the one directory that enterSystemRoot keeps visible, so the path stays valid after the
// change of root.
std::string probe() { return nstest::selfDir() + "/execenv_probe"; }

// Runs argv as a child of this process and returns its exit status.
int run(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The array is built in the child. execv does not write to the strings, which makes the
        // const_cast harmless, and it searches no PATH, so the first argument has to be a full
        // path. A failed exec shows up as status 127, which no test expects.
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        ::execv(a[0], a.data());
        ::_exit(127);
    }
    return nstest::waitStatus(pid);
}

std::string ownNs() {
    // readlink adds no terminator: the zeroed buffer and the byte held back from its size supply
    // it.
    char buf[256] = {};
    return ::readlink("/proc/self/ns/mnt", buf, sizeof buf - 1) > 0 ? buf : "";
}

using ReExec = SystemRoot;

// The probe shares this process's namespace and finds a read-only tree, and the two together make
// it run itself again. The second run has a parent in another namespace, so it remounts in place,
// writes the marker and ends; the first then exits with the second's status.
TEST_F(ReExec, ChildStatusIsPassedOnAndTheRemountStaysInTheChild) {
    nstest::runInPrivateNamespace([&] {
        enterSystemRoot(root_);
        struct Case {
            std::string mode;
            int want;
        };
        // With "remount:3" the second run exits 3, reExecInNewMountNs hands on 3 and the first run
        // returns 3. With "signal" the second run dies of SIGKILL and has no exit status, so 255
        // stands in for it.
        for (const Case& c : {Case{"remount:0", 0}, Case{"remount:3", 3}, Case{"signal", 255}}) {
            SCOPED_TRACE(c.mode);
            // Both namespaces mount the same tmpfs, so a file written through the child's writable
            // mount can be read here through the read-only one.
            const std::string marker = "/sysroot/ostree/marker-" + c.mode;
            // The missing path is there on purpose: remount() skips a path for which no mount
            // point is found instead of failing.
            EXPECT_EQ(run({probe(), c.mode, marker, "/sysroot/ostree", "/nonexistent"}), c.want);
            // The child could write into the tree, from a namespace of its own ...
            std::string text = nstest::readFile(marker);
            // An empty text would pass the next check without proving anything.
            ASSERT_FALSE(text.empty());
            EXPECT_EQ(text.find(ownNs()), std::string::npos) << text;
            // ... while here it stays read-only.
            EXPECT_FALSE(writable("/sysroot/ostree"));
        }
    });
}

// With no read-only mount among the paths, remount() does not even compare the namespaces, so the
// probe does the work itself although it shares this one.
TEST_F(ReExec, NothingReadOnlyMeansNoSecondProcess) {
    nstest::runInPrivateNamespace([&] {
        enterSystemRoot(root_);
        ASSERT_TRUE(nstest::makeDirs("/tmp/rw"));
        // /tmp lies on the root of the throwaway tree, which has no mount point of its own but "/".
        EXPECT_EQ(run({probe(), "remount:7", "/tmp/marker", "/tmp/rw", "/nonexistent", "/var/lib"}), 7);
        std::string text = nstest::readFile("/tmp/marker");
        // The marker names this very namespace, which a second run could not have written.
        EXPECT_NE(text.find(ownNs()), std::string::npos) << text;
    });
}

TEST_F(ReExec, StartedFromAnotherNamespaceRemountsInPlace) {
    nstest::runInPrivateNamespace([&] {
        enterSystemRoot(root_);
        // unshare enters a new namespace and then becomes the probe by exec, without a fork. The
        // probe's parent is therefore this process, still in the old namespace, so
        // checkSameNsAsParent gives false and no second run is started.
        EXPECT_EQ(run({"/usr/bin/unshare", "--mount", "--propagation", "private", "--", probe(), "remount:5",
                       "/sysroot/ostree/marker", "/sysroot/ostree"}),
                  5);
        std::string text = nstest::readFile("/sysroot/ostree/marker");
        ASSERT_FALSE(text.empty());
        // The process that unshare started did the work itself: its PID is unshare's.
        std::istringstream in(text);
        long pid = 0;
        in >> pid;
        EXPECT_GT(pid, 0);
        EXPECT_EQ(text.find(ownNs()), std::string::npos);
        // The remount changed only the mount in the namespace made by unshare.
        EXPECT_FALSE(writable("/sysroot/ostree"));
    });
}

// Covers two places where privilege can be lacking, reading the parent's namespace link and
// creating the new namespace; both must end as a PermissionDeniedError.
TEST_F(ReExec, UnprivilegedRunGetsThePermissionError) {
    nstest::runInPrivateNamespace([&] {
        enterSystemRoot(root_);
        ::chmod("/tmp", 01777);
        const std::string p = probe();
        // Under a shell of the same user the namespace test works and the new namespace is
        // refused; straight under root the parent's namespace link cannot be read. Both are
        // permission failures.
        struct Run {
            std::vector<std::string> argv;
            // Looked for as a part of stderr, because the second text goes on with a PID that
            // differs from run to run.
            std::string want;
        };
        // The "; exit $?" keeps the shell alive as the probe's parent, with the same user, so the
        // link can be read and only unshare fails. In the second run "exec" replaces the shell,
        // which leaves this root process as the parent.
        const std::vector<Run> runs = {
            {{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/sh", "-c",
              p + " remount:0 /tmp/m /sysroot/ostree 2>/tmp/err; exit $?"},
             "permission denied: fork/exec " + p + ": operation not permitted\n"},
            {{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/sh", "-c",
              "exec " + p + " remount:0 /tmp/m /sysroot/ostree 2>/tmp/err"},
             "read parent "},
        };
        for (const auto& r : runs) {
            SCOPED_TRACE(r.argv.back());
            ::unlink("/tmp/err");
            // The probe exits 41 for a PermissionDeniedError and 40 for other failures, so this
            // also checks the type of the error.
            EXPECT_EQ(run(r.argv), 41);
            std::string err = nstest::readFile("/tmp/err");
            EXPECT_NE(err.find(r.want), std::string::npos) << err;
            // The probe writes its marker only after a successful preparation.
            EXPECT_FALSE(exists("/tmp/m"));
        }
    });
}

using SetupEnv = SystemRoot;

TEST_F(SetupEnv, RemountsLocksAndRemovesStaleFiles) {
    nstest::runInPrivateNamespace([&] {
        enterSystemRoot(root_);
        readOnlyMount("/boot");
        // Stale entries to remove, made while the trees are still writable.
        for (auto d : {"/sysroot/ostree", "/persistent/ostree"})
            ASSERT_EQ(::mount(nullptr, d, nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);
        // One leftover for each work directory, with a file inside, so that the removal has to go
        // down into the tree.
        const std::vector<std::string> stale = {
            "/sysroot/ostree/tmp-123/deep/file", "/persistent/ostree/data/tmp-base-mnt-9/x",
            "/persistent/overlay/data/tmp-incr-merge-1/y", "/sysroot/ostree/snapshot/tmp-checkout-2/z",
            "/persistent/ostree/snapshot/tmp-extra-bak-3/w",
        };
        // Near misses: no dash after "tmp", a prefix that is not at the start, the status list
        // itself, a matching name one level too deep, and one in a directory that is not a work
        // directory.
        const std::vector<std::string> keep = {
            "/sysroot/ostree/tmpfoo", "/persistent/ostree/data/xtmp-1", "/persistent/ostree/data/status.list",
            "/persistent/ostree/data/abc.0/tmp-inner", "/persistent/ostree/tmp-not-a-work-dir",
        };
        for (const auto& f : stale) {
            ASSERT_TRUE(nstest::makeDirs(f.substr(0, f.rfind('/'))));
            ASSERT_TRUE(nstest::writeFile(f, "stale"));
        }
        ASSERT_TRUE(nstest::writeFile("/persistent/ostree/data/status.list-4711", "pending"));
        for (const auto& f : keep) {
            ASSERT_TRUE(nstest::makeDirs(f.substr(0, f.rfind('/'))));
            ASSERT_TRUE(nstest::writeFile(f, "keep"));
        }
        // Replaces the "keep" text that the loop has just written. The setup reads this list
        // before the clean-up and refuses what is not a deploy ID, so without a valid line nothing
        // would be removed.
        ASSERT_TRUE(nstest::writeFile("/persistent/ostree/data/status.list", std::string(64, 'a') + ".0\n"));
        for (auto d : {"/sysroot/ostree", "/persistent/ostree"})
            ASSERT_EQ(::mount(nullptr, d, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
        // The trees have to be read-only again, or the run would have less to remount than the
        // test means to show.
        ASSERT_FALSE(writable("/sysroot/ostree"));

        // The marker lies on the read-only /boot, so the file can exist only if that mount was
        // made writable too.
        EXPECT_EQ(run({probe(), "setup", "/boot/marker", "/boot"}), 0);
        EXPECT_TRUE(exists("/boot/marker"));
        for (const auto& f : stale) {
            // Cuts the path after the "tmp-" entry: "/sysroot/ostree/tmp-123/deep/file" has "tmp-"
            // at 16 and the next slash at 23, which gives "/sysroot/ostree/tmp-123". Checking the
            // entry and not the file also catches a directory that was emptied but left.
            std::string top = f.substr(0, f.find('/', f.find("tmp-")));
            EXPECT_FALSE(exists(top)) << top;
        }
        EXPECT_FALSE(exists("/persistent/ostree/data/status.list-4711"));
        for (const auto& f : keep) EXPECT_TRUE(exists(f)) << f;
        EXPECT_TRUE(exists("/var/lib/vantrel/lock"));
        // The lock went with the child.
        EXPECT_EQ(::system("flock -n /var/lib/vantrel/lock true"), 0);
    });
}

// On a damaged status list no changing command starts: the setup fails before the clean-up
// of earlier runs, so that not even their leftovers change.
TEST_F(SetupEnv, RefusesADamagedStatusListBeforeAnyCleanUp) {
    nstest::runInPrivateNamespace([&] {
        enterSystemRoot(root_);
        // Only this tree is made writable, to plant the files. /sysroot/ostree stays read-only, so
        // the probe still runs itself again.
        ASSERT_EQ(::mount(nullptr, "/persistent/ostree", nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);
        const std::string id = std::string(64, 'a') + ".0";
        ASSERT_TRUE(nstest::makeDirs("/persistent/ostree/data/tmp-base-mnt-9"));
        // A deployment on disk is what the second case needs: the expected message lists it as
        // held by the data directory but not named in the list.
        ASSERT_TRUE(nstest::makeDirs("/persistent/ostree/data/" + id + "/checkout"));
        ASSERT_TRUE(nstest::writeFile("/persistent/ostree/data/status.list-4711", id + "\n"));
        struct Case {
            const char* name;
            std::string content, err;
        };
        const Case cases[] = {
            {"cut off", id + "\n" + id.substr(0, 20),
             "damaged status list /persistent/ostree/data/status.list: line 2: \"" + id.substr(0, 20) +
                 "\" is not a deploy ID\n"},
            {"empty beside a deployment", "",
             "damaged status list /persistent/ostree/data/status.list: it names no deployment, but "
             "/persistent/ostree/data holds the deployments " + id +
                 "; write the IDs of those to keep into it, one a line, the default first\n"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(nstest::writeFile("/persistent/ostree/data/status.list", c.content));
            // The second run prints the error and exits 40; the first finds that status in its own
            // error and returns it without printing.
            EXPECT_EQ(run({"/bin/sh", "-c", probe() + " setup /boot/marker /boot 2>/tmp/err"}), 40);
            // Compares the whole of stderr, so a message printed by both runs would fail here.
            EXPECT_EQ(nstest::readFile("/tmp/err"), c.err);
            EXPECT_FALSE(exists("/boot/marker"));
            EXPECT_TRUE(exists("/persistent/ostree/data/tmp-base-mnt-9"));
            EXPECT_TRUE(exists("/persistent/ostree/data/status.list-4711"));
            // The refused list must stay as it was, for somebody to repair it. As nothing is
            // cleaned up either, the next case can use the same leftovers.
            EXPECT_EQ(nstest::readFile("/persistent/ostree/data/status.list"), c.content);
        }
    });
}

TEST(Cleanup, DryRunOnlyLooks) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        ASSERT_TRUE(nstest::mountTmpfs("/tmp"));
        ASSERT_TRUE(nstest::enterSandboxRoot("/tmp/root"));
        ASSERT_TRUE(nstest::makeDirs("/persistent/ostree/data/tmp-1"));
        // The two leftovers take different ways through the clean-up: the directory goes in the
        // loop over the work directories, the pending list in the last step. The dry run has to
        // spare both.
        ASSERT_TRUE(nstest::writeFile("/persistent/ostree/data/status.list-1", ""));
        CleanupDeployTempFiles(DryRun::Yes);
        EXPECT_TRUE(exists("/persistent/ostree/data/tmp-1"));
        EXPECT_TRUE(exists("/persistent/ostree/data/status.list-1"));
        CleanupDeployTempFiles(DryRun::No);  // the other work directories are missing: no matter
        EXPECT_FALSE(exists("/persistent/ostree/data/tmp-1"));
        EXPECT_FALSE(exists("/persistent/ostree/data/status.list-1"));
    });
}

// A run killed with a tree mounted below its temporary directory: the mount goes, then the
// directory; the mounted tree itself is left as it was.
TEST(Cleanup, AMountBelowATempDirGoesFirst) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        ASSERT_TRUE(nstest::mountTmpfs("/tmp"));
        ASSERT_TRUE(nstest::enterSandboxRoot("/tmp/root"));
        ASSERT_TRUE(nstest::makeDirs("/persistent/ostree/data/tmp-incr-merge-1/merged"));
        ASSERT_TRUE(nstest::makeDirs("/persistent/ostree/data/1.0/checkout"));
        ASSERT_TRUE(nstest::writeFile("/persistent/ostree/data/1.0/checkout/kept", "kept"));
        // Shows a deployment's checkout below the temporary directory. A removal that went down
        // without unmounting first would delete the deployment's own file through this mount.
        ASSERT_EQ(::mount("/persistent/ostree/data/1.0/checkout", "/persistent/ostree/data/tmp-incr-merge-1/merged",
                          nullptr, MS_BIND, nullptr),
                  0);
        CleanupDeployTempFiles(DryRun::Yes);
        // Seen through the mount, so this shows that the dry run has not unmounted anything
        // either.
        EXPECT_TRUE(exists("/persistent/ostree/data/tmp-incr-merge-1/merged/kept"));
        CleanupDeployTempFiles(DryRun::No);
        EXPECT_FALSE(exists("/persistent/ostree/data/tmp-incr-merge-1"));
        EXPECT_EQ(nstest::readFile("/persistent/ostree/data/1.0/checkout/kept"), "kept");
    });
}

// A killed import leaves its extraction directories in both snapshot directories; they go as
// the "tmp-*" ones do, mounts below first, and only there.
TEST(Cleanup, ExtractionDirsOfAKilledImportGo) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        ASSERT_TRUE(nstest::mountTmpfs("/tmp"));
        ASSERT_TRUE(nstest::enterSandboxRoot("/tmp/root"));
        const std::vector<std::string> stale = {
            "/sysroot/ostree/snapshot/snapshot-extract-1/sys/usr/bin/x",
            "/persistent/ostree/snapshot/snapshot-extract-2/data/etc/y",
            "/persistent/ostree/snapshot/snapshot-extract-3/increment/z",
        };
        // Near misses again: ordinary content, a prefix that is not at the start, a name one
        // letter short of it, and right names in two work directories where only "tmp-" counts.
        const std::vector<std::string> keep = {
            "/persistent/ostree/snapshot/setting.conf", "/persistent/ostree/snapshot/1a2b/var/file",
            "/persistent/ostree/snapshot/xsnapshot-extract-4/f", "/sysroot/ostree/snapshot/snapshot-extrac/f",
            "/persistent/ostree/data/snapshot-extract-5/f", "/sysroot/ostree/snapshot-extract-6/f",
        };
        for (const auto& group : {stale, keep})
            for (const auto& f : group) {
                ASSERT_TRUE(nstest::makeDirs(f.substr(0, f.rfind('/'))));
                ASSERT_TRUE(nstest::writeFile(f, "x"));
            }
        ASSERT_TRUE(nstest::makeDirs("/sysroot/ostree/snapshot/snapshot-extract-1/mnt"));
        ASSERT_TRUE(nstest::makeDirs("/elsewhere"));
        ASSERT_TRUE(nstest::writeFile("/elsewhere/kept", "kept"));
        // The mount sits inside an entry that is to be removed, so the file behind it survives
        // only if the unmount comes first.
        ASSERT_EQ(::mount("/elsewhere", "/sysroot/ostree/snapshot/snapshot-extract-1/mnt", nullptr, MS_BIND, nullptr), 0);

        CleanupDeployTempFiles(DryRun::Yes);
        for (const auto& f : stale) EXPECT_TRUE(exists(f)) << f;
        CleanupDeployTempFiles(DryRun::No);
        for (const auto& f : stale) {
            // The search includes "-extract-", so it passes over the parent directory "snapshot"
            // and the cut falls after the entry itself, such as
            // "/sysroot/ostree/snapshot/snapshot-extract-1".
            std::string top = f.substr(0, f.find('/', f.find("snapshot-extract-")));
            EXPECT_FALSE(exists(top)) << top;
        }
        for (const auto& f : keep) EXPECT_TRUE(exists(f)) << f;
        EXPECT_EQ(nstest::readFile("/elsewhere/kept"), "kept");
    });
}

// Links planted at the work directories: the clean-up removes nothing where they lead.
TEST(Cleanup, LinksAtWorkDirsAreNotFollowed) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        ASSERT_TRUE(nstest::mountTmpfs("/tmp"));
        ASSERT_TRUE(nstest::enterSandboxRoot("/tmp/root"));
        // Each work directory is paired with the names to put behind its link. All but "canary"
        // carry a prefix that the clean-up removes in that directory, so they would be lost if the
        // link were followed.
        const std::vector<std::pair<std::string, std::vector<std::string>>> planted = {
            {"/sysroot/ostree/snapshot", {"tmp-1", "snapshot-extract-2", "canary"}},
            {"/persistent/ostree/snapshot", {"tmp-3", "snapshot-extract-4", "canary"}},
            {"/persistent/ostree/data", {"tmp-5", "status.list-6", "canary"}},
            {"/persistent/overlay/data", {"tmp-7", "canary"}},
        };
        // Only the parents are made, because symlink fails when its own path already exists.
        ASSERT_TRUE(nstest::makeDirs("/sysroot/ostree"));
        ASSERT_TRUE(nstest::makeDirs("/persistent/ostree"));
        ASSERT_TRUE(nstest::makeDirs("/persistent/overlay"));
        int n = 0;
        for (const auto& [dir, names] : planted) {
            std::string outside = "/outside/" + std::to_string(n++);
            for (const auto& name : names) {
                ASSERT_TRUE(nstest::makeDirs(outside + "/" + name));
                ASSERT_TRUE(nstest::writeFile(outside + "/" + name + "/f", "x"));
            }
            ASSERT_EQ(::symlink(outside.c_str(), dir.c_str()), 0) << dir;
        }
        // Called directly, since SetupCommandExecEnv checks the fixed directories before it gets
        // to the clean-up.
        CleanupDeployTempFiles(DryRun::No);
        // Starts again from 0 so that the second walk, in the same order, gives each directory the
        // number it had in the first.
        n = 0;
        for (const auto& [dir, names] : planted) {
            SCOPED_TRACE(dir);
            std::string outside = "/outside/" + std::to_string(n++);
            for (const auto& name : names) EXPECT_TRUE(exists(outside + "/" + name + "/f")) << name;
        }
    });
}

using MountPoints = SystemRoot;

TEST_F(MountPoints, LookupAndOptions) {
    nstest::runInPrivateNamespace([&] {
        enterSystemRoot(root_);
        ASSERT_TRUE(nstest::makeDirs("/tmp/x"));
        ASSERT_EQ(::symlink("/sysroot/ostree", "/tmp/link"), 0);
        struct Case {
            std::string path, want, err;
        };
        // GetMountPoint resolves the path first, so the link and the ".." both end at the mount.
        // For "/tmp/x" the mount "/" is a prefix, but the character after it is "t" and not a
        // slash, so it does not match and the lookup fails.
        const Case cases[] = {
            {"/sysroot/ostree", "/sysroot/ostree", ""},
            {"/tmp/link", "/sysroot/ostree", ""},
            {"/sysroot/ostree/../ostree", "/sysroot/ostree", ""},
            {"/etc", "/etc", ""},
            {"/", "/", ""},
            {"/tmp/x", "", "no mount point found for path /tmp/x"},
            {"/nonexistent", "", "failed to resolve symbolic link: lstat /nonexistent: no such file or directory"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            auto r = GetMountPoint(c.path);
            if (c.err.empty()) {
                ASSERT_TRUE(r) << r.error().text();
                EXPECT_EQ(*r, c.want);
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().text(), c.err);
            }
        }

        EXPECT_TRUE(*CheckDirMountOption("/sysroot/ostree", "ro"));
        // Options are compared whole: "r" is not found although "ro" begins with it.
        EXPECT_FALSE(*CheckDirMountOption("/sysroot/ostree", "r"));
        EXPECT_FALSE(*CheckDirMountOption("/", "ro"));
        // The directory exists but is no mount point. That must be an error of its own type, not a
        // plain false, because remount() skips this one and fails on others.
        auto none = CheckDirMountOption("/tmp/x", "ro");
        ASSERT_FALSE(none);
        EXPECT_TRUE(is<NotMountPoint>(none.error()));
        EXPECT_EQ(none.error().text(), "failed to check /tmp/x mount option ro,can't find dir in /proc/mounts: is not mount point");
        // Two lines for one mount point: "ro" on either counts.
        ASSERT_TRUE(nstest::mountTmpfs("/tmp/x"));
        readOnlyMount("/tmp/x");
        // The read-only mount now lies between two writable ones, so looking at only the first or
        // only the last line would give the wrong answer.
        ASSERT_TRUE(nstest::mountTmpfs("/tmp/x"));
        EXPECT_TRUE(*CheckDirMountOption("/tmp/x", "ro"));
        // A name with a blank is escaped in /proc/mounts and so is not found there.
        ASSERT_TRUE(nstest::makeDirs("/tmp/a b"));
        readOnlyMount("/tmp/a b");
        // GetMountPoint undoes the escaping of the mount table, while the option lookup compares
        // the raw field, in which the blank is written as \040.
        EXPECT_EQ(*GetMountPoint("/tmp/a b"), "/tmp/a b");
        EXPECT_TRUE(is<NotMountPoint>(CheckDirMountOption("/tmp/a b", "ro").error()));
        // remount() passes over a path with NotMountPoint, so the call succeeds and reports
        // nothing remounted.
        auto skipped = ReMountFsInReExec({"/tmp/a b"}, "rw");
        ASSERT_TRUE(skipped);
        EXPECT_TRUE(skipped->empty());
    });
}

// The namespace child is not in its parent's namespace, so it remounts in place.
using ReMount = SystemRoot;

TEST_F(ReMount, InPlaceInAPrivateNamespace) {
    nstest::runInPrivateNamespace([&] {
        enterSystemRoot(root_);
        auto same = checkSameNsAsParent();
        ASSERT_TRUE(same) << same.error().text();
        // The rest of the test depends on this: in a shared namespace the remount would start this
        // test program again instead of working in place.
        EXPECT_FALSE(*same);
        auto types = getMountFstype("/sysroot/ostree");
        ASSERT_TRUE(types) << types.error().text();
        EXPECT_EQ(*types, std::vector<std::string>{"tmpfs"});

        // The read-only mounts are collected before the first remount, so a path given twice is
        // found read-only twice and is listed twice. "/tmp" has no mount point of its own and
        // drops out.
        auto r = ReMountFsInReExec({"/sysroot/ostree", "/sysroot/ostree", "/tmp"}, "rw");
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, (std::vector<std::string>{"/sysroot/ostree", "/sysroot/ostree"}));
        EXPECT_TRUE(writable("/sysroot/ostree"));
        // A read-only tree that was not asked for keeps its state.
        EXPECT_FALSE(writable("/persistent/ostree"));

        // The options go to the kernel as mount data, and tmpfs refuses a name it does not know.
        // The error is no permission failure, so it comes back with its own text and not as a
        // PermissionDeniedError.
        auto bad = ReMountFsInReExec({"/persistent/ostree"}, "nosuchoption");
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().text(), "failed to remount /persistent/ostree: invalid argument");
    });
}

}  // namespace
}  // namespace vt::execenv
