/*
 * Exercises the mount operations against the real kernel and compares error texts word for word or
 * by their fixed start, so changing a message breaks a test. The option, table-parsing and device
 * tests run without root. The tests that mount need root: they run their body through
 * runInPrivateNamespace and first cover /tmp with a fresh tmpfs, so the fixed paths below it start
 * out empty. Busy mounts are made with an open descriptor or a child's working directory, which
 * has to be released before a plain unmount can work. Two tests install a clean-up warning sink
 * that refers to their local variables, and they reset it before those variables go.
 */
#include "pkg/mount/mount.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "pkg/base/guard.h"
#include "pkg/log/capture_testing.h"
#include "pkg/log/log.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::mount {
namespace {

using nstest::makeDirs;
using nstest::mountTmpfs;
using nstest::runInPrivateNamespace;

// GTEST_SKIP returns from the function it stands in, so this belongs directly in the test body,
// before runInPrivateNamespace. Inside a helper or lambda it would leave only that function.
#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

// Uses lstat, so a symbolic link counts as itself, even a dangling one. Any failure of the call
// reads as absent.
bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Folds a failed lookup into "not mounted". The path must be spelled as the mount table has it,
// since IsMountPoint compares it exactly.
bool mounted(const std::string& dir) {
    auto r = IsMountPoint(dir);
    return r && *r;
}

// With both upperDir and workDir empty the text says "ro"; with both set, their two options take
// that place. The extra options follow "metacopy=off" in the order given.
TEST(OverlayOptions, Layout) {
    EXPECT_EQ(overlayOptionText({"/l1", "/l2"}, "", "", {}), "lowerdir=/l1:/l2,ro,metacopy=off");
    EXPECT_EQ(overlayOptionText({"/l"}, "/u", "/w", {"index=off", "redirect_dir=on"}),
              "lowerdir=/l,upperdir=/u,workdir=/w,metacopy=off,index=off,redirect_dir=on");
}

// The arguments are refused before anything is mounted, which is why this runs without root and
// "/nowhere" need not exist. The loop covers both halves of a read-write pair: an upper directory
// without a work directory, and the reverse.
TEST(OverlayOptions, RefusesIncompleteArguments) {
    auto r = MountOverlay({}, "", "", "/nowhere");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "lowerDirs cannot be empty");
    for (auto [upper, work] : {std::pair{"/u", ""}, std::pair{"", "/w"}}) {
        SCOPED_TRACE(std::string(upper) + "|" + work);
        auto e = MountOverlay({"/l"}, upper, work, "/nowhere");
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().text(), "for read-write overlay, both upperDir and workDir must be non-empty");
    }
}

TEST(MountTable, ParsesEscapesCommentsAndShortLines) {
    char tmpl[] = "/tmp/mtab-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The doubled backslashes put a literal \040 in the file. Four fields are enough for an entry
    // and later ones are ignored, so the tmpfs line with no numbers counts while "only three
    // fields" is dropped. Runs of blanks and leading blanks separate fields without making empty
    // ones, and the last line counts although no newline ends it.
    ASSERT_TRUE(nstest::writeFile(tmpl,
                                  "# a comment\n"
                                  "/dev/sda1 /mnt/my\\040disk ext4 rw,relatime 0 0\n"
                                  "tmpfs /a\\011b\\012c\\134d tmpfs rw\n"
                                  "only three fields\n"
                                  "\n"
                                  "  overlay   /usr  overlay   ro,lowerdir=/x  extra fields\n"
                                  "last /no/newline t o"));
    auto r = ParseFstab(tmpl);
    ::unlink(tmpl);
    ASSERT_TRUE(r) << r.error().text();
    std::vector<MountEntry> want{
        {"/dev/sda1", "/mnt/my disk", "ext4", "rw,relatime"},
        {"tmpfs", "/a\tb\nc\\d", "tmpfs", "rw"},
        {"overlay", "/usr", "overlay", "ro,lowerdir=/x"},
        {"last", "/no/newline", "t", "o"},
    };
    EXPECT_EQ(*r, want);
    // The input is \134040. Its \134 becomes a backslash and the digits 040 stay as text, giving
    // \040. If \134 were undone first and the result scanned again, that \040 would wrongly turn
    // into a space.
    EXPECT_EQ(unescapePath("\\134040"), "\\040");  // the backslash goes last

    auto missing = ParseFstab("/nonexistent/fstab");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "failed to read /nonexistent/fstab: open /nonexistent/fstab: no such file or directory");
}

