// Drives the built quillet as administrators, package scripts and systemd do. Every run happens
// in a private mount namespace where /etc and /usr are overlays over the host's, and the unit
// directories are this test's temporary directories: the host is never touched. systemctl is
// the stand-in tests/standins/quillet-systemctl, first on PATH.
#include <gtest/gtest.h>

#include "cmd/quillet/test_util.h"

namespace {

using namespace vt::quillet::testutil;
namespace fs = std::filesystem;

// Sets up the private namespace, then runs the rest of the arguments.
constexpr const char* kNamespaceScript = R"(set -e
ns=$1 admin=$2 vendor=$3
shift 3
mount -t tmpfs tmpfs "$ns"
mkdir "$ns/eu" "$ns/ew" "$ns/uu" "$ns/uw"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$ns/eu,workdir=$ns/ew" /etc
mount -t overlay overlay -o "lowerdir=/usr,upperdir=$ns/uu,workdir=$ns/uw" /usr
mkdir -p /etc/vantrel /etc/systemd/system /usr/lib/systemd/system
: > /etc/vantrel/vantrel.conf
mount --bind "$admin" /etc/systemd/system
mount --bind "$vendor" /usr/lib/systemd/system
exec "$@"
)";

const std::string kAdmin = "/etc/systemd/system";
const std::string kVendor = "/usr/lib/systemd/system";

class QuilletCli : public ::testing::Test {
protected:
    TempDir tmp;
    std::string admin = tmp / "admin";
    std::string vendor = tmp / "vendor";
    std::string registry = tmp / "reg/services.list";
    std::string units = tmp / "units";
    std::string calls = tmp / "systemctl.log";

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
        for (const auto& d : {admin, vendor, tmp / "ns", tmp / "bin", tmp / "reg", tmp / "io"})
            fs::create_directories(d);
        fs::create_symlink(QUILLET_SYSTEMCTL_STANDIN, tmp / "bin/systemctl");
        writeFile(units, "");
        writeFile(calls, "");
    }

    // `wrapper` runs quillet inside the namespace (a tracer).
    Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                const std::vector<std::string>& wrapper = {}) {
        std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private", "sh", "-c", kNamespaceScript,
                                         "sh", tmp / "ns", admin, vendor};
        argv.insert(argv.end(), wrapper.begin(), wrapper.end());
        argv.push_back(QUILLET_BIN);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = baseEnv(tmp / "bin");
        env.push_back("QUILLET_ENABLED_FILE=" + registry);
        env.push_back("QUILLET_SYSTEMCTL_UNITS=" + units);
        env.push_back("QUILLET_SYSTEMCTL_LOG=" + calls);
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return spawn(argv, env, tmp / "io");
    }

    // A vendor unit that the stand-in reports with its path inside the namespace.
    void addUnit(const std::string& name, const std::string& text) {
        writeFile(vendor + "/" + name, text);
        std::ofstream(units, std::ios::app) << name << " " << kVendor << "/" << name << "\n";
    }
    void failUnit(const std::string& name) { std::ofstream(units, std::ios::app) << name << " !fail\n"; }

    std::string dropin(const std::string& name) { return admin + "/" + name + ".d/99-usr-share-rw.conf"; }
    std::string shownDropin(const std::string& name) { return kAdmin + "/" + name + ".d/99-usr-share-rw.conf"; }

    int reloads() {
        int n = 0;
        for (const auto& l : lines(readFile(calls))) n += l == "daemon-reload";
        return n;
    }
    std::vector<std::string> takeCalls() {
        auto out = lines(readFile(calls));
        writeFile(calls, "");
        return out;
    }
};

struct FileId {
    ino_t ino = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileId&) const = default;
};

