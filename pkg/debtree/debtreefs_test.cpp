#include "pkg/debtree/debtreefs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/format.h"
#include "pkg/debtree/testutil.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::debtree {
namespace {

using namespace testing;

struct Listed {
    std::string name;
    unsigned char type;
    ino_t ino;
    bool operator==(const Listed&) const = default;
};

std::vector<Listed> listDir(const std::string& dir) {
    std::vector<Listed> out;
    DIR* d = ::opendir(dir.c_str());
    EXPECT_NE(d, nullptr) << dir;
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        out.push_back({n, e->d_type, e->d_ino});
    }
    ::closedir(d);
    return out;
}

void makePackage(const std::string& p, const std::string& name) {
    writeFile(p + "/DEBIAN/control", controlText(name, "1.0", "amd64"));
    writeFile(p + "/usr/bin/" + name, "#!/bin/sh\necho " + name + "\n", 02755);
    writeFile(p + "/usr/share/doc/" + name + "/empty", "");
    writeFile(p + "/usr/share/" + name + "/" + std::string(120, 'q'), std::string(9000, 'c'));
    ASSERT_EQ(::symlink("../bin", (p + "/usr/share/bin-link").c_str()), 0);
    ASSERT_EQ(::mkfifo((p + "/usr/share/pipe").c_str(), 0600), 0);
    ASSERT_EQ(::chown((p + "/usr/bin/" + name).c_str(), 0, 42), 0);
    ASSERT_EQ(::chmod((p + "/usr/bin/" + name).c_str(), 02755), 0);
}

int xattrErr(ssize_t r) { return r < 0 ? errno : 0; }

class DebTreeFSTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!isRoot()) GTEST_SKIP() << "mounting FUSE needs root";
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    }
};

