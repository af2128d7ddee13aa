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

#include "internal/subcmd/snapshot/exportfile/envelope.h"
#include "internal/subcmd/snapshot/manager/errors.h"
#include "internal/subcmd/cmdutil/errors/errors.h"
#include "pkg/base/fd.h"
#include "pkg/executil/executil.h"
#include "pkg/log/log.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::snapshot {
namespace {

using nstest::makeDirs;
using nstest::readFile;
using nstest::writeFile;

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
template <size_t N>
std::string hex(const std::array<unsigned char, N>& a) {
    return hex(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}

// Runs a fixed shell pipeline of the test and returns its standard output; a failure fails
// the test with the command's error.
std::string sh(const std::string& script) {
    auto r = executil::getOutput(executil::Cmd{.path = "/bin/sh", .args = {"-c", script}});
    EXPECT_TRUE(r.has_value()) << script << ": " << (r ? "" : r.error().text());
    return r ? *r : "";
}

std::vector<std::string> names(const std::string& dir) {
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
std::string codeOf(const Error& err) {
    auto* op = as<cmdutil::OperationError>(err);
    return op ? op->Err.Code : "";
}

bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

class Warnings {
public:
    Warnings() {
        for (auto* l : log::allLoggers())
            if (l->name() == "vantrel/snapshot") logger_ = l;
        if (logger_) logger_->addBackend(std::make_unique<Sink>(this));
    }
    ~Warnings() {
        if (logger_) logger_->removeBackend("test-capture");
    }
    bool has(const std::string& part) const {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    std::vector<std::string> lines;

private:
    struct Sink : log::Backend {
        explicit Sink(Warnings* w) : w_(w) {}
        Result<void> close() override { return {}; }
        Result<void> log(log::Priority level, const std::string& text) override {
            if (level == log::Priority::Warning) w_->lines.push_back(text);
            return {};
        }
        std::string typeName() const override { return "test-capture"; }
        Warnings* w_;
    };
    log::Logger* logger_ = nullptr;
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
void makeTree(const std::string& root) {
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

TreeTable sampleTrees(const std::string& base) {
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
std::string describe(const std::string& root, bool linkXattrs = true) {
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

// --- key derivation ---

TEST(DeriveKeys, Rfc9106Argon2idVector) {
    // The library's Argon2id (version 0x13) against the RFC's test vector, which also uses a
    // secret and associated data.
    std::array<uint8_t, 32> pwd;
    pwd.fill(0x01);
    std::array<uint8_t, 16> salt;
    salt.fill(0x02);
    std::array<uint8_t, 8> secret;
    secret.fill(0x03);
    std::array<uint8_t, 12> ad;
    ad.fill(0x04);
    std::array<uint8_t, 32> out{};
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = out.size();
    ctx.pwd = pwd.data();
    ctx.pwdlen = pwd.size();
    ctx.salt = salt.data();
    ctx.saltlen = salt.size();
    ctx.secret = secret.data();
    ctx.secretlen = secret.size();
    ctx.ad = ad.data();
    ctx.adlen = ad.size();
    ctx.t_cost = 3;
    ctx.m_cost = 32;
    ctx.lanes = 4;
    ctx.threads = 4;
    ctx.version = ARGON2_VERSION_13;
    ASSERT_EQ(argon2id_ctx(&ctx), ARGON2_OK);
    EXPECT_EQ(hex(out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(DeriveKeys, MatchesArgon2ProgramAndPython) {
    if (access("/usr/bin/argon2", X_OK) != 0) GTEST_SKIP() << "argon2 program missing";
    // An ASCII salt, as the program takes it on its command line.
    std::string salt = "0123456789abcdef0123456789ABCDEF";
    auto keys = deriveKeys("hw-id-1234", salt);
    ASSERT_TRUE(keys.has_value()) << keys.error().text();
    std::string tool = sh("printf %s hw-id-1234 | /usr/bin/argon2 '" + salt + "' -id -t 1 -m 16 -p 4 -l 64 -r");
    tool.erase(std::remove(tool.begin(), tool.end(), '\n'), tool.end());
    EXPECT_EQ(hex(keys->aesKey) + hex(keys->macKey), tool);

    // Binary salt through python3-argon2.
    std::string bin;
    for (int i = 0; i < 32; ++i) bin += static_cast<char>(i * 37 + 200);
    auto k2 = deriveKeys(std::string("p\0w", 3), bin);
    ASSERT_TRUE(k2.has_value());
    std::string py = sh("/usr/bin/python3 -c \"import argon2.low_level as l; print(l.hash_secret_raw(b'p\\\\x00w', bytes.fromhex('" +
                        hex(bin) + "'), 1, 65536, 4, 64, l.Type.ID).hex())\"");
    py.erase(std::remove(py.begin(), py.end(), '\n'), py.end());
    EXPECT_EQ(hex(k2->aesKey) + hex(k2->macKey), py);
}

// --- progress ---

TEST(ProgressTracker, RisesToEndAndNeverEmitsStart) {
    Progress p;
    ProgressTracker t(1000, 40, 99, "Creating zstd file", p.fn());
    t.addAndReport(1);  // 40.059: nothing
    EXPECT_TRUE(p.events.empty());
    t.addAndReport(499);  // 69.5 -> 69
    t.addAndReport(0);
    t.addAndReport(600);  // beyond the total: at most the end
    t.reportFinal();
    ASSERT_EQ(p.events.size(), 2u);
    EXPECT_EQ(p.events[0], (std::pair<int64_t, std::string>{69, "Creating zstd file"}));
    EXPECT_EQ(p.events[1].first, 99);

    Progress none;
    ProgressTracker zero(0, 11, 39, "x", none.fn());
    zero.addAndReport(10);
    zero.reportFinal();
    EXPECT_TRUE(none.events.empty());

    Progress fin;
    ProgressTracker f(10, 11, 39, "x", fin.fn());
    f.reportFinal();
    ASSERT_EQ(fin.events.size(), 1u);
    EXPECT_EQ(fin.events[0].first, 39);
}

// --- paths ---

TEST(ResolveTarPath, LongestKeyAndNoMapping) {
    TreeTable t{{"sys", "/a"}, {"sys/usr", "/b"}, {"data/", "/c"}};
    struct Case {
        std::string name, key, rel;
        bool ok;
    } cases[] = {
        {"sys/etc/x", "sys", "etc/x", true}, {"sys/usr/lib", "sys/usr", "lib", true}, {"sys", "sys", "", true},
        {"data/var", "data", "var", true},   {"sysx/a", "", "", false},             {"../x", "", "", false},
        {"/sys/x", "", "", false},           {"extra/var", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = resolveTarPath(c.name, t);
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(r->key, c.key);
            EXPECT_EQ(r->rel, c.rel);
        } else {
            EXPECT_EQ(r.error().text(), "no target mapping for \"" + c.name + "\"");
        }
    }
}

TEST(CheckNoEscapingSymlink, LinksInsideAndOutside) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string root = nstest::makeTempDir("esc") + "/sys";
        ASSERT_TRUE(makeDirs(root + "/sub"));
        ASSERT_EQ(::symlink("sub", (root + "/in").c_str()), 0);
        ASSERT_EQ(::symlink("/tmp/out", (root + "/out").c_str()), 0);
        ASSERT_EQ(::symlink("../../../../nowhere/x", (root + "/dangling").c_str()), 0);
        ASSERT_EQ(::symlink((root + "/sub").c_str(), (root + "/absin").c_str()), 0);
        ASSERT_EQ(::symlink("loop", (root + "/loop").c_str()), 0);
        struct Case {
            std::string rel;
            std::string error;  // empty: accepted
        } cases[] = {
            {"sub/f", ""},
            {"in/f", ""},
            {"absin/f", ""},
            {"new/deeper/f", ""},
            {"out", "resolves to \"/tmp/out\""},
            {"out/f", "resolves to \"/tmp/out/f\""},
            {"dangling", "escapes extraction root"},
            {"dangling/f", "escapes extraction root"},
            {"loop/f", "too many levels of symbolic links"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.rel);
            auto r = checkNoEscapingSymlink(root, root + "/" + c.rel);
            if (c.error.empty()) {
                EXPECT_TRUE(r.has_value()) << r.error().text();
            } else {
                ASSERT_FALSE(r.has_value());
                EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
            }
        }
        EXPECT_TRUE(isWithinDir("/a/b", "/a/b/"));
        EXPECT_TRUE(isWithinDir("/a/b", "/a/b/c"));
        EXPECT_FALSE(isWithinDir("/a/b", "/a/bc"));
        EXPECT_FALSE(isWithinDir("/a/b", "/a"));
    });
    EXPECT_EQ(rc, 0);
}

TEST(DirSize, RegularFilesOnlyLinksNotFollowed) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string d = nstest::makeTempDir("size");
        ASSERT_TRUE(writeFile(d + "/a", std::string(100, 'x')));
        ASSERT_TRUE(makeDirs(d + "/s"));
        ASSERT_TRUE(writeFile(d + "/s/b", std::string(23, 'x')));
        ASSERT_EQ(::symlink("/usr/bin", (d + "/l").c_str()), 0);
        auto n = dirSize(d);
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(*n, 123u);
        auto t = calculateTotalSize({{"sys", d}, {"extra", d + "/missing"}}, {{"f", d + "/a"}});
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(*t, 223u);
    });
    EXPECT_EQ(rc, 0);
}

// --- round trips and the file format ---

TEST(ExportFile, RoundTripPlainAndEncrypted) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("rt");
        TreeTable trees = sampleTrees(base + "/src");
        for (std::string password : {"", "hardware-id-0123"}) {
            SCOPED_TRACE("password=" + password);
            std::string out = base + "/snap.zst";
            Progress wp;
            auto w = createZstdFileFromDirs(out, trees, {}, password, wp.fn());
            ASSERT_TRUE(w.has_value()) << w.error().text();
            struct stat st {};
            ASSERT_EQ(::stat(out.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            for (const auto& n : names(base)) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;  // no temporary left
            ASSERT_FALSE(wp.events.empty());
            EXPECT_TRUE(wp.rising());
            EXPECT_GT(wp.events.front().first, 40);
            EXPECT_EQ(wp.events.back(), (std::pair<int64_t, std::string>{99, "Creating zstd file"}));

            std::string bytes = readFile(out);
            if (password.empty()) {
                EXPECT_EQ(hex(bytes.substr(0, 4)), "28b52ffd");
            }

            Progress rp;
            auto x = extractZstdFileIn(out, password, base + "/sysroot", base + "/persistent", rp.fn());
            ASSERT_TRUE(x.has_value()) << x.error().text();
            ASSERT_EQ(x->dirs.size(), 4u);
            for (auto& [key, dir] : trees) {
                SCOPED_TRACE(key);
                EXPECT_EQ(describe(x->dirs.at(key), false), describe(dir, false));
            }
            EXPECT_EQ(x->dirs.at("sys").rfind(base + "/sysroot/snapshot-extract-", 0), 0u);
            EXPECT_EQ(x->dirs.at("data").rfind(base + "/persistent/snapshot-extract-", 0), 0u);
            // Whole seconds: 1700000000.7 rounds up.
            struct stat ts {};
            ::stat((x->dirs.at("sys") + "/usr/bin/tool").c_str(), &ts);
            EXPECT_EQ(ts.st_mtim.tv_sec, 1700000001);
            EXPECT_EQ(ts.st_mtim.tv_nsec, 0);
            // Links get no attributes back.
            EXPECT_LT(::lgetxattr((x->dirs.at("sys") + "/bin").c_str(), "trusted.link", nullptr, 0), 0);
            ASSERT_FALSE(rp.events.empty());
            EXPECT_TRUE(rp.rising());
            EXPECT_EQ(rp.events.back(), (std::pair<int64_t, std::string>{39, "Extracting snapshot file"}));
            ASSERT_TRUE(x->cleanup().has_value());
            EXPECT_TRUE(names(base + "/sysroot").empty());
            EXPECT_TRUE(names(base + "/persistent").empty());
            ::unlink(out.c_str());
        }
    });
    EXPECT_EQ(rc, 0);
}

TEST(ExportFile, ArchiveRecordsAsReadByPythonTarfile) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("fmt");
        TreeTable trees = sampleTrees(base + "/src");
        std::string out = base + "/snap.zst";
        ASSERT_TRUE(createZstdFileFromDirs(out, trees, {{"single/name", base + "/src/sys/usr/bin/su"}, {"single/attrs", base + "/src/sys/usr/bin/tool"}}, "", [](int64_t, std::string_view) {}).has_value());
        sh("zstd -q -d -c '" + out + "' > '" + base + "/snap.tar'");
        std::string report = sh(
            "/usr/bin/python3 - '" + base + "/snap.tar' <<'EOF'\n"
            "import sys, tarfile\n"
            "t = tarfile.open(sys.argv[1])\n"
            "for m in t.getmembers():\n"
            "    keys = sorted(k for k in m.pax_headers)\n"
            "    print(m.name, m.type.decode(), oct(m.mode), m.uid, m.gid, m.mtime, ','.join(keys))\n"
            "EOF\n");
        // No root entries, keys as prefixes, the single file under its own name.
        EXPECT_NE(report.find("single/name 0 0o4755"), std::string::npos) << report;
        // A single file keeps its own attributes too.
        EXPECT_NE(report.find("single/attrs 0 0o755 0 0 1700000001 SCHILY.xattr.trusted.vt"), std::string::npos) << report;
        EXPECT_NE(report.find("sys/usr/bin/tool 0 0o755 0 0 1700000001 SCHILY.xattr.trusted.vt"), std::string::npos) << report;
        EXPECT_NE(report.find("sys/etc 5 0o755 0 0"), std::string::npos) << report;
        EXPECT_NE(report.find("sys/etc/empty 0 0o600 1234 4321"), std::string::npos) << report;
        EXPECT_NE(report.find("sys/bin 2 0o777"), std::string::npos) << report;
        EXPECT_NE(report.find("SCHILY.xattr.trusted.link"), std::string::npos) << report;
        EXPECT_NE(report.find("extra/var/log/keep 0"), std::string::npos) << report;
        EXPECT_EQ(report.find("LIBARCHIVE"), std::string::npos) << report;
        EXPECT_EQ(report.find("atime"), std::string::npos) << report;
        EXPECT_EQ(report.find("ctime"), std::string::npos) << report;
        EXPECT_EQ(report.find("mtime"), std::string::npos) << report;
        EXPECT_EQ(report.find("\nsys "), std::string::npos) << report;
        // Entry order inside a tree: a directory before its contents, names sorted.
        EXPECT_LT(report.find("sys/usr/bin "), report.find("sys/usr/bin/big"));
        EXPECT_LT(report.find("sys/usr/bin/big"), report.find("sys/usr/bin/su"));
        // Names as stored: libarchive's writer ends a directory's name with "/".
        std::string listed = sh("tar -tf '" + base + "/snap.tar'");
        EXPECT_NE(listed.find("\nsys/etc/\nsys/etc/empty\n"), std::string::npos) << listed;
        EXPECT_EQ(listed.find("\nsys/\n"), std::string::npos) << listed;
        // The archive ends with the end-of-archive marker.
        std::string tar = readFile(base + "/snap.tar");
        ASSERT_GE(tar.size(), 1024u);
        EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
        EXPECT_EQ(tar.size() % 512, 0u);
    });
    EXPECT_EQ(rc, 0);
}

TEST(ExportFile, EmptyTablesAndMissingExtraTree) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("empty");
        std::string out = base + "/empty.zst";
        ASSERT_TRUE(createZstdFileFromDirs(out, {}, {}, "", [](int64_t, std::string_view) {}).has_value());
        sh("zstd -q -d -c '" + out + "' > '" + base + "/e.tar'");
        EXPECT_EQ(readFile(base + "/e.tar"), std::string(1024, '\0'));
        auto x = extractZstdFileIn(out, "", base + "/s", base + "/p", [](int64_t, std::string_view) {});
        ASSERT_TRUE(x.has_value()) << x.error().text();
        EXPECT_EQ(x->dirs.size(), 3u);
        EXPECT_FALSE(x->dirs.contains("extra"));
        EXPECT_FALSE(exists(x->dirs.at("sys")));  // a tree without entries stays missing

