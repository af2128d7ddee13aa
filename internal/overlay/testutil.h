// Helpers of the merger's tests: small trees described as tables, a snapshot of what a mounted
// overlay shows, and a capture of the merger's warnings. Namespace children, the throwaway root
// and tmpfs mounts come from the shared test support (pkg/mount/nstest).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/base.h"
#include "pkg/log/capture_testing.h"
#include "pkg/log/log.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::overlay::testing {

// Runs `body` in a namespace child inside a throwaway root (pkg/mount/nstest) with a fresh
// tmpfs at `root`; the child's failed expectations fail the calling test.
inline void inNamespace(const std::function<void(const std::string& root)>& body) {
    nstest::runInPrivateNamespace([&] {
        // Modes of created nodes are compared: the same umask wherever the tests run.
        ::umask(022);
        const std::string root = "/tmp/overlay-test";
        ASSERT_TRUE(nstest::mountTmpfs(root));
        body(root);
    });
}

// A fresh tmpfs on dir (made when missing); a failure ends the namespace child.
inline void mountTmpfs(const std::string& dir, const std::string& opts = "mode=0755") {
    ASSERT_TRUE(nstest::mountTmpfs(dir, opts));
}

inline void mkdirs(const std::string& p) { ASSERT_TRUE(nstest::makeDirs(p)) << p; }

inline void writeText(const std::string& p, const std::string& content, mode_t mode = 0644) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << p << ": " << strerror(errno);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    ::chmod(p.c_str(), mode);
}

inline std::string readText(const std::string& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<" + std::string(strerror(errno)) + ">";
    auto r = readAllFd(fd);
    ::close(fd);
    return r ? *r : "<read error>";
}

// Bound from inside its directory, so that long paths work too.
inline void makeSocket(const std::string& p) {
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = path::base(p);
    ASSERT_LT(name.size(), sizeof addr.sun_path) << p;
    std::memcpy(addr.sun_path, name.data(), name.size());
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(path::dir(p).c_str()), 0);
    int rc = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_EQ(rc, 0) << p << ": " << strerror(err);
    ::close(s);
}

// One entry of a tree description.
struct Node {
    enum Kind { Dir, File, Link, Whiteout, Chr, Blk, Fifo, Sock } kind;
    std::string path{};
    std::string data{};  // content of a file, target of a link
    mode_t mode = 0;   // 0: 0755 for directories, 0644 otherwise
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<std::pair<std::string, std::string>> xattrs{};
    bool opaque = false;
    dev_t rdev = 0;
};

inline Node dir(std::string p, mode_t mode = 0) { return {Node::Dir, std::move(p), "", mode}; }
inline Node opaqueDir(std::string p) {
    Node n{Node::Dir, std::move(p)};
    n.opaque = true;
    return n;
}
inline Node file(std::string p, std::string data, mode_t mode = 0) { return {Node::File, std::move(p), std::move(data), mode}; }
inline Node link(std::string p, std::string target) { return {Node::Link, std::move(p), std::move(target)}; }
inline Node whiteout(std::string p) { return {Node::Whiteout, std::move(p)}; }
inline Node chr(std::string p, unsigned maj, unsigned min) {
    Node n{Node::Chr, std::move(p)};
    n.rdev = makedev(maj, min);
    return n;
}
inline Node blk(std::string p, unsigned maj, unsigned min) {
    Node n{Node::Blk, std::move(p)};
    n.rdev = makedev(maj, min);
    return n;
}
inline Node fifo(std::string p) { return {Node::Fifo, std::move(p)}; }
inline Node sock(std::string p) { return {Node::Sock, std::move(p)}; }
inline Node owned(Node n, uid_t uid, gid_t gid) {
    n.uid = uid;
    n.gid = gid;
    return n;
}
inline Node withXattr(Node n, std::string name, std::string value) {
    n.xattrs.emplace_back(std::move(name), std::move(value));
    return n;
}

// tmpfs takes user.* attributes only on recent kernels; where it refuses them, the trees are
// built without them and everything else is still compared.
inline bool userXattrsSupported(const std::string& dir) {
    static int supported = -1;
    if (supported < 0) {
        std::string probe = dir + "/.user-xattr-probe";
        int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        supported = fd >= 0 && ::fsetxattr(fd, "user.probe", "1", 1, 0) == 0;
        if (fd >= 0) ::close(fd);
        ::unlink(probe.c_str());
    }
    return supported == 1;
}