TEST_F(DebTreeFSTest, ServesVirtualDebsAndPassesEverythingElseThrough) {
    TempDir tmp;
    std::string src = tmp / "packages";
    std::string mnt = tmp / "archives";
    makePackage(src + "/foo_1.0_amd64.deb", "foo");
    makePackage(src + "/bar_1.0_amd64.deb", "bar");
    writeFile(src + "/plain-dir/inside", "inside\n");
    writeFile(src + "/note.txt", "hello world\n");
    ASSERT_EQ(::symlink("plain-dir", (src + "/link-to-dir").c_str()), 0);
    mkdirs(mnt);

    nstest::runInPrivateNamespace([&] {
        auto fs = NewDebTreeFS(src);
        ASSERT_EQ(fs->DebPathMap.Pool.size(), 2u);
        EXPECT_EQ(fs->DebPathMap.Pool.at("bar_1.0_amd64.deb").Ino, 1u);
        EXPECT_EQ(fs->DebPathMap.Pool.at("foo_1.0_amd64.deb").Ino, 2u);
        const DebFile& foo = *fs->DebPathMap.Pool.at("foo_1.0_amd64.deb").debFile;
        std::string fooBytes = foo.Read(0, static_cast<size_t>(foo.Size()));

        auto mounted = MountDebTreeFS(fs, mnt);
        ASSERT_TRUE(mounted.has_value()) << mounted.error().text();
        std::string mounts = readFile("/proc/self/mounts");
        EXPECT_NE(mounts.find("debtreefs " + mnt + " fuse.debtreefs "), std::string::npos) << mounts;

        struct stat st {};
        ASSERT_EQ(::stat(mnt.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0755u);

        struct stat real {};
        ASSERT_EQ(::stat((src + "/note.txt").c_str(), &real), 0);
        std::vector<Listed> want{{"bar_1.0_amd64.deb", DT_REG, 1},
                                 {"foo_1.0_amd64.deb", DT_REG, 2},
                                 {"link-to-dir", DT_LNK, 0},
                                 {"note.txt", DT_REG, real.st_ino},
                                 {"plain-dir", DT_DIR, 0}};
        std::vector<Listed> got = listDir(mnt);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, want[i].name);
            EXPECT_EQ(got[i].type, want[i].type) << got[i].name;
            if (want[i].ino) {
                EXPECT_EQ(got[i].ino, want[i].ino) << got[i].name;
            }
        }

        // The virtual file: fixed attributes, the archive's bytes.
        std::string deb = mnt + "/foo_1.0_amd64.deb";
        struct stat dir {};
        ASSERT_EQ(::stat((src + "/foo_1.0_amd64.deb").c_str(), &dir), 0);
        ASSERT_EQ(::stat(deb.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0644));
        EXPECT_EQ(st.st_size, foo.Size());
        EXPECT_EQ(st.st_ino, 2u);
        EXPECT_EQ(st.st_mtim.tv_sec, dir.st_ctim.tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, 0);
        EXPECT_EQ(st.st_blksize, 4096);
        EXPECT_EQ(st.st_blocks, static_cast<blkcnt_t>((foo.Size() + 4095) / 4096 * 8));
        EXPECT_EQ(readFile(deb), fooBytes);

        int fd = ::open(deb.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::mt19937 rng(3);
        for (int i = 0; i < 200; ++i) {
            off_t off = static_cast<off_t>(rng() % (fooBytes.size() + 100));
            size_t len = rng() % 20000 + 1;
            std::string buf(len, 'z');
            ssize_t n = ::pread(fd, buf.data(), len, off);
            ASSERT_GE(n, 0);
            std::string want = static_cast<size_t>(off) < fooBytes.size() ? fooBytes.substr(off, len) : "";
            ASSERT_EQ(buf.substr(0, static_cast<size_t>(n)), want) << off << " " << len;
        }
        EXPECT_LT(::write(fd, "x", 1), 0);
        ::close(fd);

        // Extended attributes of the virtual file.
        char one[1];
        EXPECT_EQ(::getxattr(deb.c_str(), "security.integrity", nullptr, 0), 1);
        EXPECT_EQ(::getxattr(deb.c_str(), "security.integrity", one, 1), 1);
        EXPECT_EQ(one[0], '1');
        EXPECT_EQ(xattrErr(::getxattr(deb.c_str(), "user.other", one, 1)), ENODATA);
        EXPECT_EQ(::listxattr(deb.c_str(), nullptr, 0), 19);
        char small[10];
        EXPECT_EQ(xattrErr(::listxattr(deb.c_str(), small, sizeof small)), ERANGE);
        char big[64];
        ASSERT_EQ(::listxattr(deb.c_str(), big, sizeof big), 19);
        EXPECT_EQ(std::string(big, 19), std::string("security.integrity\0", 19));
        // Pass-through nodes have none, and asking never makes the kernel give up on the mount.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(xattrErr(::getxattr((mnt + "/note.txt").c_str(), "user.x", one, 1)), ENODATA);
            EXPECT_EQ(xattrErr(::getxattr(mnt.c_str(), "user.x", one, 1)), ENODATA);
            EXPECT_EQ(::listxattr((mnt + "/note.txt").c_str(), big, sizeof big), 0);
        }
        EXPECT_EQ(::getxattr(deb.c_str(), "security.integrity", one, 1), 1);

        // Outside oracles read and install the mounted file.
        EXPECT_NE(run("/usr/bin/dpkg-deb", {"-I", deb}).find("Package: foo"), std::string::npos);
        EXPECT_EQ(run("/usr/bin/dpkg-deb", {"-f", deb, "Package"}), "foo\n");
        std::string listing = run("/usr/bin/dpkg-deb", {"-c", deb});
        EXPECT_NE(listing.find("-rwxr-sr-x 0/42"), std::string::npos) << listing;
        run("/usr/bin/python3", {sourceDir() + "/pkg/debtree/testdata/mkdeb.py", src + "/foo_1.0_amd64.deb",
                                 tmp / "reference.deb"});
        auto cmp = runCombined("/usr/bin/cmp", {deb, tmp / "reference.deb"});
        EXPECT_TRUE(cmp.status.has_value()) << cmp.output;
        std::string root = tmp / "root";
        for (const char* d : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/var/lib/dpkg/triggers"}) mkdirs(root + d);
        writeFile(root + "/var/lib/dpkg/status", "");
        auto inst = runCombined("/usr/bin/dpkg", {"--root=" + root, "--log=/dev/null", "--force-script-chrootless",
                                                  "--force-unsafe-io", "-i", deb});
        EXPECT_TRUE(inst.status.has_value()) << inst.output;
        ASSERT_EQ(::stat((root + "/usr/bin/foo").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 02755u);
        EXPECT_EQ(st.st_gid, 42u);
        EXPECT_EQ(readFile(root + "/usr/share/foo/" + std::string(120, 'q')), std::string(9000, 'c'));

        // A link to a directory is listed as a link and looked up as the directory.
        ASSERT_EQ(::lstat((mnt + "/link-to-dir").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(readFile(mnt + "/link-to-dir/inside"), "inside\n");
        ASSERT_EQ(listDir(mnt + "/plain-dir").size(), 1u);

        // Pass-through files: real inode numbers, reads, positioned writes, creation, removal.
        ASSERT_EQ(::stat((mnt + "/note.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, real.st_ino);
        EXPECT_EQ(readFile(mnt + "/note.txt"), "hello world\n");
        fd = ::open((mnt + "/note.txt").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, "W", 1, 6), 1);
        ::close(fd);
        EXPECT_EQ(readFile(src + "/note.txt"), "hello World\n");
        fd = ::open((mnt + "/note.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "more", 4), -1);
        EXPECT_EQ(errno, EIO);
        ::close(fd);
        EXPECT_EQ(readFile(src + "/note.txt"), "hello World\n");

        EXPECT_EQ(::truncate((mnt + "/note.txt").c_str(), 5), 0);
        EXPECT_EQ(readFile(src + "/note.txt"), "hello");
        EXPECT_EQ(::chmod((mnt + "/note.txt").c_str(), 0600), 0);
        ASSERT_EQ(::stat((src + "/note.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        timespec times[2] = {{1000, 0}, {2000, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, (mnt + "/note.txt").c_str(), times, 0), 0);
        ASSERT_EQ(::stat((src + "/note.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, 1000);
        EXPECT_EQ(st.st_mtim.tv_sec, 2000);

        fd = ::open((mnt + "/plain-dir/new").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0640);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "abc", 3), 3);
        ::close(fd);
        EXPECT_EQ(readFile(src + "/plain-dir/new"), "abc");
        EXPECT_EQ(::mkdir((mnt + "/made").c_str(), 0750), 0);
        ASSERT_EQ(::stat((src + "/made").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(::rmdir((mnt + "/made").c_str()), 0);
        EXPECT_EQ(::unlink((mnt + "/plain-dir/new").c_str()), 0);
        EXPECT_NE(::access((src + "/plain-dir/new").c_str(), F_OK), 0);
        EXPECT_EQ(::unlink((mnt + "/missing").c_str()), -1);

        // Nothing is cached: changes made beside the mount show at once, also for a name that
        // was missing a moment ago.
        EXPECT_EQ(::stat((mnt + "/later").c_str(), &st), -1);
        writeFile(src + "/note.txt", std::string(12345, 'n'));
        writeFile(src + "/later", "now\n");
        ASSERT_EQ(::stat((mnt + "/note.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 12345);
        ASSERT_EQ(::stat((mnt + "/later").c_str(), &st), 0);
        EXPECT_EQ(readFile(mnt + "/later"), "now\n");

        // A package directory removed after the mount stays listed; looking it up fails.
        ASSERT_TRUE(file::removeAll(src + "/bar_1.0_amd64.deb").has_value());
        got = listDir(mnt);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0].name, "bar_1.0_amd64.deb");
        EXPECT_EQ(::stat((mnt + "/bar_1.0_amd64.deb").c_str(), &st), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(::stat((mnt + "/nothing").c_str(), &st), -1);
        EXPECT_EQ(errno, ENOENT);

        ASSERT_TRUE((*mounted)->Unmount().has_value());
        EXPECT_EQ(readFile("/proc/self/mounts").find(mnt + " "), std::string::npos);
    });
}

TEST_F(DebTreeFSTest, DirectoriesThatDoNotBuildPassThrough) {
    TempDir tmp;
    std::string src = tmp / "packages";
    std::string mnt = tmp / "mnt";
    mkdirs(src + "/no-control/usr");
    writeFile(src + "/ok/DEBIAN/control", controlText("ok", "1", "all"));
    mkdirs(mnt);
    nstest::runInPrivateNamespace([&] {
        auto fs = NewDebTreeFS(src);
        EXPECT_EQ(fs->DebPathMap.Pool.size(), 1u);
        EXPECT_TRUE(fs->DebPathMap.Pool.contains("ok"));
        // A source root that cannot be read leaves the pool empty.
        EXPECT_TRUE(NewDebTreeFS(tmp / "missing")->DebPathMap.Pool.empty());
        auto mounted = MountDebTreeFS(fs, mnt);
        ASSERT_TRUE(mounted.has_value()) << mounted.error().text();
        struct stat st {};
        ASSERT_EQ(::stat((mnt + "/no-control").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        ASSERT_EQ(::stat((mnt + "/no-control/usr").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        ASSERT_EQ(::stat((mnt + "/ok").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Busy: a descriptor open inside the mount refuses the unmount, which can be retried.
        int fd = ::open((mnt + "/ok").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE((*mounted)->Unmount().has_value());
        ::close(fd);
        EXPECT_TRUE((*mounted)->Unmount().has_value());
    });
}

size_t openDescriptors() { return listDir("/proc/self/fd").size(); }

// The open descriptors that are pipes, or those that are not.
size_t openDescriptors(bool pipes) {
    size_t n = 0;
    for (const auto& e : listDir("/proc/self/fd")) {
        char target[256];
        ssize_t len = ::readlink(("/proc/self/fd/" + e.name).c_str(), target, sizeof target);
        bool pipe = len > 0 && std::string_view(target, static_cast<size_t>(len)).starts_with("pipe:");
        n += pipe == pipes;
    }
    return n;
}

// The descriptors an open virtual .deb keeps for its content: a few, checked on each read (a file
// removed meanwhile reads as zeros, a shrunk one as its remaining bytes), and closed when the
// file is closed or, for a file still open, when the filesystem goes. Replies are spliced through
// pipes that belong to the serving threads (two for this filesystem, two for the library, per
// thread), never to a file; they go with the threads when the filesystem goes.
TEST_F(DebTreeFSTest, OpenVirtualDebsKeepAFewDescriptorsUntilReleaseOrUnmount) {
    TempDir tmp;
    std::string src = tmp / "packages";
    std::string mnt = tmp / "mnt";
    std::string pkg = src + "/p_1_all.deb";
    writeFile(pkg + "/DEBIAN/control", controlText("p", "1", "all"));
    constexpr int kFiles = 40;
    for (int i = 0; i < kFiles; ++i) writeFile(pkg + "/usr/share/p/" + std::to_string(i), std::string(100000, static_cast<char>('A' + i)));
    mkdirs(mnt);
    nstest::runInPrivateNamespace([&] {
        auto fs = NewDebTreeFS(src);
        ASSERT_EQ(fs->DebPathMap.Pool.size(), 1u);
        const DebFile& deb = *fs->DebPathMap.Pool.begin()->second.debFile;
        std::string want = deb.Read(0, static_cast<size_t>(deb.Size()));
        size_t before = openDescriptors();
        auto mounted = MountDebTreeFS(fs, mnt);
        ASSERT_TRUE(mounted.has_value()) << mounted.error().text();
        size_t mountedFds = openDescriptors(false);
        std::string deb1 = mnt + "/p_1_all.deb";
        // However often the file is read, no more pipes than the serving threads may hold.
        constexpr size_t kMaxThreadPipes = 16 * 4;
        size_t pipesBefore = openDescriptors(true);
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(readFile(deb1) == want);
        EXPECT_LE(openDescriptors(true), pipesBefore + kMaxThreadPipes);
        // Closed on release, which the kernel sends after close() has returned.
        size_t afterRelease = openDescriptors(false);
        for (int i = 0; i < 100 && afterRelease != mountedFds; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            afterRelease = openDescriptors(false);
        }
        EXPECT_EQ(afterRelease, mountedFds);

        int fd = ::open(deb1.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string got(want.size(), 'z');
        ASSERT_EQ(::pread(fd, got.data(), 1000000, 0), 1000000);
        // This one and, for each of the handle's few readers, the package directory and a few
        // files: far fewer than the archive's files. Readahead still in flight may hold a read's
        // own set for a moment.
        const size_t bound = mountedFds + 1 + 4 * (1 + 4);
        size_t held = openDescriptors(false);
        for (int i = 0; i < 50 && held > bound; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            held = openDescriptors(false);
        }
        EXPECT_LE(held, bound);
        EXPECT_LT(bound, mountedFds + kFiles);
        ASSERT_EQ(::unlink((pkg + "/usr/share/p/39").c_str()), 0);
        ASSERT_EQ(::truncate((pkg + "/usr/share/p/38").c_str(), 1000), 0);
        ASSERT_EQ(::truncate((pkg + "/usr/share/p/1").c_str(), 1000), 0);  // read already, descriptor kept
        // What the kernel keeps of the first read would hide the filesystem's answer.
        ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        size_t done = 0;
        while (done < got.size()) {
            ssize_t n = ::pread(fd, got.data() + done, got.size() - done, static_cast<off_t>(done));
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
        EXPECT_TRUE(got == deb.Read(0, want.size()));
        EXPECT_EQ(got.find(std::string(1000, 'A' + 39)), std::string::npos);
        EXPECT_NE(got.find(std::string(1000, 'A' + 1) + std::string(1000, '\0')), std::string::npos);
        EXPECT_NE(got.find(std::string(1000, 'A' + 38) + std::string(1000, '\0')), std::string::npos);

        // Dropped while the file is still open: the mount is detached at once and the filesystem
        // ends when the kernel lets go, the file's descriptors with it.
        std::thread closer([fd] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::close(fd);
        });
        mounted->reset();
        closer.join();
        EXPECT_EQ(readFile("/proc/self/mounts").find(mnt + " "), std::string::npos);
        EXPECT_EQ(openDescriptors(), before);
    });
}

TEST_F(DebTreeFSTest, ManyReadsOfOneHandleAtOnceGetTheArchiveBytes) {
    TempDir tmp;
    std::string src = tmp / "packages";
    std::string mnt = tmp / "mnt";
    std::string pkg = src + "/p_1_all.deb";
    writeFile(pkg + "/DEBIAN/control", controlText("p", "1", "all"));
    // Pieces copied and spliced, files that span several requests, files of one block.
    std::mt19937 rng(5);
    const size_t sizes[] = {1, 511, 4000, 20000, 70000, 300000, 1500000};
    for (int i = 0; i < 35; ++i) {
        std::string content(sizes[i % std::size(sizes)], '\0');
        for (auto& c : content) c = static_cast<char>(rng());
        writeFile(pkg + "/usr/share/p/d" + std::to_string(i % 3) + "/" + std::to_string(i), content);
    }
    mkdirs(mnt);
    nstest::runInPrivateNamespace([&] {
        auto fs = NewDebTreeFS(src);
        ASSERT_EQ(fs->DebPathMap.Pool.size(), 1u);
        const DebFile& deb = *fs->DebPathMap.Pool.begin()->second.debFile;
        const std::string want = deb.Read(0, static_cast<size_t>(deb.Size()));
        size_t before = openDescriptors();
        auto mounted = MountDebTreeFS(fs, mnt);
        ASSERT_TRUE(mounted.has_value()) << mounted.error().text();
        size_t mountedFds = openDescriptors(false);
        // Direct reads pass the kernel's cache, so every one reaches the filesystem: more at once
        // than the handle has sets of descriptors.
        int fd = ::open((mnt + "/p_1_all.deb").c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<std::thread> readers;
        std::vector<std::string> faults(12);
        for (size_t t = 0; t < faults.size(); ++t) {
            readers.emplace_back([&, t] {
                std::mt19937 r(static_cast<unsigned>(t));
                std::string buf(1 << 20, 'z');
                for (int i = 0; i < 30 && faults[t].empty(); ++i) {
                    size_t off = r() % (want.size() + 1000);
                    size_t len = 1 + r() % buf.size();
                    ssize_t n = ::pread(fd, buf.data(), len, static_cast<off_t>(off));
                    size_t expect = off < want.size() ? std::min(len, want.size() - off) : 0;
                    if (n < 0 || static_cast<size_t>(n) != expect ||
                        std::string_view(buf.data(), expect) != std::string_view(want).substr(std::min(off, want.size()), expect))
                        faults[t] = sprintf("read of %d bytes at %d: got %d", len, off, n);
                }
            });
        }
        for (auto& r : readers) r.join();
        ::close(fd);
        for (const auto& f : faults) EXPECT_EQ(f, "");
        // Whatever the reads opened is closed once the kernel has released the handle.
        size_t held = openDescriptors(false);
        for (int i = 0; i < 100 && held != mountedFds; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            held = openDescriptors(false);
        }
        EXPECT_EQ(held, mountedFds);
        EXPECT_TRUE(readFile(mnt + "/p_1_all.deb") == want);
        ASSERT_TRUE((*mounted)->Unmount().has_value());
        EXPECT_EQ(openDescriptors(), before);
    });
}

// The kernel releases a handle as soon as the last read of it has its reply, so a serving thread
// touches nothing of the handle after it replied: here every short-lived open is read from
// several threads at once and closed while their replies come in, over and over.
TEST_F(DebTreeFSTest, HandlesReleasedRightAfterTheirLastReplyAreNotTouchedAgain) {
    TempDir tmp;
    std::string src = tmp / "packages";
    std::string mnt = tmp / "mnt";
    std::string pkg = src + "/q_1_all.deb";
    writeFile(pkg + "/DEBIAN/control", controlText("q", "1", "all"));
    std::mt19937 rng(7);
    for (int i = 0; i < 6; ++i) {
        std::string content(i % 2 ? 3000 : 40000, '\0');
        for (auto& c : content) c = static_cast<char>(rng());
        writeFile(pkg + "/usr/share/q/" + std::to_string(i), content);
    }
    mkdirs(mnt);
    nstest::runInPrivateNamespace([&] {
        auto fs = NewDebTreeFS(src);
        ASSERT_EQ(fs->DebPathMap.Pool.size(), 1u);
        const DebFile& deb = *fs->DebPathMap.Pool.begin()->second.debFile;
        const std::string want = deb.Read(0, static_cast<size_t>(deb.Size()));
        auto mounted = MountDebTreeFS(fs, mnt);
        ASSERT_TRUE(mounted.has_value()) << mounted.error().text();
        const std::string file = mnt + "/q_1_all.deb";
        std::vector<std::thread> openers;
        std::vector<std::string> faults(6);
        for (size_t t = 0; t < faults.size(); ++t) {
            openers.emplace_back([&, t] {
                std::mt19937 r(static_cast<unsigned>(100 + t));
                for (int round = 0; round < 150 && faults[t].empty(); ++round) {
                    // Direct reads reach the filesystem every time; the last reply of each read
                    // is followed at once by the release of the handle.
                    int fd = ::open(file.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
                    if (fd < 0) {
                        faults[t] = sprintf("open: %s", std::strerror(errno));
                        return;
                    }
                    std::vector<std::thread> readers;
                    std::vector<std::string> got(3);
                    std::vector<size_t> at(3);
                    for (size_t k = 0; k < got.size(); ++k) {
                        at[k] = r() % want.size();
                        size_t len = 1 + r() % (k == 0 ? 64 : 65536);
                        readers.emplace_back([&, k, len] {
                            std::string buf(len, 'z');
                            ssize_t n = ::pread(fd, buf.data(), len, static_cast<off_t>(at[k]));
                            got[k] = n < 0 ? std::string("<error>") : buf.substr(0, static_cast<size_t>(n));
                        });
                    }
                    for (auto& rd : readers) rd.join();
                    ::close(fd);
                    for (size_t k = 0; k < got.size(); ++k) {
                        if (got[k] != want.substr(at[k], got[k].size()) || got[k].empty())
                            faults[t] = sprintf("round %d: read at %d gave %d bytes", round, at[k], got[k].size());
                    }
                }
            });
        }
        for (auto& o : openers) o.join();
        for (const auto& f : faults) EXPECT_EQ(f, "");
        ASSERT_TRUE((*mounted)->Unmount().has_value());
    });
}

TEST_F(DebTreeFSTest, DroppedWithoutUnmountDetaches) {
    TempDir tmp;
    std::string src = tmp / "packages";
    std::string mnt = tmp / "mnt";
    writeFile(src + "/ok/DEBIAN/control", controlText("ok", "1", "all"));
    mkdirs(mnt);
    nstest::runInPrivateNamespace([&] {
        {
            auto mounted = MountDebTreeFS(NewDebTreeFS(src), mnt);
            ASSERT_TRUE(mounted.has_value()) << mounted.error().text();
            EXPECT_EQ(listDir(mnt).size(), 1u);
        }
        EXPECT_EQ(readFile("/proc/self/mounts").find(mnt + " "), std::string::npos);
        EXPECT_TRUE(listDir(mnt).empty());
    });
}

}  // namespace
}  // namespace vt::debtree
