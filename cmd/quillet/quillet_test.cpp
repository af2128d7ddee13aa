// Unit tests of quillet's parts that need no privileges: names, the unit-file reader, drop-in
// text and generation in temporary directories, the registry, and the wrapper's tests on
// fixture files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "cmd/quillet/dropin.h"
#include "cmd/quillet/registry.h"
#include "cmd/quillet/service_name.h"
#include "cmd/quillet/sysutil.h"
#include "cmd/quillet/unit_file.h"
#include "cmd/quillet/wrap.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::quillet {
namespace {

namespace fs = std::filesystem;

// A fresh directory of the test's own, removed when it goes.
struct TempDir : nstest::TempDir {
    TempDir() : nstest::TempDir("quillet-test") {}
};

void writeFile(const std::string& p, const std::string& text) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream f(p, std::ios::binary);
    f << text;
}

std::string readFile(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// ---- service names ----

TEST(ServiceName, NormalisesAndValidates) {
    struct Case {
        std::string typed;
        std::string normalised;
        bool valid;
    };
    const Case cases[] = {
        {"foo", "foo.service", true},
        {"foo.service", "foo.service", true},
        {"user@example.com", "user@example.com.service", true},
        {"foo_bar-1.2.service", "foo_bar-1.2.service", true},
        {"Foo.service", "Foo.service", true},
        {".service", ".service", true},
        {"foo..service", "foo..service", false},
        {"a/b", "a/b.service", false},
        {"-x", "-x.service", false},
        {"a b", "a b.service", false},
        {"caf\xc3\xa9", "caf\xc3\xa9.service", false},
        {"", "", false},
        {"x.service\n", "x.service\n.service", false},
        // At most 255 bytes, the unit-name limit.
        {std::string(247, 'a'), std::string(247, 'a') + ".service", true},
        {std::string(248, 'a'), std::string(248, 'a') + ".service", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(normalizeServiceName(c.typed), c.normalised);
        EXPECT_EQ(validServiceName(normalizeServiceName(c.typed)), c.valid);
    }
}

// ---- line scanner and trimming ----

TEST(LineScanner, SplitsLinesDropsCarriageReturnsAndStopsOnLongLines) {
    TempDir tmp;
    writeFile(tmp / "f", "a\r\nb\n\nlast");
    int fd = ::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC);
    LineScanner sc(fd, "f");
    std::vector<std::string> lines;
    std::string line;
    while (sc.next(line)) lines.push_back(line);
    ::close(fd);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "last"}));
    EXPECT_TRUE(sc.error().empty());

    // A line that, with its line feed, fills the largest buffer still fits; one byte more does not.
    writeFile(tmp / "g", std::string(15, 'x') + "\n" + std::string(16, 'y') + "\nz\n");
    fd = ::open((tmp / "g").c_str(), O_RDONLY | O_CLOEXEC);
    LineScanner small(fd, "g", 16);
    lines.clear();
    while (small.next(line)) lines.push_back(line);
    ::close(fd);
    EXPECT_EQ(lines, (std::vector<std::string>{std::string(15, 'x')}));
    EXPECT_EQ(small.error().text(), "bufio.Scanner: token too long");
}

TEST(TrimSpace, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trimSpace(" \t a b \r\n"), "a b");
    EXPECT_EQ(trimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
    EXPECT_EQ(trimSpace("\xff "), "\xff");
    EXPECT_EQ(trimSpace("   "), "");
}

// ---- unit-file reader ----

UnitFile parseText(const std::string& text) {
    TempDir tmp;
    writeFile(tmp / "u.service", text);
    return parseUnitFile(tmp / "u.service");
}