        // An export whose extra tree is missing or lacks "var" still carries "extra/var".
        ASSERT_TRUE(makeDirs(base + "/sys/etc"));
        ASSERT_TRUE(makeDirs(base + "/extra-empty"));
        for (std::string extra : {base + "/no-such-extra", base + "/extra-empty"}) {
            SCOPED_TRACE(extra);
            std::string f = base + "/x.zst";
            auto w = createZstdFileFromDirs(f, {{"sys", base + "/sys"}, {"extra", extra}}, {}, "pw",
                                            [](int64_t, std::string_view) {});
            ASSERT_TRUE(w.has_value()) << w.error().text();
            auto y = extractZstdFileIn(f, "pw", base + "/s", base + "/p", [](int64_t, std::string_view) {});
            ASSERT_TRUE(y.has_value()) << y.error().text();
            ASSERT_TRUE(y->dirs.contains("extra"));
            struct stat st {};
            ASSERT_EQ(::lstat((y->dirs.at("extra") + "/var").c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_TRUE(names(y->dirs.at("extra") + "/var").empty());
        }
    });
    EXPECT_EQ(rc, 0);
}

// Reads a FIFO to its end on a task of its own.
class FifoReader {
public:
    explicit FifoReader(std::string path, bool closeAtOnce = false)
        : t_([this, path, closeAtOnce] {
              int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
              if (fd < 0) return;
              char buf[65536];
              ssize_t n;
              while (!closeAtOnce && (n = ::read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
              ::close(fd);
          }) {}
    std::string take() {
        if (t_.joinable()) t_.join();
        return bytes;
    }
    ~FifoReader() {
        if (t_.joinable()) t_.join();
    }
    std::string bytes;

private:
    std::thread t_;
};

TEST(ExportFile, OutputPathKinds) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("out");
        ASSERT_TRUE(makeDirs(base + "/sys/etc"));
        ASSERT_TRUE(writeFile(base + "/sys/etc/a", "a"));
        TreeTable trees{{"sys", base + "/sys"}};
        ProgressFn quiet = [](int64_t, std::string_view) {};
        std::string o = base + "/o";
        ASSERT_TRUE(makeDirs(o));
        auto exportedTree = [&](const std::string& bytes) {
            writeFile(base + "/copy.zst", bytes);
            auto x = extractZstdFileIn(base + "/copy.zst", "", base + "/sysroot", base + "/persistent", quiet);
            EXPECT_TRUE(x.has_value()) << x.error().text();
            return x ? describe(x->dirs.at("sys")) : std::string();
        };
        const std::string want = describe(base + "/sys");

        // Replaced whole, mode 0600 whatever the mask: a new path, an existing regular file.
        ::umask(0);
        ASSERT_TRUE(writeFile(o + "/old.zst", "old", 0644));
        for (std::string p : {o + "/new.zst", o + "/old.zst"}) {
            SCOPED_TRACE(p);
            auto out = ExportOutput::open(p);
            ASSERT_TRUE(out.has_value()) << out.error().text();
            EXPECT_EQ(out->kind(), ExportOutput::Kind::Replace);
            ASSERT_TRUE(createZstdFileFromDirs(p, trees, {}, "", quiet).has_value());
            struct stat st {};
            ASSERT_EQ(::lstat(p.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(exportedTree(readFile(p)), want);
        }
        ::umask(022);
        EXPECT_EQ(names(o), (std::vector<std::string>{"new.zst", "old.zst"}));  // no temporary left

        // Written in place, neither the object nor its mode changed: a FIFO, a character
        // device, each named itself or through links.
        ASSERT_EQ(::mkfifo((o + "/fifo").c_str(), 0640), 0);
        ASSERT_EQ(::symlink("fifo", (o + "/to-fifo").c_str()), 0);
        ASSERT_EQ(::symlink((o + "/to-fifo").c_str(), (o + "/to-to-fifo").c_str()), 0);
        ASSERT_EQ(::mknod((o + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        ASSERT_EQ(::chmod((o + "/null").c_str(), 0620), 0);
        ASSERT_EQ(::symlink((o + "/null").c_str(), (o + "/to-null").c_str()), 0);
        for (std::string name : {"fifo", "to-fifo", "to-to-fifo"}) {
            SCOPED_TRACE(name);
            FifoReader reader(o + "/fifo");
            auto w = createZstdFileFromDirs(o + "/" + name, trees, {}, "", quiet);
            ASSERT_TRUE(w.has_value()) << w.error().text();
            EXPECT_EQ(exportedTree(reader.take()), want);
        }
        for (std::string name : {"null", "to-null"}) {
            SCOPED_TRACE(name);
            auto out = ExportOutput::open(o + "/" + name);
            ASSERT_TRUE(out.has_value()) << out.error().text();
            EXPECT_EQ(out->kind(), ExportOutput::Kind::Stream);
            ASSERT_TRUE(createZstdFileFromDirs(*out, trees, {}, "", quiet).has_value());
            EXPECT_LT(out->streamFd(), 0);  // closed once written
        }
        struct stat st {};
        ASSERT_EQ(::lstat((o + "/fifo").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        ASSERT_EQ(::lstat((o + "/null").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(st.st_rdev, makedev(1, 3));
        EXPECT_EQ(st.st_mode & 07777, 0620u);
        for (std::string link : {"to-fifo", "to-to-fifo", "to-null"}) {
            ASSERT_EQ(::lstat((o + "/" + link).c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
        }
        EXPECT_EQ(names(o), (std::vector<std::string>{"fifo", "new.zst", "null", "old.zst", "to-fifo", "to-null", "to-to-fifo"}));

        // A reader that goes away fails the export with a broken pipe; the process lives on.
        std::string noise(2 << 20, '\0');
        std::mt19937 rng(3);
        for (auto& c : noise) c = static_cast<char>(rng());
        ASSERT_TRUE(writeFile(base + "/sys/etc/noise", noise));
        {
            FifoReader gone(o + "/fifo", true);
            auto w = createZstdFileFromDirs(o + "/fifo", trees, {}, "", quiet);
            ASSERT_FALSE(w.has_value());
            EXPECT_TRUE(isErrno(w.error(), EPIPE)) << w.error().text();
        }
        ASSERT_EQ(::unlink((base + "/sys/etc/noise").c_str()), 0);

        // Refused before anything is written, and left as they are.
        ASSERT_TRUE(makeDirs(o + "/dir"));
        ASSERT_TRUE(writeFile(o + "/plain", "keep"));
        ASSERT_EQ(::symlink("dir", (o + "/to-dir").c_str()), 0);
        ASSERT_EQ(::symlink("plain", (o + "/to-plain").c_str()), 0);
        ASSERT_EQ(::symlink("nowhere", (o + "/dangling").c_str()), 0);
        ASSERT_EQ(::mknod((o + "/block").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, (o + "/sock").c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(s);
        struct Refused {
            std::string name, text;
        } refused[] = {
            {"dir", o + "/dir is a directory, not a regular file, a character device or a FIFO"},
            {"to-dir", o + "/to-dir is a symbolic link to a directory; only a character device or a FIFO is written through a link"},
            {"to-plain", o + "/to-plain is a symbolic link to a regular file; only a character device or a FIFO is written through a link"},
            {"dangling", o + "/dangling is a symbolic link that leads nowhere: stat " + o + "/dangling: no such file or directory"},
            {"block", o + "/block is a block device, not a regular file, a character device or a FIFO"},
            {"sock", o + "/sock is a socket, not a regular file, a character device or a FIFO"},
            {"plain/x", "lstat " + o + "/plain/x: not a directory"},
            {"missing/x", "stat " + o + "/missing: no such file or directory"},
        };
        const auto before = names(o);
        for (const auto& c : refused) {
            SCOPED_TRACE(c.name);
            auto w = createZstdFileFromDirs(o + "/" + c.name, trees, {}, "", quiet);
            ASSERT_FALSE(w.has_value());
            EXPECT_EQ(w.error().text(), "failed to create output file " + o + "/" + c.name + ": " + c.text);
            EXPECT_EQ(names(o), before);
        }
        EXPECT_TRUE(names(o + "/dir").empty());
        EXPECT_EQ(readFile(o + "/plain"), "keep");
        ASSERT_EQ(::lstat((o + "/to-plain").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));

        // A failing export (a socket in the tree) leaves neither the file nor a temporary.
        ASSERT_TRUE(makeDirs(base + "/bad"));
        int s2 = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr2{};
        addr2.sun_family = AF_UNIX;
        std::string sock = base + "/bad/sock";
        std::strncpy(addr2.sun_path, sock.c_str(), sizeof addr2.sun_path - 1);
        ASSERT_EQ(::bind(s2, reinterpret_cast<sockaddr*>(&addr2), sizeof addr2), 0);
        ::close(s2);
        auto r = createZstdFileFromDirs(base + "/fail.zst", {{"sys", base + "/bad"}}, {}, "pw", quiet);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().text().find("failed to add directory " + base + "/bad to tar: failed to create tar header"),
                  std::string::npos)
            << r.error().text();
        EXPECT_FALSE(exists(base + "/fail.zst"));
        for (const auto& n : names(base)) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
        EXPECT_EQ(codeOf(newSnapFileCreateError(r.error(), "failed to create zstd file", "x")), "010006");
    });
    EXPECT_EQ(rc, 0);
}

void hostileFile(const std::string& out, const std::vector<std::string>& entries);

// What a tree holds, byte for byte, names included: one record per entry (relative name,
// type and mode, owner, content or link text), sorted by name. No line-based tool sees the
// names, so a name with a line feed is described as it is.
std::vector<std::string> describeBytes(const std::string& root, const std::string& rel = "") {
    std::vector<std::string> out;
    std::string dir = rel.empty() ? root : root + "/" + rel;
    for (const auto& n : names(dir)) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        std::string p = root + "/" + r;
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << hex(p);
        std::string d = r + '\0' + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                        std::to_string(st.st_gid) + '\0';
        if (S_ISREG(st.st_mode)) d += readFile(p);
        if (S_ISLNK(st.st_mode)) {
            std::string buf(8192, '\0');
            ssize_t len = ::readlink(p.c_str(), buf.data(), buf.size());
            d += buf.substr(0, len > 0 ? static_cast<size_t>(len) : 0);
        }
        out.push_back(d);
        if (S_ISDIR(st.st_mode)) {
            auto sub = describeBytes(root, r);
            out.insert(out.end(), sub.begin(), sub.end());
        }
    }
    return out;
}

TEST(ExportFile, NamesAndLinkTextsComeBackAsTheirBytes) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("bytes");
        const std::string longName(255, 'n');
        const std::string longText = "/opt/" + std::string(3995, 't');  // 4,000 bytes
        struct Case {
            std::string name;
            std::string path;  // below the tree; its parents are made as directories
            std::string link;  // a symbolic link with this text, else a file
        } cases[] = {
            {"UTF-8 file name", "usr/share/\xc3\xa9.txt", ""},
            {"UTF-8 directory and file", "usr/share/d\xc3\xa9j\xc3\xa0/\xe2\x82\xac", ""},
            {"Latin-1 bytes", "usr/share/caf\xe9.txt", ""},
            {"bytes that are no text", "etc/\xff\xfe\x80\x01", ""},
            {"line feed", "etc/two\nlines", ""},
            {"255-byte component", "opt/" + longName, ""},
            {"255-byte component with a non-ASCII byte", "opt/\xe9" + longName.substr(1), ""},
            {"link to a UTF-8 path", "usr/lib/to-opt", "/opt/\xc3\xa9"},
            {"link to Latin-1 bytes", "usr/lib/latin", "../share/caf\xe9.txt"},
            {"4,000-byte link text", "usr/lib/long", longText},
            {"non-ASCII link to a non-ASCII text", "usr/lib/\xc3\xa9-link", "\xe9\n\xc3\xa9"},
        };
        for (const std::string& tree : {"sys", "increment"}) {
            std::string root = base + "/src/" + tree;
            for (const auto& c : cases) {
                SCOPED_TRACE(c.name);
                std::string p = root + "/" + c.path;
                ASSERT_TRUE(makeDirs(p.substr(0, p.rfind('/'))));
                if (c.link.empty()) {
                    ASSERT_TRUE(writeFile(p, "content of " + c.path));
                } else {
                    ASSERT_EQ(::symlink(c.link.c_str(), p.c_str()), 0) << hex(p);
                }
            }
        }
        TreeTable trees{{"sys", base + "/src/sys"}, {"increment", base + "/src/increment"}};
        ProgressFn quiet = [](int64_t, std::string_view) {};
        for (std::string password : {"", "hw-1"}) {
            SCOPED_TRACE("password=" + password);
            std::string out = base + "/names.zst";
            auto w = createZstdFileFromDirs(out, trees, {}, password, quiet);
            ASSERT_TRUE(w.has_value()) << w.error().text();
            auto x = extractZstdFileIn(out, password, base + "/sysroot", base + "/persistent", quiet);
            ASSERT_TRUE(x.has_value()) << x.error().text();
            for (const auto& [key, dir] : trees) {
                SCOPED_TRACE(key);
                auto want = describeBytes(dir);
                auto got = describeBytes(x->dirs.at(key));
                EXPECT_EQ(got, want);
                for (const auto& c : cases) {
                    SCOPED_TRACE(c.name);
                    EXPECT_TRUE(exists(x->dirs.at(key) + "/" + c.path)) << hex(c.path);
                }
            }
            ASSERT_TRUE(x->cleanup().has_value());
        }

        // Other writers store such names as UTF-8 records, without a binary charset: those
        // come back as their UTF-8 bytes.
        hostileFile(base + "/foreign", {"d sys/\xc3\xa9", "f sys/\xc3\xa9/\xe2\x82\xac 3", "l sys/l /opt/\xc3\xa9"});
        EXPECT_EQ(sh("zstd -q -d -c '" + base + "/foreign' | grep -a -c -e hdrcharset -e xxx-no-such || true"), "0\n");
        auto x = extractZstdFileIn(base + "/foreign", "", base + "/sysroot", base + "/persistent", quiet);
        ASSERT_TRUE(x.has_value()) << x.error().text();
        EXPECT_EQ(readFile(x->dirs.at("sys") + "/\xc3\xa9/\xe2\x82\xac"), "AAA");
        char buf[64];
        ssize_t n = ::readlink((x->dirs.at("sys") + "/l").c_str(), buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "/opt/\xc3\xa9");
    });
    EXPECT_EQ(rc, 0);
}

// --- the envelope against OpenSSL's command line ---

TEST(Envelope, OurFileDecryptsWithOpensslAndTheirsReadsHere) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("env");
        TreeTable trees = sampleTrees(base + "/src");
        std::string out = base + "/snap.enc";
        const std::string pw = "0123-hardware-id";
        ASSERT_TRUE(createZstdFileFromDirs(out, trees, {}, pw, [](int64_t, std::string_view) {}).has_value());
        std::string file = readFile(out);
        ASSERT_GT(file.size(), kEnvelopeOverhead);
        auto keys = deriveKeys(pw, std::string_view(file).substr(0, kSaltSize));
        ASSERT_TRUE(keys.has_value());
        std::string iv = hex(std::string_view(file).substr(kSaltSize, kIvSize));
        sh("head -c " + std::to_string(file.size() - kTagSize) + " '" + out + "' > '" + base + "/signed'");
        sh("tail -c +49 '" + base + "/signed' > '" + base + "/ct'");
        std::string tag = sh("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex(keys->macKey) + " -r '" + base +
                             "/signed' | cut -d' ' -f1");
        tag.erase(std::remove(tag.begin(), tag.end(), '\n'), tag.end());
        EXPECT_EQ(tag, hex(std::string_view(file).substr(file.size() - kTagSize)));
        ASSERT_TRUE(makeDirs(base + "/x"));
        sh("openssl enc -d -aes-256-ctr -K " + hex(keys->aesKey) + " -iv " + iv + " -in '" + base + "/ct' | zstd -q -d | tar -x --xattrs --xattrs-include='*' -C '" +
           base + "/x'");
        for (auto& [key, dir] : trees) {
            SCOPED_TRACE(key);
            EXPECT_EQ(describe(base + "/x/" + key, false), describe(dir, false));
        }

        // The other way: GNU tar, zstd and openssl make the file, with a counter block whose low
        // 64 bits carry into the high ones after the first block.
        std::string salt(kSaltSize, '\x5a');
        auto k2 = deriveKeys(pw, salt);
        ASSERT_TRUE(k2.has_value());
        std::string iv2 = "0000000000000001ffffffffffffffff";
        writeFile(base + "/salt", salt);
        sh("printf '" + iv2 + "' | xxd -r -p > '" + base + "/iv' 2>/dev/null || /usr/bin/python3 -c \"import sys; sys.stdout.buffer.write(bytes.fromhex('" + iv2 + "'))\" > '" + base + "/iv'");
        sh("cd '" + base + "/src' && tar -c --format=pax --xattrs --xattrs-include='*' sys data | zstd -q -T0 | openssl enc -aes-256-ctr -K " +
           hex(k2->aesKey) + " -iv " + iv2 + " > '" + base + "/ct2'");
        sh("cat '" + base + "/salt' '" + base + "/iv' '" + base + "/ct2' > '" + base + "/signed2'");
        sh("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex(k2->macKey) + " -binary '" + base + "/signed2' > '" + base + "/tag2'");
        sh("cat '" + base + "/signed2' '" + base + "/tag2' > '" + base + "/theirs.enc'");
        auto x = extractZstdFileIn(base + "/theirs.enc", pw, base + "/s", base + "/p", [](int64_t, std::string_view) {});
        ASSERT_TRUE(x.has_value()) << x.error().text();
        EXPECT_EQ(describe(x->dirs.at("sys"), false), describe(trees.at("sys"), false));
        EXPECT_EQ(describe(x->dirs.at("data"), false), describe(trees.at("data"), false));
        EXPECT_FALSE(x->dirs.contains("extra"));
    });
    EXPECT_EQ(rc, 0);
}

TEST(Envelope, VerdictIsRemembered) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("verdict");
        std::string f = base + "/f";
        ASSERT_TRUE(writeFile(f, std::string(100, 'c') + std::string(kTagSize, 't')));
        UniqueFd fd = *openFd(f, O_RDONLY);
        std::array<unsigned char, 32> key{};
        std::array<unsigned char, 16> iv{};
        std::array<unsigned char, kTagSize> wrong{};
        HmacReader r(fd.get(), f, 0, 100, nullptr);
        r.setCrypto(*newHmac(key), *newCtrCipher(key, iv.data()), wrong);
        auto first = r.verify();  // reads the unread ciphertext itself
        ASSERT_FALSE(first.has_value());
        EXPECT_EQ(first.error().text().rfind("HMAC mismatch: computed ", 0), 0u) << first.error().text();
        EXPECT_NE(first.error().text().find(", expected 0000000000000000"), std::string::npos);
        auto second = r.verify();
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().text(), first.error().text());
    });
    EXPECT_EQ(rc, 0);
}

// --- damaged and foreign files ---

TEST(ExtractZstdFile, RejectionTable) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("reject");
        TreeTable trees = sampleTrees(base + "/src");
        const std::string pw = "hw-1";
        ProgressFn quiet = [](int64_t, std::string_view) {};
        ASSERT_TRUE(createZstdFileFromDirs(base + "/enc", trees, {}, pw, quiet).has_value());
        ASSERT_TRUE(createZstdFileFromDirs(base + "/plain", trees, {}, "", quiet).has_value());
        std::string enc = readFile(base + "/enc");
        std::string plain = readFile(base + "/plain");
        auto flip = [](std::string s, size_t at) {
            s[at] = static_cast<char>(s[at] ^ 0x40);
            return s;
        };
        // A complete stream of an archive without its end marker.
        sh("mkdir -p '" + base + "/t/sys' && echo x > '" + base + "/t/sys/f' && cd '" + base + "/t' && tar -c sys > ../full.tar");
        std::string tar = readFile(base + "/full.tar");
        size_t cut = 1536;  // the directory, the file's header and its data block
        writeFile(base + "/nomarker.tar", tar.substr(0, cut));
        sh("zstd -q -c '" + base + "/nomarker.tar' > '" + base + "/nomarker'");
        std::string nomarker = readFile(base + "/nomarker");