TEST(Mounts, OverlayReadOnlyAndReadWrite) {
    NEEDS_ROOT();
    runInPrivateNamespace([] {
        const std::string t = "/tmp";
        // One tmpfs holds every directory of both overlays, which also meets the kernel's rule
        // that upperdir and workdir lie on the same filesystem.
        ASSERT_TRUE(mountTmpfs(t));
        for (auto d : {"/tmp/lower", "/tmp/lower2", "/tmp/upper", "/tmp/work", "/tmp/ro", "/tmp/rw"}) ASSERT_TRUE(makeDirs(d));
        ASSERT_TRUE(nstest::writeFile("/tmp/lower/f", "lower"));
        // The kernel wants two lower layers for an overlay without upper layer.
        auto r = MountOverlay({"/tmp/lower", "/tmp/lower2"}, "", "", "/tmp/ro");
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(nstest::readFile("/tmp/ro/f"), "lower");
        // The failed open must be followed directly by the errno check, before another call can
        // overwrite it. EROFS shows that the refusal comes from the read-only mount and not from
        // permissions.
        EXPECT_LT(::open("/tmp/ro/new", O_CREAT | O_WRONLY | O_CLOEXEC, 0644), 0);
        EXPECT_EQ(errno, EROFS);

        // A single lower layer is enough here because there is an upper one. The file created
        // through the overlay must land in the upper directory and leave the lower one untouched.
        r = MountOverlayWithOptions({"/tmp/lower"}, "/tmp/upper", "/tmp/work", "/tmp/rw", {"index=off"});
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_TRUE(nstest::writeFile("/tmp/rw/new", "x"));
        EXPECT_TRUE(exists("/tmp/upper/new"));
        EXPECT_FALSE(exists("/tmp/lower/new"));
        EXPECT_TRUE(mounted("/tmp/rw"));
        EXPECT_FALSE(mounted("/tmp/rw/"));  // no cleaning

        // Two lower directories are given again, so the missing one is what makes the mount fail,
        // not the lack of a second layer. Only the start of the message is compared; rfind from
        // position 0 can match nowhere else.
        auto bad = MountOverlay({"/tmp/missing", "/tmp/lower"}, "", "", "/tmp/ro");
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().text().rfind("failed to mount overlay filesystem: ", 0), 0u) << bad.error().text();
    });
}

TEST(Mounts, RemountRwMakesReadOnlyMountWritable) {
    NEEDS_ROOT();
    runInPrivateNamespace([] {
        ASSERT_TRUE(mountTmpfs("/tmp"));
        ASSERT_TRUE(makeDirs("/tmp/m"));
        ASSERT_EQ(::mount("tmpfs", "/tmp/m", "tmpfs", MS_RDONLY, nullptr), 0);
        // Shows that the mount really refuses writes beforehand; otherwise the write after the
        // remount would prove nothing.
        EXPECT_FALSE(nstest::writeFile("/tmp/m/f", "x"));
        auto r = RemountRw("/tmp/m");
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_TRUE(nstest::writeFile("/tmp/m/f", "x"));
        // The path does not exist, so the kernel answers "no such file or directory". RemountRw
        // passes that on bare, without the path or a prefix such as Umount adds.
        auto bad = RemountRw("/tmp/m/not-a-mount");
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().text(), "no such file or directory");
    });
}