TEST(UnitFileReader, ReadsExecStartAndUserOfTheServiceSection) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::string> exec;
        std::string user;
    };
    const Case cases[] = {
        {"two commands in order", "[Service]\nExecStart=/usr/bin/a\nExecStart=/usr/bin/b\n", {"/usr/bin/a", "/usr/bin/b"}, ""},
        {"continuation with blanks",
         "[Service]\nExecStart=/usr/bin/a \\\n   --flag\n",
         {"/usr/bin/a     --flag"},
         ""},
        {"two trailing backslashes end the line", "[Service]\nExecStart=/a \\\\\nExecStart=/b\n", {"/a \\\\", "/b"}, ""},
        {"three trailing backslashes continue", "[Service]\nExecStart=/a \\\\\\\n--x\n", {"/a \\\\ --x"}, ""},
        {"backslash then blank does not continue", "[Service]\nExecStart=/a \\ \nExecStart=/b\n", {"/a \\ ", "/b"}, ""},
        {"empty line ends a continuation", "[Service]\nExecStart=/a \\\n\nExecStart=/b\n", {"/a  ", "/b"}, ""},
        {"comment inside a continuation is text", "[Service]\nExecStart=/a \\\n# c\n", {"/a  # c"}, ""},
        {"users: last wins, blanks trimmed, empty ignored",
         "[Service]\nUser=bar\nUser = baz  \nUser=\n",
         {},
         "baz"},
        {"other sections and no section ignored",
         "ExecStart=/x\n[Unit]\nExecStart=/y\n[Install]\nExecStart=/z\n[service]\nExecStart=/w\n",
         {},
         ""},
        {"comments and blank lines skipped", "[Service]\n# a\n; b\n\n  ExecStart = /a --x  \n", {"/a --x  "}, ""},
        {"similar keys do not match", "[Service]\nExecStartPre=/p\nExecStartPost=/q\nexecstart=/r\nUserX=u\n", {}, ""},
        {"header with trailing text is not a header",
         "[Service]\n[Unit] # c\nExecStart=/a\n",
         {"/a"},
         ""},
        {"blanks around the brackets", "  [Service]  \nExecStart=/a\n", {"/a"}, ""},
        {"carriage returns dropped", "[Service]\r\nExecStart=/a\r\nUser=u\r\n", {"/a"}, "u"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnitFile u = parseText(c.text);
        EXPECT_EQ(u.execStart, c.exec);
        EXPECT_EQ(u.user, c.user);
    }
}

TEST(UnitFileReader, EmptyExecStartClearsTheCommandsBeforeIt) {
    UnitFile u = parseText("[Service]\nExecStart=/usr/bin/a\nExecStart=\nExecStart=/usr/bin/b\n");
    EXPECT_EQ(u.execStart, std::vector<std::string>{"/usr/bin/b"});
    EXPECT_TRUE(u.execStartReset);

    UnitFile plain = parseText("[Service]\nExecStart=/usr/bin/a\n");
    EXPECT_FALSE(plain.execStartReset);
}

TEST(UnitFileReader, MissingFileAndOverlongLineGiveWhatWasFound) {
    UnitFile none = parseUnitFile("/nonexistent/quillet/u.service");
    EXPECT_TRUE(none.execStart.empty());
    EXPECT_TRUE(none.user.empty());

    UnitFile partial = parseText("[Service]\nExecStart=/a\nUser=u\nExecStart=" + std::string(2 << 20, 'x') +
                                 "\nExecStart=/b\n");
    EXPECT_EQ(partial.execStart, std::vector<std::string>{"/a"});
    EXPECT_EQ(partial.user, "u");
}

TEST(UnitFileReader, AmbientCapabilitiesMergeAsSystemdDoes) {
    struct Case {
        std::vector<std::string> values;
        bool grants;
    };
    const Case cases[] = {
        {{}, false},
        {{"CAP_SYS_ADMIN"}, true},
        {{"CAP_NET_ADMIN cap_sys_admin"}, true},
        {{"CAP_SYS_ADMIN", ""}, false},
        {{"CAP_SYS_ADMIN", "CAP_NET_ADMIN"}, true},
        {{"~CAP_SYS_ADMIN"}, false},
        {{"~CAP_NET_ADMIN"}, true},
        {{"CAP_SYS_ADMIN", "~CAP_SYS_ADMIN"}, false},
        {{"CAP_SYS_ADMINX"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.values));
        EXPECT_EQ(ambientGrants(c.values, "CAP_SYS_ADMIN"), c.grants);
    }
    UnitFile u = parseText("[Service]\nAmbientCapabilities=CAP_SYS_ADMIN\nAmbientCapabilities=\n");
    EXPECT_EQ(u.ambientCapabilities, (std::vector<std::string>{"CAP_SYS_ADMIN", ""}));
}

// ---- drop-in text ----