        struct Case {
            std::string name, content, password, text;  // text: a part of the error, when fixed
        } cases[] = {
            {"79 bytes", enc.substr(0, 79), pw, "encrypted file too small (79 bytes)"},
            {"flipped tag", flip(enc, enc.size() - 1), pw, "HMAC verification failed (file may be tampered): HMAC mismatch: computed "},
            {"flipped ciphertext", flip(enc, enc.size() / 2), pw, ""},
            {"flipped IV", flip(enc, 40), pw, ""},
            {"flipped salt", flip(enc, 3), pw, ""},
            {"last byte dropped", enc.substr(0, enc.size() - 1), pw, ""},
            {"byte appended", enc + "x", pw, ""},
            {"wrong password", enc, "hw-2", ""},
            {"plain read with password", plain, pw, ""},
            {"encrypted read without password", enc, "", "zstd: "},
            {"plain cut short", plain.substr(0, plain.size() / 2), "", "zstd: "},
            {"plain last byte dropped", plain.substr(0, plain.size() - 1), "", "zstd: "},
            {"plain byte appended", plain + "x", "", "zstd: "},
            {"empty plain file", "", "", "zstd: empty stream"},
            {"no end marker", nomarker, "", "no end-of-archive marker"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            writeFile(base + "/case", c.content);
            auto x = extractZstdFileIn(base + "/case", c.password, base + "/sysroot", base + "/persistent", quiet);
            ASSERT_FALSE(x.has_value());
            if (!c.text.empty()) {
                EXPECT_NE(x.error().text().find(c.text), std::string::npos) << x.error().text();
            }
            EXPECT_EQ(codeOf(newSnapFileExtractError(x.error(), base + "/case")), "010008") << x.error().text();
            // Nothing extracted stays behind.
            EXPECT_TRUE(names(base + "/sysroot").empty());
            EXPECT_TRUE(names(base + "/persistent").empty());
        }
        // The exact text of the short file.
        writeFile(base + "/case", enc.substr(0, 79));
        auto x = extractZstdFileIn(base + "/case", pw, base + "/sysroot", base + "/persistent", quiet);
        ASSERT_FALSE(x.has_value());
        EXPECT_EQ(x.error().text(), "encrypted file too small (79 bytes)");
    });
    EXPECT_EQ(rc, 0);
}