TEST(Mounts, UmountAndLazyUmount) {
    NEEDS_ROOT();
    runInPrivateNamespace([] {
        ASSERT_TRUE(mountTmpfs("/tmp"));
        ASSERT_TRUE(mountTmpfs("/tmp/a"));
        ASSERT_TRUE(Umount("/tmp/a"));
        EXPECT_FALSE(mounted("/tmp/a"));
        // The directory is still there but no longer a mount point, for which umount reports
        // "invalid argument".
        auto e = Umount("/tmp/a");
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().text(), "failed to unmount /tmp/a: invalid argument");

        ASSERT_TRUE(mountTmpfs("/tmp/b"));
        // The open descriptor keeps the mount busy, so the plain unmount fails. The lazy one
        // detaches it from the tree at once, and the kernel finishes the job when the descriptor
        // is closed. That is why the mount is gone from the table while fd is still open.
        int fd = ::open("/tmp/b", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(Umount("/tmp/b"));  // busy
        ASSERT_TRUE(UmountLazy("/tmp/b"));
        EXPECT_FALSE(mounted("/tmp/b"));
        ::close(fd);
        auto l = UmountLazy("/tmp/b");
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error().text(), "lazy umount failed: invalid argument");
    });
}

TEST(MountGuard, UnmountsLazilyWhenBusyAndWarnsWhenItCannot) {
    NEEDS_ROOT();
    runInPrivateNamespace([] {
        std::vector<std::string> warned;
        // The sink writes to the local vector by reference, so it has to be taken out again before
        // the vector goes out of scope.
        setCleanupWarnSink([&](const std::string& what, const Error& e) { warned.push_back(what + ": " + e.text()); });
        ASSERT_TRUE(mountTmpfs("/tmp"));
        ASSERT_TRUE(mountTmpfs("/tmp/idle"));
        { MountGuard g("/tmp/idle"); }
        EXPECT_FALSE(mounted("/tmp/idle"));

        ASSERT_TRUE(mountTmpfs("/tmp/busy"));
        // Keeps the mount busy across the guard's end, so that only the lazy fallback can take it
        // down.
        int fd = ::open("/tmp/busy", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        { MountGuard g("/tmp/busy"); }
        EXPECT_FALSE(mounted("/tmp/busy"));
        ::close(fd);

        ASSERT_TRUE(mountTmpfs("/tmp/kept"));
        {
            MountGuard g("/tmp/kept");
            g.dismiss();
        }
        EXPECT_TRUE(mounted("/tmp/kept"));

        // After dismiss() the mount is still there, so a new guard can take it over. A second
        // unmount() succeeds without doing anything, and the guard's own end then has nothing left
        // to report.
        MountGuard explicitly("/tmp/kept");
        EXPECT_TRUE(explicitly.unmount());
        EXPECT_TRUE(explicitly.unmount());  // nothing left to do
        EXPECT_FALSE(mounted("/tmp/kept"));
        // Falling back to the lazy unmount for the busy mount counts as success and must not warn.
        EXPECT_TRUE(warned.empty());

        // A plain directory cannot be unmounted either way, so the guard's end has to report the
        // failure through the sink, being a destructor with no result to return.
        ASSERT_TRUE(makeDirs("/tmp/plain"));
        { MountGuard g("/tmp/plain"); }
        EXPECT_EQ(warned, (std::vector<std::string>{"unmount /tmp/plain: umount /tmp/plain: invalid argument"}));
        setCleanupWarnSink(nullptr);
    });
}

// A temporary mount point's end: the mount first, then the directory, and nothing ever removed
// through a mount or out of a directory that is not empty; the failures in the user's texts on
// the user's logger.
TEST(TempMount, UnmountedThenRemovedAndNothingRemovedThroughAMount) {
    NEEDS_ROOT();
    runInPrivateNamespace([] {
        ASSERT_TRUE(mountTmpfs("/tmp"));
        log::Logger& logger = log::sharedLogger("vantrel/mount-test");
        const MountReport report{"Failed to umount %s: %v", "Failed to remove temp mount point %s: %v"};
        // Calls mount(2) directly, so these cases depend on TempMount's own handling and not on
        // another operation of the package.
        auto tmpfsOn = [](const std::string& at) -> Result<void> {
            if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=0755") != 0) return sysErr("mount", at);
            return {};
        };
        // What happens inside the owner's scope. Busy and NoReport set up the same failure and
        // differ only in where it is reported.
        enum class Step { LeftMounted, Busy, MountFails, NotEmpty, ExplicitEnd, MovedFrom, NoReport };
        struct Case {
            std::string name;
            Step step;
            std::vector<std::string> want;  // "{dir}" stands for the mount point
            bool stays;                     // the directory (and what it shows) is still there
        };
        // The expected texts are listed in the order they are logged: the unmount's failure, then
        // the removal's. A busy mount gives both, because the kernel also refuses to remove a
        // directory that is a mount point.
        const std::vector<Case> cases = {
            {"a mount left on it is unmounted first", Step::LeftMounted, {}, false},
            {"a failed unmount keeps the directory and what the mount shows",
             Step::Busy,
             {"Failed to umount {dir}: failed to unmount {dir}: device or resource busy",
              "Failed to remove temp mount point {dir}: remove {dir}: device or resource busy"},
             true},
            {"a failed mount leaves the directory to remove", Step::MountFails, {}, false},
            {"a directory that is not empty is never emptied",
             Step::NotEmpty,
             {"Failed to remove temp mount point {dir}: remove {dir}: directory not empty"},
             true},
            {"an explicit unmount and removal leave nothing to do", Step::ExplicitEnd, {}, false},
            {"moved-from does nothing", Step::MovedFrom, {}, false},
            {"without a report, the clean-up warnings", Step::NoReport, {}, true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> cleanupWarnings;
            setCleanupWarnSink([&](const std::string& what, const Error& e) { cleanupWarnings.push_back(what + ": " + e.text()); });
            log::testing::Capture seen(&logger);
            std::string dir;
            int holder = -1;
            // The lambda gives the owner a scope of its own: an early return or a failed ASSERT
            // leaves only this lambda, and the TempMount has ended by the time the checks below
            // run.
            [&] {  // the owner's scope
                auto made = file::TempDir::create("/tmp", "mnt-*");
                ASSERT_TRUE(made) << made.error().text();
                TempMount m(std::move(*made));
                dir = m.path();
                // The source location defaults to this call, so the captured lines are expected to
                // name this file and not the one that writes the warning.
                if (c.step != Step::NoReport) m.reportTo(logger, report);
                // A failed mount hands its error back unchanged and leaves mounted() false, so the
                // end skips the unmount and just removes the empty directory.
                if (c.step == Step::MountFails) {
                    auto r = m.mount([](const std::string&) -> Result<void> { return errorf("no such layer"); });
                    ASSERT_FALSE(r);
                    EXPECT_EQ(r.error().text(), "no such layer");
                    EXPECT_FALSE(m.mounted());
                    return;
                }
                // Nothing is mounted here, so the file lies in the directory itself and the
                // removal must fail instead of deleting it.
                if (c.step == Step::NotEmpty) {
                    ASSERT_TRUE(nstest::writeFile(dir + "/keep", "x"));
                    return;
                }
                ASSERT_TRUE(m.mount(tmpfsOn));
                EXPECT_TRUE(m.mounted());
                EXPECT_TRUE(mounted(dir));
                ASSERT_TRUE(nstest::writeFile(dir + "/shown", "x"));
                // The descriptor is stored outside the lambda so that it is still open when the
                // owner ends; closed any earlier, the unmount would succeed.
                if (c.step == Step::Busy || c.step == Step::NoReport) {
                    holder = ::open((dir + "/shown").c_str(), O_RDONLY | O_CLOEXEC);
                    ASSERT_GE(holder, 0);
                }
                // After both explicit calls the owner still ends normally. The empty list of
                // expected warnings shows that it does not try either step again.
                if (c.step == Step::ExplicitEnd) {
                    ASSERT_TRUE(m.unmount());
                    EXPECT_FALSE(m.mounted());
                    EXPECT_FALSE(mounted(dir));
                    ASSERT_TRUE(m.remove());
                    EXPECT_FALSE(exists(dir));
                }
                if (c.step == Step::MovedFrom) {
                    // The move clears the mounted flag of m, so assigning over m, which ends what
                    // it held, must not touch the mount. The mount and directory go only when
                    // other leaves this block.
                    TempMount other = std::move(m);
                    m = TempMount();  // the moved-from owner's end
                    EXPECT_TRUE(mounted(dir));
                    EXPECT_TRUE(exists(dir + "/shown"));
                }
            }();
            std::vector<std::string> want;
            for (std::string w : c.want) {
                // Fills in the real mount point, whose name is known only at run time. Five is the
                // length of "{dir}", and the search repeats because a text can hold it several
                // times, as the Busy ones do.
                for (size_t at; (at = w.find("{dir}")) != std::string::npos;) w.replace(at, 5, dir);
                want.push_back(w);
            }
            // Has to be an ASSERT: the loop below uses the same index for both lists, so unequal
            // sizes must stop here.
            ASSERT_EQ(seen.lines.size(), want.size()) << seen.text();
            for (size_t i = 0; i < want.size(); ++i) {
                EXPECT_TRUE(seen.lines[i].starts_with("mount_test.cpp:")) << seen.lines[i];
                EXPECT_TRUE(seen.lines[i].ends_with(": " + want[i])) << seen.lines[i] << "\nwant: " << want[i];
            }
            // Without reportTo the same two failures reach the clean-up sink in the general
            // wording, and the logger gets nothing. In the other cases the sink must stay empty,
            // so no failure is reported twice.
            if (c.step == Step::NoReport) {
                EXPECT_EQ(cleanupWarnings,
                          (std::vector<std::string>{"unmount " + dir + ": failed to unmount " + dir + ": device or resource busy",
                                                    "remove mount point " + dir + ": remove " + dir + ": device or resource busy"}));
            } else {
                EXPECT_TRUE(cleanupWarnings.empty());
            }
            setCleanupWarnSink(nullptr);
            EXPECT_EQ(exists(dir), c.stays);
            // Only Busy and NoReport opened a holder. Their mount outlived the owner, so the test
            // closes the descriptor and unmounts it itself; the directory can then be removed
            // below, before the next case.
            if (holder >= 0) {
                // What the mount shows is untouched by the removal.
                EXPECT_TRUE(mounted(dir));
                EXPECT_TRUE(exists(dir + "/shown"));
                ::close(holder);
                EXPECT_EQ(::umount2(dir.c_str(), 0), 0);
            } else {
                EXPECT_FALSE(mounted(dir));
            }
            if (c.step == Step::NotEmpty) EXPECT_TRUE(exists(dir + "/keep"));
            ::unlink((dir + "/keep").c_str());
            ::rmdir(dir.c_str());
        }
    });
}

TEST(UmountRecursive, DeepestFirstAndOnlyBelowThePrefix) {
    NEEDS_ROOT();
    runInPrivateNamespace([] {
        ASSERT_TRUE(mountTmpfs("/tmp"));
        // Stacked so that the wrong order fails: /tmp/a/m/x cannot go while /tmp/a/m/x/y is on it.
        for (auto d : {"/tmp/a/m", "/tmp/a/m/x", "/tmp/a/m/x/y", "/tmp/a/m2", "/tmp/a/mnt"}) ASSERT_TRUE(mountTmpfs(d));
        // With a single try for each mount, a wrong order cannot be made good by a retry. The
        // order that works is /tmp/a/m/x/y, then /tmp/a/m/x, then /tmp/a/m.
        auto r = UmountRecursive("/tmp/a/m", 1);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_FALSE(mounted("/tmp/a/m"));
        EXPECT_FALSE(mounted("/tmp/a/m/x"));
        EXPECT_FALSE(mounted("/tmp/a/m/x/y"));
        // Siblings that only share the text prefix stay.
        EXPECT_TRUE(mounted("/tmp/a/m2"));
        EXPECT_TRUE(mounted("/tmp/a/mnt"));

        // A trailing slash names the same directory.
        ASSERT_TRUE(UmountRecursive("/tmp/a/m2/", 1));
        EXPECT_FALSE(mounted("/tmp/a/m2"));
        EXPECT_TRUE(mounted("/tmp/a/mnt"));

        // No tries: nothing is attempted.
        ASSERT_TRUE(UmountRecursive("/tmp/a/mnt", 0));
        EXPECT_TRUE(mounted("/tmp/a/mnt"));
    });
}

TEST(UmountRecursive, SkipsHiddenMountAndFailsWhenNobodyHoldsTheBusyOne) {
    NEEDS_ROOT();
    runInPrivateNamespace([] {
        ASSERT_TRUE(mountTmpfs("/tmp"));
        ASSERT_TRUE(mountTmpfs("/tmp/p"));
        ASSERT_TRUE(mountTmpfs("/tmp/p/x/deep"));
        // A second mount on /tmp/p hides /tmp/p/x/deep: the table lists it, its directory is gone.
        ASSERT_TRUE(mountTmpfs("/tmp/p"));
        auto r = UmountRecursive("/tmp/p", 1);
        // The hidden mount is skipped, the upper /tmp/p comes down, and the lower one stays busy
        // under the hidden mount, which no process holds: fuser finds nobody.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "failed to execute /usr/bin/fuser -m /tmp/p");
        // The two checks differ: mounted() finds the entry in the mount table even while another
        // mount covers it, whereas exists() has to reach the directory by its path.
        EXPECT_TRUE(mounted("/tmp/p/x/deep"));
        EXPECT_TRUE(exists("/tmp/p/x/deep"));  // visible again: the upper mount is gone
    });
}

TEST(UmountRecursive, KillsAHolderAndRetries) {
    NEEDS_ROOT();
    runInPrivateNamespace([] {
        ASSERT_TRUE(mountTmpfs("/tmp"));
        ASSERT_TRUE(mountTmpfs("/tmp/busy"));
        // A separate process has to be the holder, since it is going to be killed. Its exit codes
        // 3 and 4 tell a failed chdir or exec apart from the expected death by signal.
        pid_t holder = ::fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            // Held only by the working directory: fuser reports it with the letter "c" on
            // standard error and the PID on standard output.
            if (::chdir("/tmp/busy") != 0) ::_exit(3);
            ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            ::_exit(4);
        }
        ::usleep(200 * 1000);
        auto start = std::chrono::steady_clock::now();
        // Two tries are needed: the first finds the mount busy and leads to the kill, the second
        // unmounts it.
        auto r = UmountRecursive("/tmp/busy", 2);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(r) << r.error().text();
        EXPECT_FALSE(mounted("/tmp/busy"));
        // The lower bound pins the wait before the second try; a call that returns sooner than 2.9
        // seconds fails here. The child would sleep for 60 seconds, so it does not free the mount
        // by ending on its own.
        EXPECT_GE(took, std::chrono::milliseconds(2900));
        // Also collects the child. SIGKILL is 9, so the expected status is 128 + 9 = 137.
        EXPECT_EQ(nstest::waitStatus(holder), 128 + SIGKILL);
    });
}

TEST(UmountRecursive, NeverKillsItself) {
    NEEDS_ROOT();
    runInPrivateNamespace([] {
        ASSERT_TRUE(mountTmpfs("/tmp"));
        ASSERT_TRUE(mountTmpfs("/tmp/self"));
        // This time the test process itself is the holder, so it is among the processes that use
        // the mount when UmountRecursive looks for some to kill.
        int fd = ::open("/tmp/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto r = UmountRecursive("/tmp/self", 1);
        // Still alive to see the failure.
        ASSERT_FALSE(r);
        // The unmount's own error comes back, unlike the case where fuser finds nobody and its
        // failure is returned instead.
        EXPECT_EQ(r.error().text(), "failed to umount \"/tmp/self\": failed to unmount /tmp/self: device or resource busy");
        ::close(fd);
        // The same call succeeds once the descriptor is closed, so nothing else was holding the
        // mount.
        EXPECT_TRUE(UmountRecursive("/tmp/self", 1));
    });
}

TEST(RofilesFuse, MountsAViewThatUmountRecursiveTakesDown) {
    NEEDS_ROOT();
    // Being root is not enough for a FUSE mount; the device must be there and accessible too.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    runInPrivateNamespace([] {
        ASSERT_TRUE(mountTmpfs("/tmp"));
        ASSERT_TRUE(makeDirs("/tmp/src/sub"));
        ASSERT_TRUE(makeDirs("/tmp/view"));
        ASSERT_TRUE(nstest::writeFile("/tmp/src/sub/f", "content"));
        ASSERT_TRUE(nstest::writeFile("/tmp/plain", ""));
        auto r = SetupRoFilesFuse("/tmp/src", "/tmp/view");
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(nstest::readFile("/tmp/view/sub/f"), "content");
        auto mounts = GetCurrentMounts();
        ASSERT_TRUE(mounts);
        // Looks for the program's name anywhere in the type, since FUSE filesystems can be listed
        // with a prefix, as in "fuse.rofiles-fuse".
        bool found = false;
        for (const auto& m : *mounts)
            if (m.Dir == "/tmp/view") found = m.Type.find("rofiles-fuse") != std::string::npos;
        EXPECT_TRUE(found);
        auto u = UmountRecursive("/tmp/view", 1);  // through fusermount
        ASSERT_TRUE(u) << u.error().text();
        EXPECT_FALSE(mounted("/tmp/view"));

        auto notDir = SetupRoFilesFuse("/tmp/plain", "/tmp/view");
        ASSERT_FALSE(notDir);
        EXPECT_EQ(notDir.error().text(), "source path /tmp/plain is not a directory");
        auto missing = SetupRoFilesFuse("/tmp/src", "/tmp/nope");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().text(),
                  "failed to check destination path /tmp/nope: stat /tmp/nope: no such file or directory");
        // The view is already down, so fusermount fails with status 1. The comparison stops after
        // "stderr: " because the rest is the program's own wording.
        auto fu = FUserUmount("/tmp/view");
        ASSERT_FALSE(fu);
        EXPECT_EQ(fu.error().text().rfind("failed to exec fusermount -u command: command { /usr/bin/fusermount -u /tmp/view } failed, error: exit status 1, stderr: ", 0), 0u)
            << fu.error().text();
    });
}