FileId fileId(const std::string& p) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return {};
    return {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// A message that cannot be written (standard output on a full disk) fails the command.
TEST_F(QuilletCli, AFailedWriteOfStandardOutputFails) {
    const std::vector<std::string> toFull = {"sh", "-c", "exec \"$@\" >/dev/full", "sh"};
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"gen", "--all"}}) {
        SCOPED_TRACE(args.front());
        Outcome r = run(args, {}, toFull);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Error: failed to write to standard output: write /dev/stdout: no space left on device\n"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(QuilletCli, HelpListsOnlyTheVisibleCommands) {
    Outcome r = run({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Available Commands:\n"
                         "  disable     Unregister a service + remove its override\n"
                         "  enable      Register a service + generate its override\n"
                         "  list        List registered (enabled) service names\n\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");

    Outcome completion = run({"completion"});
    EXPECT_EQ(completion.status, 1);
    EXPECT_EQ(firstLine(completion.err), "Error: unknown command \"completion\" for \"quillet\"");

    Outcome help = run({"help", "disable"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("quillet disable <service> [flags]"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("-a, --all"), std::string::npos);
}

TEST_F(QuilletCli, EnableRegistersGeneratesAndReloadsOnlyWhenNeeded) {
    addUnit("foo.service", "[Unit]\nDescription=x\n[Service]\nUser=bar\nExecStart=-/usr/bin/foo --x\n");
    Outcome r = run({"enable", "foo"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Generated: " + shownDropin("foo.service") + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(registry), "foo.service\n");
    EXPECT_EQ(readFile(dropin("foo.service")),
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
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"daemon-reload", "show -p FragmentPath --value foo.service",
                                                     "daemon-reload"}));

    FileId dropinBefore = fileId(dropin("foo.service"));
    FileId registryBefore = fileId(registry);
    Outcome again = run({"enable", "foo.service"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "No change: " + shownDropin("foo.service") + "\n");
    EXPECT_EQ(takeCalls(), std::vector<std::string>{"show -p FragmentPath --value foo.service"});
    EXPECT_EQ(fileId(dropin("foo.service")), dropinBefore);
    EXPECT_EQ(fileId(registry), registryBefore);
}

TEST_F(QuilletCli, FailedEnableRollsBackANewEntryOnly) {
    failUnit("x.service");
    writeFile(registry, "b.service\n# hand-written\n\na.service\n");
    Outcome r = run({"enable", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(firstLine(r.err),
              "Error: enable: gen: systemctl show for \"x.service\" failed (override left untouched): exit status 1");
    EXPECT_NE(r.err.find("Usage:\n  quillet enable <service>"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(registry), "a.service\nb.service\n");
    EXPECT_FALSE(fs::exists(admin + "/x.service.d"));
    // The reload that followed the registration is not repeated by the rollback.
    EXPECT_EQ(reloads(), 1);

    writeFile(registry, "x.service\n");
    FileId before = fileId(registry);
    Outcome again = run({"enable", "x.service"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(readFile(registry), "x.service\n");
    EXPECT_EQ(fileId(registry), before);
}

TEST_F(QuilletCli, EnableOfAnUnknownUnitRegistersItAndRemovesAStaleDropin) {
    writeFile(dropin("ghost.service"), "[Service]\nPrivateMounts=yes\n");
    Outcome r = run({"enable", "ghost"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(registry), "ghost.service\n");
    EXPECT_FALSE(fs::exists(admin + "/ghost.service.d"));
    EXPECT_EQ(reloads(), 2);
}

TEST_F(QuilletCli, ServiceNamesAreCheckedAsTyped) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"enable", "foo..service"}, "Error: enable: invalid service name \"foo..service\""},
        {{"enable", ""}, "Error: enable: invalid service name \"\""},
        {{"enable", "a b"}, "Error: enable: invalid service name \"a b\""},
        {{"disable", "a/b"}, "Error: disable: invalid service name \"a/b\""},
        {{"rm", "--", "-x"}, "Error: rm: invalid service name \"-x\""},
        {{"gen", "--service", "caf\xc3\xa9"}, "Error: gen: invalid service name \"caf\xc3\xa9\""},
        {{"gen", "--service", "x\ty"}, "Error: gen: invalid service name \"x\\ty\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(firstLine(r.err), c.error);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(registry));
    EXPECT_TRUE(fs::is_empty(admin));
    EXPECT_EQ(readFile(calls), "");
}

TEST_F(QuilletCli, ArgumentRulesOfDisableGenAndWrap) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"disable", "--all", "foo"}, "Error: disable: --all and a service name are mutually exclusive"},
        {{"disable"}, "Error: disable: specify a service name, or use --all"},
        {{"disable", "a", "b"}, "Error: disable: specify a service name, or use --all"},
        {{"gen", "x"}, "Error: unknown command \"x\" for \"quillet gen\""},
        {{"gen"}, "Error: gen: specify exactly one of --all or --service"},
        {{"gen", "--service", ""}, "Error: gen: specify exactly one of --all or --service"},
        {{"gen", "--all", "--service", "foo"}, "Error: gen: --all and --service are mutually exclusive"},
        {{"enable"}, "Error: accepts 1 arg(s), received 0"},
        {{"rm", "a", "b"}, "Error: accepts 1 arg(s), received 2"},
        {{"list", "x"}, "Error: unknown command \"x\" for \"quillet list\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(firstLine(r.err), c.error);
    }

    // wrap's rule fails before the pre-run hook could turn the console log on: nothing at all.
    for (const auto& args : {std::vector<std::string>{"wrap"}, std::vector<std::string>{"--verbose", "wrap"}}) {
        Outcome r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(QuilletCli, DisableRemovesTheDropinAndTheEntry) {
    addUnit("foo.service", "[Service]\nExecStart=/usr/bin/foo\n");
    ASSERT_EQ(run({"enable", "foo"}).status, 0);
    takeCalls();

    Outcome r = run({"disable", "foo"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Removed override for 'foo.service'.\nDisabled 'foo.service' (override removed).\n");
    EXPECT_EQ(readFile(registry), "");
    EXPECT_FALSE(fs::exists(admin + "/foo.service.d"));
    EXPECT_EQ(takeCalls(), std::vector<std::string>{"daemon-reload"});

    // Not registered: the drop-in still goes, the registry is not rewritten, systemd reloads.
    writeFile(registry, "foo\nother.service\n");
    writeFile(dropin("foo.service"), "[Service]\n");
    FileId before = fileId(registry);
    Outcome unregistered = run({"disable", "foo"});
    ASSERT_EQ(unregistered.status, 0) << unregistered.err;
    EXPECT_EQ(unregistered.out, "Removed override for 'foo.service'.\nDisabled 'foo.service' (override removed).\n");
    EXPECT_EQ(fileId(registry), before);
    EXPECT_EQ(readFile(registry), "foo\nother.service\n");
    EXPECT_EQ(reloads(), 1);
}

TEST_F(QuilletCli, DisableAllGoesOnPastAFailingService) {
    writeFile(registry, "c.service\na.service\nb.service\n");
    // A drop-in path that is a non-empty directory cannot be removed.
    writeFile(admin + "/b.service.d/99-usr-share-rw.conf/keep", "");
    Outcome r = run({"disable", "-a"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "No override for 'a.service' (nothing to remove).\nDisabled 'a.service' (override removed).\n"
              "No override for 'c.service' (nothing to remove).\nDisabled 'c.service' (override removed).\n");
    EXPECT_EQ(readFile(registry), "b.service\n");

    Outcome allFailed = run({"disable", "--all"});
    EXPECT_EQ(allFailed.status, 1);
    EXPECT_EQ(firstLine(allFailed.err), "Error: disable --all: all 1 service(s) failed");

    writeFile(registry, "");
    Outcome empty = run({"disable", "--all"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "No enabled services; nothing to disable.\n");
}

TEST_F(QuilletCli, GenWritesOnceAndReloadsOnlyOnChange) {
    addUnit("foo.service", "[Service]\nExecStart=/usr/bin/foo\nUser=root\n");
    Outcome first = run({"gen", "--service", "foo"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "Generated: " + shownDropin("foo.service") + "\n");
    Outcome second = run({"gen", "--service", "foo.service"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "No change: " + shownDropin("foo.service") + "\n");
    EXPECT_EQ(reloads(), 1);
    // gen also serves a service that is not registered.
    EXPECT_FALSE(fs::exists(registry));

    takeCalls();
    Outcome none = run({"gen", "--all"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "No enabled services; nothing to generate.\n");

    addUnit("a.service", "[Service]\nExecStart=/bin/a\n");
    failUnit("b.service");
    writeFile(registry, "b.service\na.service\nfoo.service\n");
    Outcome all = run({"gen", "--all"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, "Generated: " + shownDropin("a.service") + "\nNo change: " + shownDropin("foo.service") + "\n");
    EXPECT_EQ(reloads(), 1);

    writeFile(registry, "b.service\n");
    Outcome allFailed = run({"gen", "--all"});
    EXPECT_EQ(allFailed.status, 1);
    EXPECT_EQ(firstLine(allFailed.err), "Error: gen --all: all 1 service(s) failed");
}

TEST_F(QuilletCli, RmAndCleanRemoveDropinsAndLeaveTheRegistry) {
    Outcome absent = run({"rm", "foo"});
    ASSERT_EQ(absent.status, 0) << absent.err;
    EXPECT_EQ(absent.out, "No override for 'foo.service' (nothing to remove).\n");
    EXPECT_EQ(reloads(), 0);

    addUnit("a.service", "[Service]\nExecStart=/bin/a\n");
    addUnit("b.service", "[Service]\nExecStart=/bin/b\n");
    addUnit("c.service", "[Service]\nExecStart=/bin/c\n");
    writeFile(registry, "a.service\nb.service\nc.service\n");
    ASSERT_EQ(run({"gen", "--all"}).status, 0);
    takeCalls();

    Outcome rm = run({"rm", "c"});
    EXPECT_EQ(rm.out, "Removed override for 'c.service'.\n");
    EXPECT_EQ(takeCalls(), std::vector<std::string>{"daemon-reload"});

    Outcome clean = run({"clean"});
    ASSERT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.out, "Removed override for 'a.service'.\nRemoved override for 'b.service'.\nCleaned 2 override(s).\n");
    EXPECT_EQ(takeCalls(), std::vector<std::string>{"daemon-reload"});
    EXPECT_TRUE(fs::is_empty(admin));
    EXPECT_EQ(readFile(registry), "a.service\nb.service\nc.service\n");

    Outcome again = run({"clean"});
    EXPECT_EQ(again.out, "No overrides to clean.\n");
    EXPECT_EQ(reloads(), 0);
}

TEST_F(QuilletCli, ReloadFailureIsOnlyAWarning) {
    addUnit("foo.service", "[Service]\nExecStart=/bin/foo\n");
    writeFile(calls + ".fail-reload", "");
    Outcome r = run({"enable", "foo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(registry), "foo.service\n");
    EXPECT_TRUE(fs::exists(dropin("foo.service")));
}

TEST_F(QuilletCli, ListPrintsTheRegistryAndVerboseLogsToStderr) {
    Outcome empty = run({"list"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "");

    writeFile(registry, "b\n# comment\n\na.service\nb\n");
    Outcome r = run({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "a.service\nb\n");
    EXPECT_EQ(r.err, "");

    // Entries are compared as stored: "foo" is not foo.service.
    Outcome verbose = run({"list", "-v"});
    EXPECT_EQ(verbose.out, "a.service\nb\n");
    EXPECT_EQ(verbose.err, "");  // list itself logs nothing

    Outcome logged = run({"--verbose", "rm", "x"});
    EXPECT_EQ(logged.status, 0);
    EXPECT_EQ(logged.out, "No override for 'x.service' (nothing to remove).\n");
    auto errLines = lines(logged.err);
    ASSERT_FALSE(errLines.empty());
    for (const auto& l : errLines) EXPECT_TRUE(l.starts_with("<info> ")) << l;
    EXPECT_NE(logged.err.find("rm: removing override for \"x.service\""), std::string::npos) << logged.err;
}

TEST_F(QuilletCli, ListWritesTheWholeListAtOnce) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace to count the writes";
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "service-%04d.service\n", i);  // in the listed order
        text += name;
    }
    writeFile(registry, text);
    std::string trace = tmp / "io/trace";
    // The leak checker cannot run under a tracer.
    Outcome r = run({"list"}, {"ASAN_OPTIONS=detect_leaks=0"},
                    {"/usr/bin/strace", "-f", "-qq", "-e", "trace=write", "-o", trace});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), text.size());
    EXPECT_TRUE(r.out == text);
    int writes = 0;
    for (const auto& l : lines(readFile(trace))) writes += l.find("write(1,") != std::string::npos;
    EXPECT_EQ(writes, 1) << readFile(trace).substr(0, 2000);
}

TEST_F(QuilletCli, WrapRefusesWhenNotStartedBySystemd) {
    Outcome r = run({"wrap", "--", "/bin/true"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "exec-wrapper: refusing: INVOCATION_ID not set (systemd 230+ always injects it for service ExecStart; "
              "this process was not started by systemd)\n"
              "exec-wrapper: refusing to run outside a systemd system service\n"
              "  (this wrapper must be invoked by systemd as an ExecStart=,\n"
              "   not run manually; see /usr/share/doc/quillet)\n");
}

}  // namespace