// Builds a plain export file from a list of entries made by python3's tarfile: each entry
// is "kind name [arg]" with kind f (file, arg = size), d (directory), l (symbolic link,
// arg = text), h (hard link, arg = target), c (character device).
void hostileFile(const std::string& out, const std::vector<std::string>& entries) {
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

TEST(ExtractZstdFile, HostileArchives) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("hostile");
        ASSERT_TRUE(makeDirs("/tmp/out"));
        ProgressFn quiet = [](int64_t, std::string_view) {};
        struct Case {
            std::string name;
            std::vector<std::string> entries;
            std::string error;    // empty: the extraction succeeds
            std::string warning;  // a warning it logs
        } cases[] = {
            {"dot-dot name", {"f sys/ok 1", "f sys/../../x 5"}, "", "resolve path for \"sys/../../x\": no target mapping for \"../x\", skipping"},
            {"absolute name", {"f /tmp/out/abs 5", "f sys/ok 1"}, "", "resolve path for \"/tmp/out/abs\""},
            {"link out then through it", {"l sys/l /tmp/out", "f sys/l/f 5"}, "unsafe entry \"sys/l/f\": path ", ""},
            {"file onto a link out", {"l sys/l /tmp/out/new", "f sys/l 5"}, "unsafe entry \"sys/l\"", ""},
            {"dangling link then through it", {"l sys/d /tmp/nowhere/x", "f sys/d/f 5"}, "unsafe entry \"sys/d/f\"", ""},
            {"relative link out", {"d sys/a", "l sys/a/up ../../../../../../../tmp/out", "f sys/a/up/f 5"}, "unsafe entry \"sys/a/up/f\"", ""},
            {"link to another tree", {"d data/x", "l sys/cross ../../data/x", "f sys/cross/f 1"}, "unsafe entry \"sys/cross/f\"", ""},
            {"link inside, then through it", {"d sys/sub", "l sys/in sub", "f sys/in/f 5"}, "unsafe entry \"sys/in/f\": path \"sys/in/f\" runs through the symbolic link \"sys/in\"", ""},
            {"device entry", {"c sys/dev", "f sys/ok 1"}, "", "skipping unsupported type 51: sys/dev"},
            {"hard link out of the trees", {"f sys/ok 1", "h sys/h ../etc/passwd"}, "", "resolve hardlink target \"../etc/passwd\""},
            {"link text absolute, kept", {"l sys/abs /etc/passwd", "f sys/ok 1"}, "", ""},
            {"tree made a link", {"l sys /"}, "unsafe entry \"sys\": the tree \"sys\" must be a directory", ""},
            {"tree made a file", {"f data 3"}, "unsafe entry \"data\": the tree \"data\" must be a directory", ""},
            {"tree made a hard link", {"f sys/ok 1", "h increment sys/ok"}, "unsafe entry \"increment\"", ""},
            {"tree made a device", {"c extra/"}, "unsafe entry \"extra/\"", ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Warnings warnings;
            hostileFile(base + "/h", c.entries);
            auto x = extractZstdFileIn(base + "/h", "", base + "/sysroot", base + "/persistent", quiet);
            EXPECT_EQ(x.has_value(), c.error.empty()) << (x ? "" : x.error().text());
            if (!c.error.empty() && !x) {
                EXPECT_NE(x.error().text().find(c.error), std::string::npos) << x.error().text();
                EXPECT_EQ(codeOf(newSnapFileExtractError(x.error(), "h")), "010008");
            }
            if (!c.warning.empty()) {
                EXPECT_TRUE(warnings.has(c.warning)) << ::testing::PrintToString(warnings.lines);
            }
            if (x) {
                EXPECT_EQ(readFile(x->dirs.at("sys") + "/ok"), "A");
                if (c.name == "link text absolute, kept") {
                    char buf[64];
                    ssize_t n = ::readlink((x->dirs.at("sys") + "/abs").c_str(), buf, sizeof buf);
                    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "/etc/passwd");
                }
                EXPECT_FALSE(exists(x->dirs.at("sys") + "/dev"));
            }
            x = Result<ExtractedSnapshot>(Unexpected(Error("done")));
            // Nothing anywhere outside the extraction, nothing left of it.
            EXPECT_TRUE(names("/tmp/out").empty());
            EXPECT_FALSE(exists("/tmp/nowhere"));
            EXPECT_FALSE(exists(base + "/x"));
            EXPECT_FALSE(exists("/x"));
            EXPECT_TRUE(names(base + "/sysroot").empty());
            EXPECT_TRUE(names(base + "/persistent").empty());
        }
    });
    EXPECT_EQ(rc, 0);
}