TEST(Dropin, WrapsCommandsKeepingSystemdPrefixes) {
    struct Case {
        std::string value;
        std::string wrapped;
    };
    const Case cases[] = {
        {"/usr/bin/foo --x", "ExecStart=/usr/sbin/quillet wrap -- /usr/bin/foo --x"},
        {"-/bin/x", "ExecStart=-/usr/sbin/quillet wrap -- /bin/x"},
        {"+!:/bin/x", "ExecStart=+!:/usr/sbin/quillet wrap -- /bin/x"},
        {"!!/bin/x", "ExecStart=!!/usr/sbin/quillet wrap -- /bin/x"},
        {"@/bin/x name", "ExecStart=/usr/sbin/quillet wrap -- @/bin/x name"},
        {"-@/bin/x name", "ExecStart=-/usr/sbin/quillet wrap -- @/bin/x name"},
        {"@-/bin/x name", "ExecStart=-/usr/sbin/quillet wrap -- @/bin/x name"},
        {"/bin/x ${A} %i", "ExecStart=/usr/sbin/quillet wrap -- /bin/x ${A} %i"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(wrapExecStart(c.value, false), c.wrapped);
    }
    EXPECT_EQ(wrapExecStart("-/bin/x", true), "ExecStart=-/usr/sbin/quillet wrap --keep-cap-sys-admin -- /bin/x");
}

TEST(Dropin, RendersTheExactText) {
    Override ov = buildOverride({wrapExecStart("-/usr/bin/foo --x", false)}, true);
    EXPECT_EQ(render(ov, "foo.service", "/usr/lib/systemd/system/foo.service", "bar"),
              "# Generated by quillet gen — DO NOT EDIT\n"
              "# Source unit: /usr/lib/systemd/system/foo.service\n"
              "# Regenerate: quillet gen --service foo.service\n"
              "[Service]\n"
              "PrivateMounts=yes\n"
              "# Non-root service (bar) needs CAP_SYS_ADMIN for mount\n"
              "AmbientCapabilities=CAP_SYS_ADMIN\n"
              "CapabilityBoundingSet=CAP_SYS_ADMIN\n"
              "ExecStart=\n"
              "ExecStart=-/usr/sbin/quillet wrap -- /usr/bin/foo --x\n");

    Override root = buildOverride({}, false);
    EXPECT_EQ(render(root, "a.service", "/x\ny\rz", ""),
              "# Generated by quillet gen — DO NOT EDIT\n"
              "# Source unit: /x y z\n"
              "# Regenerate: quillet gen --service a.service\n"
              "[Service]\n"
              "PrivateMounts=yes\n"
              "ExecStart=\n");
}

TEST(Dropin, ParsesTheSpecIgnoringCommentsAndRejectingUnreadableFiles) {
    TempDir tmp;
    Override ov = buildOverride({wrapExecStart("/a", false), wrapExecStart("/b", false)}, true);
    writeFile(tmp / "d.conf", render(ov, "x.service", "/frag", "u"));
    auto [read, found] = parseDropin(tmp / "d.conf");
    EXPECT_TRUE(found);
    EXPECT_EQ(read, ov);

    writeFile(tmp / "e.conf", "# anything\n[Service]\r\n PrivateMounts = no \nPrivateMounts=yes\nnoequals\nOther=1\n"
                              "ExecStart=\nExecStart= /a \n");
    auto [e, efound] = parseDropin(tmp / "e.conf");
    EXPECT_TRUE(efound);
    EXPECT_EQ(e.privateMounts, "yes");
    EXPECT_EQ(e.execStart, std::vector<std::string>{"/a"});

    writeFile(tmp / "long.conf", "PrivateMounts=yes\n" + std::string(kMaxLine, 'x') + "\n");
    auto [l, lfound] = parseDropin(tmp / "long.conf");
    EXPECT_TRUE(lfound);
    EXPECT_EQ(l, Override{});

    auto [m, mfound] = parseDropin(tmp / "missing.conf");
    EXPECT_FALSE(mfound);
}

// ---- drop-in generation in temporary unit directories ----

class GenTest : public ::testing::Test {
protected:
    TempDir tmp;
    std::string admin = tmp / "etc";
    std::string vendor = tmp / "lib";

    std::string fragment(const std::string& text, const std::string& name = "foo.service") {
        writeFile(vendor + "/" + name, text);
        return vendor + "/" + name;
    }
    std::string dropin(const std::string& name = "foo.service") { return dropinPath(admin, name); }

    // Runs genOverride and gives (changed, standard output).
    std::pair<bool, std::string> gen(const std::string& frag, const std::string& name = "foo.service") {
        ::testing::internal::CaptureStdout();
        auto r = genOverride(name, frag, admin, vendor);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(r.has_value()) << r.error().text();
        return {r.value_or(false), out};
    }
};

TEST_F(GenTest, RootServiceGetsNoCapabilityLines) {
    std::string frag = fragment("[Service]\nExecStart=/usr/bin/foo\nUser=root\n");
    auto [changed, out] = gen(frag);
    EXPECT_TRUE(changed);
    EXPECT_EQ(out, "Generated: " + dropin() + "\n");
    EXPECT_EQ(readFile(dropin()),
              "# Generated by quillet gen — DO NOT EDIT\n"
              "# Source unit: " + frag + "\n"
              "# Regenerate: quillet gen --service foo.service\n"
              "[Service]\n"
              "PrivateMounts=yes\n"
              "ExecStart=\n"
              "ExecStart=/usr/sbin/quillet wrap -- /usr/bin/foo\n");
}

TEST_F(GenTest, UserDecidesTheCapabilities) {
    struct Case {
        std::string userLine;
        bool caps;
    };
    const Case cases[] = {{"User=0\n", false}, {"", false}, {"User=root\n", false}, {"User=nobody\n", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.userLine);
        std::string frag = fragment("[Service]\nExecStart=/bin/x\n" + c.userLine);
        gen(frag);
        auto [ov, found] = parseDropin(dropin());
        EXPECT_EQ(ov.ambientCapabilities, c.caps ? "CAP_SYS_ADMIN" : "");
        EXPECT_EQ(ov.capabilityBoundingSet, c.caps ? "CAP_SYS_ADMIN" : "");
        EXPECT_EQ(readFile(dropin()).find("# Non-root service (nobody) needs CAP_SYS_ADMIN for mount\n") !=
                      std::string::npos,
                  c.caps);
    }
}

TEST_F(GenTest, VendorDropinsFollowTheFragmentInNameOrder) {
    std::string frag = fragment("[Service]\nExecStart=/bin/first\nUser=svc\n");
    writeFile(vendor + "/foo.service.d/20-b.conf", "[Service]\nExecStart=/bin/third\nUser=ignored\n");
    writeFile(vendor + "/foo.service.d/10-a.conf", "[Service]\nExecStart=-/bin/second\n");
    writeFile(vendor + "/foo.service.d/10-a.conf.disabled", "[Service]\nExecStart=/bin/no\n");
    fs::create_directories(vendor + "/foo.service.d/x.conf");
    gen(frag);
    std::string text = readFile(dropin());
    EXPECT_NE(text.find("# Non-root service (svc) needs CAP_SYS_ADMIN for mount\n"), std::string::npos);
    EXPECT_NE(text.find("ExecStart=\n"
                        "ExecStart=/usr/sbin/quillet wrap -- /bin/first\n"
                        "ExecStart=-/usr/sbin/quillet wrap -- /bin/second\n"
                        "ExecStart=/usr/sbin/quillet wrap -- /bin/third\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("/bin/third\n"));
}

TEST_F(GenTest, VendorDropinThatResetsExecStartReplacesTheFragmentCommand) {
    std::string frag = fragment("[Service]\nExecStart=/bin/old\n");
    writeFile(vendor + "/foo.service.d/10-a.conf", "[Service]\nExecStart=\nExecStart=/bin/new\n");
    gen(frag);
    auto [ov, found] = parseDropin(dropin());
    EXPECT_EQ(ov.execStart, std::vector<std::string>{"/usr/sbin/quillet wrap -- /bin/new"});
}

TEST_F(GenTest, UnitThatGrantsSysAdminItselfKeepsIt) {
    std::string frag = fragment("[Service]\nExecStart=/bin/x\nUser=svc\nAmbientCapabilities=CAP_SYS_ADMIN\n");
    gen(frag);
    auto [ov, found] = parseDropin(dropin());
    EXPECT_EQ(ov.execStart, std::vector<std::string>{"/usr/sbin/quillet wrap --keep-cap-sys-admin -- /bin/x"});

    // A vendor drop-in that resets the grant takes it away again.
    writeFile(vendor + "/foo.service.d/10-a.conf", "[Service]\nAmbientCapabilities=\n");
    gen(frag);
    auto [again, found2] = parseDropin(dropin());
    EXPECT_EQ(again.execStart, std::vector<std::string>{"/usr/sbin/quillet wrap -- /bin/x"});
}

TEST_F(GenTest, EqualDropinIsLeftUntouched) {
    std::string frag = fragment("[Service]\nExecStart=/bin/x\nUser=svc\n");
    EXPECT_TRUE(gen(frag).first);
    struct stat before {};
    ASSERT_EQ(::stat(dropin().c_str(), &before), 0);

    auto [changed, out] = gen(frag);
    EXPECT_FALSE(changed);
    EXPECT_EQ(out, "No change: " + dropin() + "\n");

    // A hand-edited comment is not a change.
    std::string text = readFile(dropin());
    text.replace(text.find("# Source unit"), 13, "# Edited unit");
    writeFile(dropin(), text);
    ASSERT_EQ(::stat(dropin().c_str(), &before), 0);
    EXPECT_FALSE(gen(frag).first);
    struct stat after {};
    ASSERT_EQ(::stat(dropin().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(readFile(dropin()), text);

    // A changed setting is.
    text.replace(text.find("PrivateMounts=yes"), 17, "PrivateMounts=no");
    writeFile(dropin(), text);
    EXPECT_TRUE(gen(frag).first);
    EXPECT_NE(readFile(dropin()).find("PrivateMounts=yes\n"), std::string::npos);
}

TEST_F(GenTest, UnitWithoutExecStartGetsOnlyTheSettings) {
    std::string frag = fragment("[Service]\nUser=svc\n");
    gen(frag);
    std::string text = readFile(dropin());
    EXPECT_TRUE(text.ends_with("CapabilityBoundingSet=CAP_SYS_ADMIN\nExecStart=\n")) << text;
}

TEST_F(GenTest, MissingUnitRemovesAStaleDropin) {
    std::string frag = fragment("[Service]\nExecStart=/bin/x\n");
    gen(frag);
    ASSERT_TRUE(fileExists(dropin()));

    auto [changed, out] = gen("");
    EXPECT_TRUE(changed);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fs::exists(dropinDir(admin, "foo.service")));

    EXPECT_FALSE(gen("").first);
    // A fragment path that is a directory counts as missing.
    fs::create_directories(tmp / "dir.service");
    EXPECT_FALSE(gen(tmp / "dir.service").first);
    EXPECT_FALSE(fs::exists(dropin()));
}

TEST_F(GenTest, DropinIsWrittenWithMode0644WhateverTheUmask) {
    std::string frag = fragment("[Service]\nExecStart=/bin/x\n");
    mode_t old = ::umask(077);
    gen(frag);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(dropin().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // No temporary file stays behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dropinDir(admin, "foo.service"))) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"99-usr-share-rw.conf"});
}

TEST_F(GenTest, WriteFailureKeepsTheOldDropinAndNoTemporaryFile) {
    std::string frag = fragment("[Service]\nExecStart=/bin/x\n");
    gen(frag);
    std::string old = readFile(dropin());
    frag = fragment("[Service]\nExecStart=/bin/a-longer-command-than-before\n");

    // A file-size limit makes the write of the temporary file fail, even for root.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        struct rlimit lim {16, 16};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto r = genOverride("foo.service", frag, admin, vendor);
        bool ok = !r.has_value() && r.error().text().starts_with("gen: write tempfile: write ") &&
                  r.error().text().ends_with(": file too large");
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readFile(dropin()), old);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dropinDir(admin, "foo.service"))) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"99-usr-share-rw.conf"});
}