// Reads the mounts of the machine it runs on and changes nothing. The positive check needs a
// source that is an absolute path to a block device; where there is none, as in many containers,
// only the negative checks run.
TEST(Devices, IsDeviceMounted) {
    auto mounts = GetCurrentMounts();
    ASSERT_TRUE(mounts) << mounts.error().text();
    std::string dev;
    for (const auto& m : *mounts) {
        struct stat st;
        if (!m.FsName.empty() && m.FsName[0] == '/' && ::stat(m.FsName.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            dev = m.FsName;
            break;
        }
    }
    if (!dev.empty()) EXPECT_TRUE(IsDeviceMounted(dev)) << dev;
    // Three ways to be no mounted block device: a character device, a path that does not exist,
    // and a bare name of the kind that virtual filesystems show as their source.
    EXPECT_FALSE(IsDeviceMounted("/dev/null"));
    EXPECT_FALSE(IsDeviceMounted("/dev/does-not-exist"));
    EXPECT_FALSE(IsDeviceMounted("proc"));
}

TEST(PersistentOstree, DetachedOnlyWhenMounted) {
    NEEDS_ROOT();
    runInPrivateNamespace([] {
        ASSERT_TRUE(mountTmpfs("/tmp"));
        // umountPersistentOstree takes no path, so the test switches to a root of its own before
        // it creates and mounts the fixed directory.
        ASSERT_TRUE(nstest::enterSandboxRoot("/tmp/root"));
        ASSERT_TRUE(makeDirs("/persistent/ostree"));
        // The directory exists but nothing is mounted on it, which counts as success and not as an
        // error.
        EXPECT_TRUE(umountPersistentOstree());
        ASSERT_TRUE(mountTmpfs("/persistent/ostree"));
        int fd = ::open("/persistent/ostree", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // lazy: busy is fine
        auto r = umountPersistentOstree();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_FALSE(mounted("/persistent/ostree"));
        ::close(fd);
    });
}

}  // namespace
}  // namespace vt::mount