TEST(ExtractZstdFile, HardLinkInsideTheTree) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("hard");
        hostileFile(base + "/h", {"f sys/a 3", "h sys/b sys/a"});
        auto x = extractZstdFileIn(base + "/h", "", base + "/s", base + "/p", [](int64_t, std::string_view) {});
        ASSERT_TRUE(x.has_value()) << x.error().text();
        struct stat a {}, b {};
        ASSERT_EQ(::stat((x->dirs.at("sys") + "/a").c_str(), &a), 0);
        ASSERT_EQ(::stat((x->dirs.at("sys") + "/b").c_str(), &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino);
    });
    EXPECT_EQ(rc, 0);
}

// --- a stage failing while the others run ---

// The tasks of the process, for "no task left behind".
size_t taskCount() { return names("/proc/self/task").size(); }

// A tree of incompressible files, large enough that many pieces are in flight at once.
TreeTable bulkTree(const std::string& root, size_t files, size_t fileSize) {
    makeDirs(root + "/sys/d");
    std::mt19937_64 rng(11);
    for (size_t i = 0; i < files; ++i) {
        std::string data(fileSize + i * 4099, '\0');
        for (size_t j = 0; j + 8 <= data.size(); j += 8) {
            uint64_t v = rng();
            std::memcpy(data.data() + j, &v, 8);
        }
        writeFile(root + "/sys/d/f" + std::to_string(i), data);
    }
    // Many small files between the large ones: gathered with the headers.
    for (size_t i = 0; i < 300; ++i) writeFile(root + "/sys/s" + std::to_string(i), std::string(i * 37, 'x'));
    return {{"sys", root + "/sys"}};
}