TEST_F(GenTest, CleanRemovesEveryGeneratedDropin) {
    for (std::string name : {"b.service", "a.service"}) {
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(genOverride(name, fragment("[Service]\nExecStart=/x\n", name), admin, vendor));
        ::testing::internal::GetCapturedStdout();
    }
    writeFile(admin + "/c.service.d/other.conf", "[Service]\n");
    writeFile(admin + "/d.socket.d/99-usr-share-rw.conf", "[Socket]\n");

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(cleanAllOverrides(admin), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Removed override for 'a.service'.\nRemoved override for 'b.service'.\n");
    EXPECT_FALSE(fs::exists(admin + "/a.service.d"));
    EXPECT_TRUE(fs::exists(admin + "/c.service.d/other.conf"));
    EXPECT_TRUE(fs::exists(admin + "/d.socket.d/99-usr-share-rw.conf"));
    EXPECT_EQ(cleanAllOverrides(admin), 0);
    EXPECT_EQ(cleanAllOverrides(tmp / "nonexistent"), 0);
}

// The generated drop-in is never a source: not as a vendor drop-in of the same name, and not
// through an administrator's drop-in directory that leads into the vendor directory.
TEST_F(GenTest, GeneratedDropinIsNeverReadAsASource) {
    std::string frag = fragment("[Service]\nExecStart=/bin/x\n");
    writeFile(vendor + "/foo.service.d/99-usr-share-rw.conf",
              "[Service]\nExecStart=\nExecStart=/usr/sbin/quillet wrap -- /bin/x\n");
    gen(frag);
    auto [ov, found] = parseDropin(dropin());
    EXPECT_EQ(ov.execStart, std::vector<std::string>{"/usr/sbin/quillet wrap -- /bin/x"});

    // A drop-in directory that is a link into the vendor directory is refused before anything is
    // read or written.
    fs::remove_all(dropinDir(admin, "foo.service"));
    fs::remove_all(vendor + "/foo.service.d");
    fs::create_directories(vendor + "/foo.service.d");
    ASSERT_EQ(::symlink((vendor + "/foo.service.d").c_str(), dropinDir(admin, "foo.service").c_str()), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ::testing::internal::CaptureStdout();
        auto r = genOverride("foo.service", frag, admin, vendor);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "gen: drop-in directory " + dropinDir(admin, "foo.service") + " resolves to " +
                                        fs::canonical(vendor).string() + "/foo.service.d, outside " +
                                        fs::canonical(admin).string());
        EXPECT_FALSE(fs::exists(vendor + "/foo.service.d/99-usr-share-rw.conf"));
    }
    // A link that stays inside the administrator's directory is fine.
    fs::remove(dropinDir(admin, "foo.service"));
    fs::create_directories(admin + "/real.d");
    ASSERT_EQ(::symlink("real.d", dropinDir(admin, "foo.service").c_str()), 0);
    EXPECT_TRUE(gen(frag).first);
    EXPECT_TRUE(fs::exists(admin + "/real.d/99-usr-share-rw.conf"));
}

