/*
 * Tests the helpers with fixed tables, temporary directories and, where mounts or the root
 * directory change, a private namespace that needs root and is skipped without it. EnvGuard and
 * StdoutCapture alter state of the whole process, the environment and descriptor 1. The first puts
 * it back in its destructor, the second only when finish is called, so a capture must always be
 * finished.
 */
#include "pkg/utils/utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "pkg/base/fd.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::utils {
namespace {

// Replaces an environment variable for the length of a scope.
class EnvGuard {
public:
    // A null `value` removes the variable, so a test can tell unset from empty. The old value is
    // copied before the change, since setenv and unsetenv may invalidate the pointer that getenv
    // returned.
    EnvGuard(const char* name, const char* value) : name_(name) {
        const char* old = ::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvGuard() {
        if (had_) {
            ::setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

private:
    std::string name_, old_;
    // Tells a variable that was set to nothing from one that was not set, which an empty old_
    // alone could not; the destructor restores the first and removes the second.
    bool had_ = false;
};

// Captures what the calling process writes to its standard output.
class StdoutCapture {
public:
    StdoutCapture() {
        // Text already waiting in the stdio buffer must leave before the switch, or it would end
        // up in the captured text.
        std::fflush(stdout);
        int p[2];
        // O_CLOEXEC keeps the pipe's own descriptors out of programs started during the capture.
        // dup2 does not carry the flag over, so descriptor 1 still reaches them.
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        read_.reset(p[0]);
        // Holds on to the real output for finish to restore. Once p[1] is closed below, descriptor
        // 1 is the only write end left in this process.
        saved_ = ::dup(1);
        ::dup2(p[1], 1);
        ::close(p[1]);
    }
    // Call it once. Nothing reads the pipe before this point, so the captured text has to fit into
    // the pipe's buffer, or the writer would block.
    std::string finish() {
        // Pushes buffered text into the pipe while descriptor 1 still leads there. The dup2 that
        // follows closes this process's last write end, which lets the read below reach end of
        // file and not wait forever.
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        return *readAllFd(read_.get());
    }

private:
    UniqueFd read_;
    int saved_ = -1;
};

TEST(HumanReadableSize, Units) {
    // 1023 and 1024 lie on either side of the first threshold. 3ull << 49 is 1.5 times 2^50, hence
    // "1.50 PiB".
    std::vector<std::pair<uint64_t, std::string>> cases = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KiB"},
        {1536, "1.50 KiB"},
        {1048576, "1.00 MiB"},
        {5ull << 30, "5.00 GiB"},
        {1ull << 40, "1.00 TiB"},
        {3ull << 49, "1.50 PiB"},
        {1ull << 60, "1.00 EiB"},
        {UINT64_MAX, "16.00 EiB"},
    };
    for (const auto& [n, want] : cases) {
        SCOPED_TRACE(n);
        EXPECT_EQ(HumanReadableSize(n), want);
    }
}

TEST(GenerateRandHash, LengthsAndErrors) {
    // The odd lengths exercise the rounding up: 33 draws 17 bytes, makes 34 digits and drops one.
    for (int n : {1, 2, 15, 16, 33}) {
        auto h = GenerateRandHash(n);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->size(), static_cast<size_t>(n));
        EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos) << *h;
    }
    // Two draws of 64 random bits are practically never equal, so a match points to a source that
    // repeats itself.
    EXPECT_NE(*GenerateRandHash(16), *GenerateRandHash(16));
    for (int n : {0, -3}) EXPECT_EQ(GenerateRandHash(n).error().text(), "length must be greater than 0");
}

TEST(IsChild, Table) {
    struct Case {
        std::string parent, child;
        bool want;
    };
    // Cleaning decides some rows: "/usr/lib/../bin" becomes "/usr/bin" and lies below "/usr",
    // while "/usr/lib/.." becomes "/usr" itself and does not.
    std::vector<Case> cases = {
        {"/usr", "/usr/lib", true},   {"/usr", "/usr", false},       {"/usr", "/usrlocal", false},
        {"/", "/etc", true},          {"/", "/", false},             {"/usr/", "/usr/lib/../bin", true},
        {"/usr", "/usr/lib/..", false}, {"a", "a/b", true},          {"", "x", false},
        {"/a/b", "/a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parent + " " + c.child);
        EXPECT_EQ(IsChild(c.parent, c.child), c.want);
    }
}

// blkid keeps a cache in /run/blkid: it runs in a throwaway root, so the host's /run stays as it was.
TEST(GetDeviceFromBlkid, Specifications) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    nstest::runInPrivateNamespace([] {
        // A plain device path fails the prefix test, so blkid is not started for it.
        EXPECT_EQ(GetDeviceFromBlkid("/dev/sda1").error().text(), "failed to get block devices");
        auto none = GetDeviceFromBlkid("LABEL=vt-no-such-label-here");
        ASSERT_FALSE(none);
        // The full command line is part of the expected text, so a change to the blkid options in
        // GetDeviceFromBlkid has to be made here too.
        EXPECT_EQ(none.error().text(),
                  "failed to get block devices: command { /usr/sbin/blkid -l -o device -t LABEL=vt-no-such-label-here } "
                  "failed, error: exit status 2, no stderr");
    });
}

TEST(GetLanguage, Environment) {
    struct Case {
        const char *language, *lcAll, *lcMessages, *lang;
        std::string want;
    };
    // In order: LANGUAGE is returned whole, LANG=C replaces it, LANG alone loses its encoding,
    // LC_ALL beats LC_MESSAGES and LANG, an empty LANGUAGE counts as unset, and nothing set gives
    // the default.
    std::vector<Case> cases = {
        {"zh_CN:en_US", nullptr, nullptr, "zh_CN.UTF-8", "zh_CN:en_US"},
        {"zh_CN:en_US", nullptr, nullptr, "C", "en_US"},
        {nullptr, nullptr, nullptr, "zh_CN.UTF-8", "zh_CN"},
        {nullptr, "de_DE.UTF-8", "fr_FR", "zh_CN", "de_DE"},
        {"", nullptr, "fr_FR.UTF-8", "zh_CN", "fr_FR"},
        {nullptr, nullptr, nullptr, nullptr, "en_US"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // Every row sets or removes all four variables, so the settings of the machine running the
        // test have no influence.
        EnvGuard a("LANGUAGE", c.language), b("LC_ALL", c.lcAll), d("LC_MESSAGES", c.lcMessages), e("LANG", c.lang);
        EXPECT_EQ(GetLanguage(), c.want);
    }
}

TEST(Paths, DeployDirs) {
    // These functions only join text, so the deployment does not have to exist.
    std::string id = std::string(64, 'a') + ".0";
    EXPECT_EQ(SysDeployDir(id), "/sysroot/ostree/deploy/orvane/deploy/" + id);
    EXPECT_EQ(DataDeployCheckoutDir(id), "/persistent/ostree/data/" + id + "/checkout");
    EXPECT_TRUE(StrSliceContains({"a", "b"}, "b"));
    EXPECT_FALSE(StrSliceContains({"a", "b"}, "c"));
    EXPECT_TRUE(IsRoot() == (::geteuid() == 0));
}

TEST(GetModifiedTime, OwnTimeToTheSecond) {
    std::string dir = nstest::makeTempDir("vt-utils-mtime");
    std::string f = dir + "/f", l = dir + "/l";
    std::ofstream(f) << "x";
    // The first entry is the access time, the second the modification time. The large fraction
    // shows that it is dropped: rounding would give 1600000001.
    struct timespec ts[2] = {{1000, 0}, {1600000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
    ASSERT_EQ(::symlink("f", l.c_str()), 0);
    struct timespec lts[2] = {{1000, 0}, {1500000000, 5}};
    // Stamps the link itself. If GetModifiedTime followed links, it would report 1600000000 for
    // `l` as well.
    ASSERT_EQ(::utimensat(AT_FDCWD, l.c_str(), lts, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(*GetModifiedTime(f), Time::fromUnix(1600000000));
    EXPECT_EQ(*GetModifiedTime(l), Time::fromUnix(1500000000));
    EXPECT_FALSE(GetModifiedTime(dir + "/missing"));
    EXPECT_FALSE(*IsBlockDevice(f));
    std::filesystem::remove_all(dir);
}

TEST(RunHook, RunsEveryProgramAndReportsFailures) {
    std::string dir = nstest::makeTempDir("vt-utils-hooks");
    std::string hooks = dir + "/hooks";
    // A directory among the hooks must be passed over; an attempt to run it would disturb the
    // expected output.
    std::filesystem::create_directories(hooks + "/subdir");
    // Writes to both streams and then fails, which shows that error text is collected, arguments
    // arrive and the second program still runs.
    std::ofstream(hooks + "/10-fails") << "#!/bin/sh\necho \"first $1 $2\"\necho err >&2\nexit 3\n";
    std::ofstream(hooks + "/20-works") << "#!/bin/sh\necho second\n";
    for (auto p : {"/10-fails", "/20-works"}) ::chmod((hooks + p).c_str(), 0755);

    StdoutCapture cap;
    HookResult r = RunHook(hooks, {"pre", "x"});
    // The capture ends before the expectations, so that their failure messages reach the real
    // output.
    std::string printed = cap.finish();
    EXPECT_FALSE(r.success);
    // The first program's text already ends in a newline and the joining one follows it, hence the
    // empty line before "second".
    EXPECT_EQ(r.output, "first pre x\nerr\n\nsecond\n");
    EXPECT_EQ(printed, "failed to run rollback hook " + hooks + "/10-fails: exit status 3\n");

    HookResult missing = RunHook(dir + "/none", {});
    EXPECT_TRUE(missing.success);
    EXPECT_EQ(missing.output, "");
    std::ofstream(dir + "/file") << "x";
    HookResult notDir = RunHook(dir + "/file", {});
    EXPECT_FALSE(notDir.success);
    EXPECT_EQ(notDir.output, "failed to read rollback hook dir: open " + dir + "/file: not a directory");
    std::filesystem::remove_all(dir);
}

TEST(Probes, ChrootAndWritableMarker) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    std::string root = nstest::makeTempDir("vt-utils-chroot");
    nstest::runInPrivateNamespace([&] {
        // A fresh file system over /run hides a marker the host may have, so the first check
        // starts without one.
        ASSERT_TRUE(nstest::mountTmpfs("/run"));
        EXPECT_FALSE(*WritableBooted());
        ASSERT_TRUE(nstest::makeDirs("/run/tarnwick"));
        ASSERT_TRUE(nstest::writeFile("/run/tarnwick/booted", "overlay"));
        EXPECT_TRUE(*WritableBooted());

        ASSERT_TRUE(nstest::mountTmpfs(root));
        ASSERT_EQ(::chroot(root.c_str()), 0);
        ASSERT_EQ(::chdir("/"), 0);
        // The new root is an empty tmpfs without /proc, so the answer comes from the ENOENT branch
        // of InsideChroot and not from comparing inodes.
        auto inside = InsideChroot();
        ASSERT_TRUE(inside) << inside.error().text();
        EXPECT_TRUE(*inside);
    });
    std::filesystem::remove_all(root);
}

TEST(GetDistributionName, EditionForms) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    std::string scratch = nstest::makeTempDir("vt-utils-etc");
    nstest::runInPrivateNamespace([&] {
        ASSERT_TRUE(nstest::mountTmpfs(scratch));
        ASSERT_TRUE(nstest::makeDirs(scratch + "/upper") && nstest::makeDirs(scratch + "/work"));
        // The overlay sends writes and the later unlink to the upper layer, leaving the host's
        // /etc as it was. upperdir and workdir must be on the same file system, which the tmpfs on
        // `scratch` provides.
        std::string opts = "lowerdir=/etc,upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
        ASSERT_EQ(::mount("overlay", "/etc", "overlay", 0, opts.c_str()), 0) << std::strerror(errno);
        // With these three unset, GetLanguage falls through to LANG and yields "zh_CN", the suffix
        // of the localized keys below.
        EnvGuard language("LANGUAGE", nullptr), all("LC_ALL", nullptr), msg("LC_MESSAGES", nullptr);
        EnvGuard lang("LANG", "zh_CN.UTF-8");
        struct Case {
            std::string file, want;
        };
        // The first row takes the localized values but omits the V, because the plain edition is
        // Community. The second has no localized keys and falls back to the plain ones.
        std::vector<Case> cases = {
            {"[Version]\nSystemName=Orvane\nSystemName[zh_CN]=Local\nEditionName=Community\nEditionName[zh_CN]=Comm\nMajorVersion=25\n",
             "Local 25 Comm"},
            {"[Version]\nSystemName=Orvane\nEditionName=Professional\nMajorVersion=25\n", "Orvane V25 Professional"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.want);
            ASSERT_TRUE(nstest::writeFile("/etc/os-version", c.file));
            auto name = GetDistributionName();
            ASSERT_TRUE(name) << name.error().text();
            EXPECT_EQ(*name, c.want);
        }
        ASSERT_TRUE(nstest::writeFile("/etc/os-version", "[Other]\nk=v\n"));
        EXPECT_EQ(GetDistributionName().error().text(), "version section not found");
        ::unlink("/etc/os-version");
        EXPECT_FALSE(GetDistributionName());
    });
    std::filesystem::remove_all(scratch);
}

}  // namespace
}  // namespace vt::utils