TEST(ExportFile, DiskFullWhileWritingEndsCleanly) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("wfull");
        TreeTable trees = bulkTree(base + "/src", 12, 1 << 20);
        ASSERT_TRUE(nstest::mountTmpfs(base + "/small", "size=4m,mode=0755"));
        ProgressFn quiet = [](int64_t, std::string_view) {};
        const size_t tasks = taskCount();
        for (std::string password : {"", "hw-full"}) {
            SCOPED_TRACE("password=" + password);
            auto w = createZstdFileFromDirs(base + "/small/snap.zst", trees, {}, password, quiet);
            ASSERT_FALSE(w.has_value());
            EXPECT_TRUE(isErrno(w.error(), ENOSPC)) << w.error().text();
            // Nothing half-written under either name, every task ended.
            EXPECT_TRUE(names(base + "/small").empty()) << ::testing::PrintToString(names(base + "/small"));
            EXPECT_EQ(taskCount(), tasks);
        }
        // The same export where there is room.
        auto w = createZstdFileFromDirs(base + "/snap.zst", trees, {}, "hw-full", quiet);
        ASSERT_TRUE(w.has_value()) << w.error().text();
        auto x = extractZstdFileIn(base + "/snap.zst", "hw-full", base + "/sysroot", base + "/persistent", quiet);
        ASSERT_TRUE(x.has_value()) << x.error().text();
        EXPECT_EQ(describe(x->dirs.at("sys")), describe(trees.at("sys")));
    });
    EXPECT_EQ(rc, 0);
}