// A control character inside an ExecStart= line would end the line early in the drop-in: the
// unit is refused with its name, and the drop-in already there stays as it is.
TEST_F(GenTest, ControlCharacterInAnExecStartLineIsRefused) {
    std::string good = fragment("[Service]\nExecStart=/bin/x\n");
    gen(good);
    std::string before = readFile(dropin());
    struct Case {
        std::string name;
        std::string fragment;
        std::string vendorDropin;
        std::string refusedFile;
        std::string shown;
    };
    const Case cases[] = {
        {"carriage return", "[Service]\nExecStart=/bin/x\rExecStart=/bin/evil\n", "", "foo.service", "\"\\r\""},
        {"carriage return before the line feed of a continuation", "[Service]\nExecStart=/bin/x \\\r\r\n--y\n", "",
         "foo.service", "\"\\r\""},
        {"escape", "[Service]\nExecStart=/bin/x \x1b[2J\n", "", "foo.service", "\"\\x1b\""},
        {"delete", "[Service]\nExecStart=/bin/x\x7f\n", "", "foo.service", "\"\\x7f\""},
        {"in a vendor drop-in", "[Service]\nExecStart=/bin/x\n", "[Service]\nExecStart=/bin/y\x01\n",
         "foo.service.d/10-a.conf", "\"\\x01\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(vendor + "/foo.service.d");
        std::string frag = fragment(c.fragment);
        if (!c.vendorDropin.empty()) writeFile(vendor + "/foo.service.d/10-a.conf", c.vendorDropin);
        ::testing::internal::CaptureStdout();
        auto r = genOverride("foo.service", frag, admin, vendor);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "gen: refusing foo.service: " + vendor + "/" + c.refusedFile +
                                        ": an ExecStart= line holds the control character " + c.shown);
        EXPECT_EQ(readFile(dropin()), before);
    }
    // A tab is a blank; a control character outside ExecStart= is not copied and does no harm.
    fs::remove_all(vendor + "/foo.service.d");
    std::string frag = fragment("[Service]\nExecStart=/bin/x\t--y\nEnvironment=A=\x01\n");
    EXPECT_TRUE(gen(frag).first);
    EXPECT_NE(readFile(dropin()).find("ExecStart=/usr/sbin/quillet wrap -- /bin/x\t--y\n"), std::string::npos);
}

