#include "internal/subcmd/snapshot/exportfile/exportfile.h"

#include <argon2.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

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
        ASSERT_TRUE(createZstdFileFromDirs(out, trees, {{"single/name", base + "/src/sys/usr/bin/su"}}, "", [](int64_t, std::string_view) {}).has_value());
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

TEST(ExportFile, OutputFileSafety) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("out");
        ASSERT_TRUE(makeDirs(base + "/sys/etc"));
        ASSERT_TRUE(writeFile(base + "/sys/etc/a", "a"));
        ProgressFn quiet = [](int64_t, std::string_view) {};
        // An existing link at the output name is replaced, its target untouched.
        ASSERT_TRUE(writeFile(base + "/victim", "keep"));
        ASSERT_EQ(::symlink((base + "/victim").c_str(), (base + "/out.zst").c_str()), 0);
        ::umask(0);
        ASSERT_TRUE(createZstdFileFromDirs(base + "/out.zst", {{"sys", base + "/sys"}}, {}, "", quiet).has_value());
        ::umask(022);
        EXPECT_EQ(readFile(base + "/victim"), "keep");
        struct stat st {};
        ASSERT_EQ(::lstat((base + "/out.zst").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);

        // A failing export (a socket in the tree) leaves neither the file nor a temporary.
        ASSERT_TRUE(makeDirs(base + "/bad"));
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string sock = base + "/bad/sock";
        std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(s);
        auto r = createZstdFileFromDirs(base + "/fail.zst", {{"sys", base + "/bad"}}, {}, "pw", quiet);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().text().find("failed to add directory " + base + "/bad to tar: failed to create tar header"),
                  std::string::npos)
            << r.error().text();
        EXPECT_EQ(names(base), (std::vector<std::string>{"bad", "out.zst", "sys", "victim"}));
        EXPECT_EQ(codeOf(newSnapFileCreateError(r.error(), "failed to create zstd file", "x")), "010006");
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace vt::snapshot