TEST(ExtractZstdFile, DamageInTheMiddleEndsCleanly) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("rbad");
        TreeTable trees = bulkTree(base + "/src", 12, 1 << 20);
        ProgressFn quiet = [](int64_t, std::string_view) {};
        ASSERT_TRUE(createZstdFileFromDirs(base + "/enc", trees, {}, "hw-3", quiet).has_value());
        ASSERT_TRUE(createZstdFileFromDirs(base + "/plain", trees, {}, "", quiet).has_value());
        std::string enc = readFile(base + "/enc");
        std::string plain = readFile(base + "/plain");
        // The pieces compressed side by side are frames in a row: a standard decoder reads them.
        EXPECT_EQ(sh("zstd -q -d -c '" + base + "/plain' | tar -t | wc -l"), "313\n");
        auto flipped = [](std::string s, size_t at, size_t n = 64) {
            for (size_t i = 0; i < n; ++i) s[at + i] = static_cast<char>(s[at + i] ^ 0x5a);
            return s;
        };
        struct Case {
            std::string name, content, password, text;
        } cases[] = {
            {"plain frame damaged in the middle", flipped(plain, plain.size() / 2), "", "zstd: "},
            {"ciphertext damaged in the middle", flipped(enc, enc.size() / 2), "hw-3", ""},
            {"tag wrong", flipped(enc, enc.size() - kTagSize, kTagSize), "hw-3", "HMAC verification failed (file may be tampered): HMAC mismatch"},
            {"cut in the middle", enc.substr(0, enc.size() / 2), "hw-3", ""},
        };
        const size_t tasks = taskCount();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            writeFile(base + "/case", c.content);
            auto x = extractZstdFileIn(base + "/case", c.password, base + "/sysroot", base + "/persistent", quiet);
            ASSERT_FALSE(x.has_value());
            if (!c.text.empty()) {
                EXPECT_NE(x.error().text().find(c.text), std::string::npos) << x.error().text();
            }
            EXPECT_EQ(codeOf(newSnapFileExtractError(x.error(), base + "/case")), "010008") << x.error().text();
            EXPECT_TRUE(names(base + "/sysroot").empty());
            EXPECT_TRUE(names(base + "/persistent").empty());
            EXPECT_EQ(taskCount(), tasks);
        }
        auto x = extractZstdFileIn(base + "/enc", "hw-3", base + "/sysroot", base + "/persistent", quiet);
        ASSERT_TRUE(x.has_value()) << x.error().text();
        EXPECT_EQ(describe(x->dirs.at("sys")), describe(trees.at("sys")));
    });
    EXPECT_EQ(rc, 0);
}

TEST(ExtractZstdFile, MemberLargerThanTheSpaceLeft) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("full");
        ASSERT_TRUE(nstest::mountTmpfs(base + "/small", "size=1m,mode=0755"));
        hostileFile(base + "/big", {"f sys/big 4194304"});
        auto x = extractZstdFileIn(base + "/big", "", base + "/small/sysroot", base + "/small/persistent",
                                   [](int64_t, std::string_view) {});
        ASSERT_FALSE(x.has_value());
        EXPECT_TRUE(isErrno(x.error(), ENOSPC)) << x.error().text();
        EXPECT_EQ(codeOf(newSnapFileExtractError(x.error(), "big")), "010009");
        EXPECT_TRUE(names(base + "/small/sysroot").empty());
        EXPECT_TRUE(names(base + "/small/persistent").empty());
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace vt::snapshot
