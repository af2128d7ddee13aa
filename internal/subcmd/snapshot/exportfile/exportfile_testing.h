// Shared by the export file's tests: the trees they export, their descriptions, hex and shell
// helpers, and the recorders of warnings and progress.
#pragma once

#include "internal/subcmd/snapshot/exportfile/exportfile.h"

#include <argon2.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "internal/errtypes/errtypes.h"
#include "internal/subcmd/snapshot/exportfile/envelope.h"
#include "internal/subcmd/snapshot/manager/errors.h"
#include "pkg/base/fd.h"
#include "pkg/executil/executil.h"
#include "pkg/log/capture_testing.h"
#include "pkg/log/log.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::snapshot::exporttest {

using nstest::makeDirs;
using nstest::readFile;
using nstest::writeFile;

inline std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
template <size_t N>
inline std::string hex(const std::array<unsigned char, N>& a) {
    return hex(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}

// Runs a fixed shell pipeline of the test and returns its standard output; a failure fails
// the test with the command's error.
inline std::string sh(const std::string& script) {
    auto r = executil::getOutput(executil::Cmd{.path = "/bin/sh", .args = {"-c", script}});
    EXPECT_TRUE(r.has_value()) << script << ": " << (r ? "" : r.error().text());
    return r ? *r : "";
}

inline std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// The code the snapshot manager gives an error.
inline std::string codeOf(const Error& err) {
    auto* op = as<errtypes::OperationError>(err);
    return op ? op->Err.Code : "";
}

inline bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The warnings of the snapshot commands' logger while it lives.
struct Warnings : log::testing::Capture {
    Warnings() : Capture("vantrel/snapshot") {}
};

struct Progress {
    std::vector<std::pair<int64_t, std::string>> events;
    ProgressFn fn() {
        return [this](int64_t v, std::string_view d) { events.emplace_back(v, std::string(d)); };
    }
    bool rising() const {
        for (size_t i = 1; i < events.size(); ++i)
            if (events[i].first <= events[i - 1].first) return false;
        return true;
    }
};

#define SKIP_UNLESS_ROOT() \
    if (geteuid() != 0) GTEST_SKIP() << "needs root"

// A small system-like tree: directories, files of several sizes, links, a set-user-ID file,
// an owner other than root, extended attributes on a file, a directory and a link.
inline void makeTree(const std::string& root) {
    ASSERT_TRUE(makeDirs(root + "/usr/bin"));
    ASSERT_TRUE(makeDirs(root + "/etc/empty.d"));
    ASSERT_TRUE(writeFile(root + "/usr/bin/tool", "#!/bin/sh\necho hi\n", 0755));
    ASSERT_TRUE(writeFile(root + "/etc/empty", "", 0600));
    std::string big(3 * 1024 * 1024 + 17, '\0');
    std::mt19937 rng(7);
    for (auto& c : big) c = static_cast<char>('a' + rng() % 7);
    ASSERT_TRUE(writeFile(root + "/usr/bin/big", big, 0644));
    ASSERT_TRUE(writeFile(root + "/usr/bin/su", "suid", 04755));
    ASSERT_EQ(::chmod((root + "/usr/bin/su").c_str(), 04755), 0);
    ASSERT_EQ(::chown((root + "/etc/empty").c_str(), 1234, 4321), 0);
    ASSERT_EQ(::symlink("usr/bin", (root + "/bin").c_str()), 0);
    ASSERT_EQ(::symlink("/etc/outside/target", (root + "/abs").c_str()), 0);
    ASSERT_EQ(::setxattr((root + "/usr/bin/tool").c_str(), "trusted.vt", "tool\0x", 6, 0), 0);
    ASSERT_EQ(::setxattr((root + "/etc").c_str(), "trusted.dir", "d", 1, 0), 0);
    ASSERT_EQ(::lsetxattr((root + "/bin").c_str(), "trusted.link", "l", 1, 0), 0);
    struct timespec ts[2] = {{1000, 0}, {1700000000, 700'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/usr/bin/tool").c_str(), ts, 0), 0);
}

inline TreeTable sampleTrees(const std::string& base) {
    makeTree(base + "/sys");
    makeDirs(base + "/data/var/lib");
    writeFile(base + "/data/var/lib/state", "state\n");
    makeDirs(base + "/increment");
    writeFile(base + "/increment/.wh.gone", "");
    makeDirs(base + "/extra/var/log");
    writeFile(base + "/extra/var/log/keep", "log\n");
    return {{"sys", base + "/sys"}, {"data", base + "/data"}, {"increment", base + "/increment"}, {"extra", base + "/extra"}};
}

// What a tree holds, as one text per entry: type, mode, owner, size, link text or content
// digest, and the attributes (those of links only when `linkXattrs`).
inline std::string describe(const std::string& root, bool linkXattrs = true) {
    std::string out = sh("cd '" + root + "' && find . -mindepth 1 | LC_ALL=C sort");
    std::istringstream in(out);
    std::string line, desc;
    while (std::getline(in, line)) {
        std::string p = root + "/" + line.substr(2);
        struct stat st {};
        ::lstat(p.c_str(), &st);
        desc += line + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
        if (S_ISREG(st.st_mode)) {
            desc += " " + std::to_string(st.st_size) + " " + std::to_string(std::hash<std::string>{}(readFile(p)));
            desc += " t" + std::to_string(st.st_mtim.tv_sec + (st.st_mtim.tv_nsec >= 500'000'000 ? 1 : 0));
        }
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
            desc += " -> " + std::string(buf, static_cast<size_t>(n));
        }
        if (!S_ISLNK(st.st_mode) || linkXattrs) {
            char list[4096];
            ssize_t n = ::llistxattr(p.c_str(), list, sizeof list);
            for (ssize_t i = 0; i < n;) {
                std::string name(list + i);
                char val[4096];
                ssize_t v = ::lgetxattr(p.c_str(), name.c_str(), val, sizeof val);
                desc += " [" + name + "=" + hex(std::string_view(val, static_cast<size_t>(v))) + "]";
                i += static_cast<ssize_t>(name.size()) + 1;
            }
        }
        desc += "\n";
    }
    return desc;
}

// Builds a plain export file from a list of entries made by python3's tarfile: each entry
// is "kind name [arg]" with kind f (file, arg = size), d (directory), l (symbolic link,
// arg = text), h (hard link, arg = target), c (character device).
inline void hostileFile(const std::string& out, const std::vector<std::string>& entries) {
    std::string script = "import io, sys, tarfile\nt = tarfile.open(fileobj=sys.stdout.buffer, mode='w|', format=tarfile.PAX_FORMAT)\n";
    for (const auto& e : entries) script += "e = " + std::string("'") + e + "'.split(' ', 2)\n" +
                                            "i = tarfile.TarInfo(e[1])\n"
                                            "if e[0] == 'f':\n    i.size = int(e[2]); t.addfile(i, io.BytesIO(b'A' * i.size))\n"
                                            "elif e[0] == 'd':\n    i.type = tarfile.DIRTYPE; i.mode = 0o755; t.addfile(i)\n"
                                            "elif e[0] == 'l':\n    i.type = tarfile.SYMTYPE; i.linkname = e[2]; t.addfile(i)\n"
                                            "elif e[0] == 'h':\n    i.type = tarfile.LNKTYPE; i.linkname = e[2]; t.addfile(i)\n"
                                            "elif e[0] == 'c':\n    i.type = tarfile.CHRTYPE; i.devmajor = 1; i.devminor = 3; t.addfile(i)\n";
    script += "t.close()\n";
    writeFile(out + ".py", script);
    sh("/usr/bin/python3 '" + out + ".py' | zstd -q -c > '" + out + "'");
}

}  // namespace vt::snapshot::exporttest