// The line readers take regular files only, up to a cap: a FIFO would hang them, a link at the
// drop-in's name is not quillet's drop-in.
TEST(LineReaders, TakeRegularFilesOnly) {
    TempDir tmp;
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
    UnitFile fromFifo = parseUnitFile(tmp / "fifo");
    EXPECT_TRUE(fromFifo.execStart.empty());
    EXPECT_FALSE(parseDropin(tmp / "fifo").second);
    auto cg = lastCgroupLine(tmp / "fifo");
    ASSERT_FALSE(cg);
    EXPECT_EQ(cg.error().text(), "read " + (tmp / "fifo") + ": not a regular file");

    // A unit file may be a link (systemd allows it); the drop-in and the cgroup file may not.
    writeFile(tmp / "real.service", "[Service]\nExecStart=/bin/x\n");
    ASSERT_EQ(::symlink("real.service", (tmp / "link.service").c_str()), 0);
    EXPECT_EQ(parseUnitFile(tmp / "link.service").execStart, std::vector<std::string>{"/bin/x"});
    writeFile(tmp / "real.conf", render(buildOverride({}, false), "x.service", "/frag", ""));
    ASSERT_TRUE(parseDropin(tmp / "real.conf").second);
    ASSERT_EQ(::symlink("real.conf", (tmp / "link.conf").c_str()), 0);
    EXPECT_FALSE(parseDropin(tmp / "link.conf").second);
    ASSERT_EQ(::symlink("real.conf", (tmp / "cgroup").c_str()), 0);
    EXPECT_FALSE(lastCgroupLine(tmp / "cgroup"));

    auto big = openTextFile(tmp / "real.service", FollowLinks::No, 8);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text(), "read " + (tmp / "real.service") + ": file is larger than 8 bytes");
}

// ---- registry ----

TEST(Registry, ReadsDistinctSortedNames) {
    TempDir tmp;
    writeFile(tmp / "services.list", "b.service\n# comment\n\n  a.service \r\nb.service\nfoo");
    auto names = readEnabledNames(tmp / "services.list");
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, (std::vector<std::string>{"a.service", "b.service", "foo"}));

    auto missing = readEnabledNames(tmp / "missing.list");
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE(missing->empty());

    auto dir = readEnabledNames(tmp.path());
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().text(), "read " + tmp.path() + ": read " + tmp.path() + ": is a directory");
}