inline void build(const std::string& root, const std::vector<Node>& nodes) {
    mkdirs(root);
    for (const auto& n : nodes) {
        std::string p = root + "/" + n.path;
        mkdirs(path::dir(p));
        int rc = 0;
        switch (n.kind) {
            case Node::Dir: rc = ::mkdir(p.c_str(), 0755); if (rc != 0 && errno == EEXIST) rc = 0; break;
            case Node::File: writeText(p, n.data, n.mode ? n.mode : 0644); break;
            case Node::Link: rc = ::symlink(n.data.c_str(), p.c_str()); break;
            case Node::Whiteout: rc = ::mknod(p.c_str(), S_IFCHR | 0644, 0); break;
            case Node::Chr: rc = ::mknod(p.c_str(), S_IFCHR | 0644, n.rdev); break;
            case Node::Blk: rc = ::mknod(p.c_str(), S_IFBLK | 0644, n.rdev); break;
            case Node::Fifo: rc = ::mkfifo(p.c_str(), 0644); break;
            case Node::Sock: makeSocket(p); break;
        }
        ASSERT_EQ(rc, 0) << p << ": " << strerror(errno);
        if (n.kind != Node::Link) {
            mode_t mode = n.mode ? n.mode : (n.kind == Node::Dir ? 0755 : 0644);
            ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
        }
        ASSERT_EQ(::lchown(p.c_str(), n.uid, n.gid), 0) << p;
        for (const auto& [k, v] : n.xattrs) {
            if (k.starts_with("user.") && !userXattrsSupported(root)) continue;
            ASSERT_EQ(::lsetxattr(p.c_str(), k.c_str(), v.data(), v.size(), 0), 0) << p << " " << k << ": " << strerror(errno);
        }
        if (n.opaque) {
            ASSERT_EQ(::lsetxattr(p.c_str(), "trusted.overlay.opaque", "y", 1, 0), 0) << p;
        }
    }
}

// Everything an observer sees below `root`: one line per entry.
inline std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    std::function<void(const std::string&)> visit = [&](const std::string& rel) {
        std::string p = rel.empty() ? root : root + "/" + rel;
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) {
            out[rel] = "lstat error " + std::string(strerror(errno));
            return;
        }
        std::string d = sprintf("mode=%o uid=%d gid=%d", st.st_mode, st.st_uid, st.st_gid);
        if (S_ISREG(st.st_mode)) d += " content=" + quote(readText(p));
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
            d += " target=" + quote(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
        }
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            d += sprintf(" rdev=%d:%d", major(st.st_rdev), minor(st.st_rdev));
        char names[4096];
        ssize_t len = ::llistxattr(p.c_str(), names, sizeof names);
        std::vector<std::string> xs;
        for (ssize_t i = 0; i < len;) {
            std::string name(names + i);
            i += static_cast<ssize_t>(name.size()) + 1;
            char v[1024];
            ssize_t vl = ::lgetxattr(p.c_str(), name.c_str(), v, sizeof v);
            xs.push_back(name + "=" + std::string(v, vl > 0 ? static_cast<size_t>(vl) : 0));
        }
        std::sort(xs.begin(), xs.end());
        for (const auto& x : xs) d += " " + x;
        out[rel.empty() ? "." : rel] = d;
        if (S_ISDIR(st.st_mode)) {
            std::vector<std::string> names2;
            if (DIR* dd = ::opendir(p.c_str())) {
                while (dirent* e = ::readdir(dd)) {
                    std::string n = e->d_name;
                    if (n != "." && n != "..") names2.push_back(n);
                }
                ::closedir(dd);
            }
            std::sort(names2.begin(), names2.end());
            for (const auto& n : names2) visit(rel.empty() ? n : rel + "/" + n);
        }
    };
    visit("");
    return out;
}

// A read-only overlay of the given layers, topmost first.
inline void mountOverlay(const std::string& target, const std::vector<std::string>& layers) {
    std::string lower;
    for (const auto& l : layers) lower += (lower.empty() ? "" : ":") + l;
    ::mkdir(target.c_str(), 0755);
    std::string opts = "lowerdir=" + lower;
    ASSERT_EQ(::mount("overlay", target.c_str(), "overlay", MS_RDONLY, opts.c_str()), 0)
        << opts << ": " << strerror(errno);
}

// Collects the warnings of a logger while it lives.
using LogCapture = log::testing::Capture;

}  // namespace vt::overlay::testing