TEST(Registry, WritesAtomicallyWithMode0644) {
    TempDir tmp;
    std::string reg = tmp / "sub/dir/services.list";
    mode_t old = ::umask(077);
    auto r = writeEnabledNames(reg, {"a.service", "b.service"});
    ::umask(old);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(readFile(reg), "a.service\nb.service\n");
    struct stat st {};
    ASSERT_EQ(::stat(reg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    ASSERT_TRUE(writeEnabledNames(reg, {}).has_value());
    EXPECT_EQ(readFile(reg), "");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp / "sub/dir")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"services.list"});
}

TEST(Registry, PathComesFromTheEnvironment) {
    ::unsetenv("QUILLET_ENABLED_FILE");
    EXPECT_EQ(registryPath(), "/etc/vantrel/services.list");
    ::setenv("QUILLET_ENABLED_FILE", "", 1);
    EXPECT_EQ(registryPath(), "/etc/vantrel/services.list");
    ::setenv("QUILLET_ENABLED_FILE", "/x/y.list", 1);
    EXPECT_EQ(registryPath(), "/x/y.list");
    ::unsetenv("QUILLET_ENABLED_FILE");
}

TEST(Registry, LockFileIsCreatedBesideTheRegistryAndExcludesOthers) {
    TempDir tmp;
    std::string reg = tmp / "services.list";
    bool ran = false;
    auto r = withRegistryLock(reg, [&]() -> Result<void> {
        ran = true;
        // Another open file description of the lock file cannot take it meanwhile.
        int fd = ::open((reg + ".lock").c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
        ::close(fd);
        return {};
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(ran);
    struct stat st {};
    ASSERT_EQ(::stat((reg + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int fd = ::open((reg + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);

    auto failed = withRegistryLock(tmp / "missing/services.list", [] { return Result<void>{}; });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "open lock " + (tmp / "missing/services.list.lock") + ": open " +
                                         (tmp / "missing/services.list.lock") + ": no such file or directory");

    auto stepError = withRegistryLock(reg, [] { return Result<void>(errorf("step failed")); });
    EXPECT_EQ(stepError.error().text(), "step failed");

    // A dangling link in the lock's place is refused, and its target is never created.
    std::string other = tmp / "other.list";
    ASSERT_EQ(::symlink((tmp / "created-by-link").c_str(), (other + ".lock").c_str()), 0);
    bool ranThroughLink = false;
    auto linked = withRegistryLock(other, [&] {
        ranThroughLink = true;
        return Result<void>{};
    });
    ASSERT_FALSE(linked.has_value());
    EXPECT_FALSE(ranThroughLink);
    EXPECT_NE(::access((tmp / "created-by-link").c_str(), F_OK), 0);
}

// ---- wrapper tests on fixture files ----

TEST(Wrap, SystemServiceCheckRefusesWithItsOwnLine) {
    TempDir tmp;
    struct Case {
        std::string name;
        std::optional<std::string> cgroup;  // none: the file does not exist
        bool ok;
        std::string stderrText;
    };
    const std::string nonService = "exec-wrapper: refusing: cgroup last segment is not a .service (got: '%s')\n";
    const Case cases[] = {
        {"system service", "12:pids:/x\n0::/system.slice/foo.service\n\n", true, ""},
        {"nested slice", "0::/system.slice/system-getty.slice/user@example.com.service\n", true, ""},
        {"init scope", "0::/init.scope\n", false,
         "exec-wrapper: refusing: cgroup not under /system.slice/ (got: '/init.scope')\n"},
        {"empty path", "0::\n", false, "exec-wrapper: refusing: cgroup not under /system.slice/ (got: 'empty')\n"},
        {"no separator", "/system.slice/a.service\n", true, ""},
        {"scope", "0::/system.slice/foo.scope\n", false,
         "exec-wrapper: refusing: cgroup last segment is not a .service (got: 'foo.scope')\n"},
        {"bare suffix too short", "0::/system.slice/service\n", false,
         "exec-wrapper: refusing: cgroup last segment is not a .service (got: 'service')\n"},
        {"blank file", "\n  \n", false, "exec-wrapper: refusing: cannot read /proc/self/cgroup (err: <nil>)\n"},
        {"missing file", std::nullopt, false,
         "exec-wrapper: refusing: cannot read /proc/self/cgroup (err: open " + (tmp / "cgroup") +
             ": no such file or directory)\n"},
    };
    ::setenv("INVOCATION_ID", "0123", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(tmp / "cgroup", ec);
        if (c.cgroup) writeFile(tmp / "cgroup", *c.cgroup);
        ::testing::internal::CaptureStderr();
        ServiceCheck check = inSystemService(tmp / "cgroup");
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(check.ok, c.ok);
        EXPECT_EQ(err, c.stderrText);
    }

    ::unsetenv("INVOCATION_ID");
    writeFile(tmp / "cgroup", "0::/system.slice/foo.service\n");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(inSystemService(tmp / "cgroup").ok);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "exec-wrapper: refusing: INVOCATION_ID not set (systemd 230+ always injects it for service "
              "ExecStart; this process was not started by systemd)\n");
}

TEST(Wrap, PrivateNamespaceFallsBackToMountIdsWhenTheLinksAreUnreadable) {
    TempDir tmp;
    writeFile(tmp / "a", "");
    writeFile(tmp / "b", "");
    std::string mountsA = "21 1 0:20 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
                          "22 21 0:21 / /usr ro,relatime - overlay overlay rw\n";
    std::string mountsB = "31 1 0:20 / / rw,relatime - ext4 /dev/vda rw\n"
                          "32 31 0:21 / /usr ro,relatime - overlay overlay rw\n";
    std::string chroot = "22 21 0:21 / / ro,relatime - overlay overlay rw\n";
    writeFile(tmp / "mi-a", mountsA);
    writeFile(tmp / "mi-b", mountsB);
    writeFile(tmp / "mi-chroot", chroot);

    // Readable links decide on their own.
    EXPECT_TRUE(inPrivateMountNS({tmp / "a", tmp / "b", tmp / "mi-a", tmp / "mi-a"}));
    EXPECT_FALSE(inPrivateMountNS({tmp / "a", tmp / "a", tmp / "mi-a", tmp / "mi-b"}));

    struct Case {
        std::string name;
        std::string self;
        std::string init;
        bool priv;
    };
    const Case cases[] = {
        {"other namespace", "mi-b", "mi-a", true},
        {"same namespace", "mi-a", "mi-a", false},
        {"chroot in the host namespace", "mi-chroot", "mi-a", false},
        {"unreadable table of process 1", "mi-b", "missing", false},
        {"empty table", "a", "mi-a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inPrivateMountNS({tmp / "no-ns", tmp / "a", tmp / c.self, tmp / c.init}), c.priv);
    }
}

TEST(Wrap, ReadOnlyTestUsesTheLongestMountHoldingThePath) {
    std::vector<MountInfoEntry> entries = parseMountinfo(
        "1 0 0:1 / / rw,relatime - ext4 /dev/vda rw\n"
        "2 1 0:2 / /usr ro,nosuid - overlay overlay rw\n"
        "3 1 0:3 / /usr/share\\040x rw - tmpfs tmpfs rw\n"
        "4 1 0:4 / /usr/sh rw - tmpfs tmpfs rw\n"
        "5 1 0:5 / /usr rw - tmpfs tmpfs rw\n"
        "garbage\n");
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[2].mountPoint, "/usr/share x");
    struct Case {
        std::string path;
        bool ro;
    };
    const Case cases[] = {
        {"/usr/share", true},      // /usr, the first of the two equally long
        {"/usr/share x/a", false},
        {"/usr/sh", false},
        {"/var", false},
        {"/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mountReadOnlyIn(entries, c.path), c.ro);
    }
    EXPECT_TRUE(mountReadOnlyIn({}, "/usr/share"));
    EXPECT_TRUE(hasReadOnlyOption("rw,ro"));
    EXPECT_TRUE(hasReadOnlyOption("ro"));
    EXPECT_FALSE(hasReadOnlyOption("rw,nosuid,errors=remount-ro"));
    EXPECT_FALSE(hasReadOnlyOption(""));
}

TEST(Wrap, LookPathFindsExecutablesAsTheRunnerDoes) {
    TempDir tmp;
    writeFile(tmp / "bin/tool", "#!/bin/sh\n");
    ::chmod((tmp / "bin/tool").c_str(), 0755);
    writeFile(tmp / "bin/plain", "");
    ::chmod((tmp / "bin/plain").c_str(), 0644);
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (tmp / "nothing:" + tmp.path() + "/bin").c_str(), 1);
    auto tool = lookPath("tool");
    auto missing = lookPath("no-such-cmd");
    auto plain = lookPath("plain");
    ::setenv("PATH", "bin", 1);
    ::chdir(tmp.path().c_str());
    auto relative = lookPath("tool");
    ::setenv("PATH", oldPath.c_str(), 1);
    ::chdir("/");

    ASSERT_TRUE(tool.has_value());
    EXPECT_EQ(*tool, tmp / "bin/tool");
    EXPECT_EQ(missing.error().text(), "exec: \"no-such-cmd\": executable file not found in $PATH");
    EXPECT_FALSE(plain.has_value());
    EXPECT_EQ(relative.error().text(), "exec: \"tool\": cannot run executable found relative to current directory");
    EXPECT_EQ(lookPath(tmp / "nope").error().text(),
              "exec: " + quote(tmp / "nope") + ": stat " + (tmp / "nope") + ": no such file or directory");
    EXPECT_EQ(lookPath(tmp / "bin").error().text(), "exec: " + quote(tmp / "bin") + ": is a directory");
}

}  // namespace
}  // namespace vt::quillet
