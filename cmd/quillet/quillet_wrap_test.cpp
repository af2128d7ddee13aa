// Runs the built quillet as the wrapper of a service, the way systemd starts it, without systemd:
//   - a private mount namespace stands for the host, with /usr overlaid and made read-only per
//     mount (or with a read-only superblock, or a /usr/share mount of its own);
//   - a control group "system.slice/quillet-probe.service" below this test's own cgroup v2 group,
//     seen through a cgroup namespace, holds the service;
//   - `unshare -p -f --mount-proc` gives it a process 1 whose namespace links are readable, and
//     `unshare -m` gives the service its namespace, as PrivateMounts=yes does.
// The host's mounts and its /usr are never touched.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "cmd/quillet/test_util.h"

namespace {

using namespace vt::quillet::testutil;
namespace fs = std::filesystem;

// ns cgroup mode inner: builds the host's view of /usr, moves itself into the service's group
// and runs the inner script as process 1 of a new PID namespace.
constexpr const char* kHostScript = R"sh(set -e
ns=$1 cg=$2 mode=$3 inner=$4
mount -t tmpfs tmpfs "$ns"
mkdir "$ns/u" "$ns/w" "$ns/l" "$ns/eu" "$ns/ew"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$ns/eu,workdir=$ns/ew" /etc
mkdir -p /etc/vantrel
: > /etc/vantrel/vantrel.conf
case $mode in
ro-super)
  mkdir -p "$ns/l/share/quillet-probe"
  chmod 0777 "$ns/l/share/quillet-probe"
  mount -t overlay overlay -o "ro,lowerdir=$ns/l:/usr" /usr ;;
*)
  mount -t overlay overlay -o "lowerdir=/usr,upperdir=$ns/u,workdir=$ns/w" /usr
  mkdir -m 0777 /usr/share/quillet-probe ;;
esac
case $mode in
ro-mount)
  mount -o remount,bind,ro /usr ;;
share-mount)
  mount -t tmpfs -o mode=0755 tmpfs /usr/share
  mkdir -m 0777 /usr/share/quillet-probe
  mount -o remount,ro /usr/share
  mount -o remount,bind,ro /usr ;;
esac
echo $$ > "$cg/cgroup.procs"
exec unshare -C sh -c 'echo $$ > "$1/system.slice/quillet-probe.service/cgroup.procs" && exec unshare -p -f --mount-proc sh "$2"' sh "$cg" "$inner"
)sh";

// Helpers on PATH for the inner scripts: `service CMD...` starts CMD in a mount namespace of its
// own, as systemd does for a PrivateMounts=yes service; `nobody CMD...` runs it as an
// unprivileged user holding only an ambient CAP_SYS_ADMIN, as the drop-in grants it.
constexpr const char* kServiceHelper = "#!/bin/sh\nexec unshare -m --propagation private \"$@\"\n";
constexpr const char* kNobodyHelper =
    "#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=+sys_admin "
    "--ambient-caps=+sys_admin \"$@\"\n";
constexpr const char* kInnerPrelude = "export INVOCATION_ID=quillet-test\n";

const char* const kHostNsRefusal =
    "exec-wrapper: refusing to run in the host mount namespace\n"
    "  (PrivateMounts=yes did not isolate this process; a remount\n"
    "   here would leak to the host /usr — check the service unit)\n";

std::string cgroup2Mount() {
    for (const auto& line : lines(readFile("/proc/self/mountinfo"))) {
        size_t sep = line.find(" - ");
        if (sep == std::string::npos || line.compare(sep + 3, 8, "cgroup2 ") != 0) continue;
        std::istringstream in(line);
        std::string f;
        for (int i = 0; i < 5 && in >> f; ++i) {
        }
        return f;
    }
    return "";
}

std::string ownCgroup() {
    for (const auto& line : lines(readFile("/proc/self/cgroup"))) {
        if (line.starts_with("0::")) return line.substr(3);
    }
    return "";
}

class WrapService : public ::testing::Test {
protected:
    TempDir tmp;
    std::string quillet = tmp / "quillet";
    std::string base;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for mount, PID and cgroup namespaces";
        std::string mnt = cgroup2Mount();
        std::string own = ownCgroup();
        if (mnt.empty() || own.empty()) GTEST_SKIP() << "no cgroup v2 hierarchy (cgroup2 is not mounted)";
        std::mt19937_64 rng(std::random_device{}());
        std::string candidate = mnt + (own == "/" ? "" : own) + "/quillet-test-" + std::to_string(getpid()) + "-" +
                                std::to_string(rng() % 1000000000);
        std::error_code ec;
        fs::create_directories(candidate + "/system.slice/quillet-probe.service", ec);
        if (ec) GTEST_SKIP() << "the cgroup v2 hierarchy at " << mnt << " is not writable: " << ec.message();
        base = candidate;

        Outcome probe = spawn({"unshare", "-p", "-f", "--mount-proc", "true"}, baseEnv("/nonexistent"), tmp.path());
        if (probe.status != 0) GTEST_SKIP() << "cannot create a PID namespace: " << probe.err;

        // A copy that the unprivileged user can run wherever the build tree lives.
        fs::copy_file(QUILLET_BIN, quillet);
        chmod(quillet.c_str(), 0755);
        fs::create_directories(tmp / "ns");
        writeFile(tmp / "bin/service", kServiceHelper);
        writeFile(tmp / "bin/nobody", kNobodyHelper);
        chmod((tmp / "bin/service").c_str(), 0755);
        chmod((tmp / "bin/nobody").c_str(), 0755);
    }

    void TearDown() override {
        if (base.empty()) return;
        for (const std::string& dir : {base + "/system.slice/quillet-probe.service", base + "/system.slice", base})
            removeCgroup(dir);
    }

    // A group empties once its processes are reaped, which under load can take a while after the
    // PID namespace's process 1 ended: wait for it, kill what still stays after a few seconds,
    // and fail the test if the group cannot be removed, rather than leave it on the host.
    static void removeCgroup(const std::string& dir) {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        bool killed = false;
        while (rmdir(dir.c_str()) != 0) {
            if (errno == ENOENT) return;
            if (errno != EBUSY) break;
            if (!killed && Clock::now() - start > std::chrono::seconds(5)) {
                std::ofstream(dir + "/cgroup.kill") << "1\n";
                killed = true;
            }
            if (Clock::now() - start > std::chrono::seconds(30)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (rmdir(dir.c_str()) != 0 && errno != ENOENT)
            ADD_FAILURE() << "the control group " << dir << " stays: " << std::strerror(errno) << "\n"
                          << readFile(dir + "/cgroup.procs");
    }

    Outcome runService(const std::string& mode, const std::string& inner) {
        writeFile(tmp / "inner.sh", std::string(kInnerPrelude) + inner);
        std::vector<std::string> env = baseEnv(tmp / "bin");
        env.push_back("Q=" + quillet);
        // A process that changed its user may not be examined, which the leak checker needs.
        const char* asan = std::getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
        std::erase_if(env, [&](const std::string& e) { return asan && e == std::string("ASAN_OPTIONS=") + asan; });
        fs::create_directories(tmp / "io");
        return spawn({"unshare", "-m", "--propagation", "private", "sh", "-c", kHostScript, "sh", tmp / "ns", base,
                      mode, tmp / "inner.sh"},
                     env, tmp / "io");
    }
};

TEST_F(WrapService, RootServiceWritesUsrShareWhileTheHostStaysReadOnly) {
    Outcome r = runService("ro-mount", R"sh(
service "$Q" wrap -- sh -c 'echo from-service > /usr/share/quillet-probe/f && echo service-wrote'
echo "rc=$?"
if (echo x > /usr/share/quillet-probe/g) 2>/dev/null; then echo host-writable; else echo host-read-only; fi
cat /usr/share/quillet-probe/f
grep -c " /usr/share " /proc/self/mountinfo || true
)sh");
    EXPECT_EQ(r.out, "service-wrote\nrc=0\nhost-read-only\nfrom-service\n0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(WrapService, NonRootServiceIsAdmittedAndLosesSysAdminBeforeExec) {
    Outcome r = runService("ro-mount", R"sh(
service nobody sh -c 'if readlink /proc/1/ns/mnt >/dev/null 2>&1; then echo ns-readable; else echo ns-unreadable; fi'
service nobody "$Q" wrap -- sh -c 'grep -E "^Cap(Inh|Prm|Eff|Amb)" /proc/self/status; echo x > /usr/share/quillet-probe/nobody && echo wrote'
echo "rc=$?"
service nobody "$Q" wrap --keep-cap-sys-admin -- sh -c 'grep -E "^CapAmb" /proc/self/status'
echo "rc=$?"
nobody "$Q" wrap -- sh -c 'echo ran-in-host-namespace'
echo "rc=$?"
)sh");
    EXPECT_EQ(r.out,
              "ns-unreadable\n"
              "CapInh:\t0000000000000000\n"
              "CapPrm:\t0000000000000000\n"
              "CapEff:\t0000000000000000\n"
              "CapAmb:\t0000000000000000\n"
              "wrote\n"
              "rc=0\n"
              "CapAmb:\t0000000000200000\n"
              "rc=0\n"
              "rc=1\n");
    EXPECT_EQ(r.err, kHostNsRefusal);
}

TEST_F(WrapService, ServiceWithoutTheCapabilityFailsAtTheBindAndLeavesTheParentMount) {
    Outcome r = runService("ro-mount", R"sh(
service setpriv --reuid=65534 --regid=65534 --clear-groups "$Q" wrap -- sh -c 'echo ran'
echo "rc=$?"
)sh");
    EXPECT_EQ(r.out, "rc=1\n");
    EXPECT_EQ(r.err, "exec-wrapper: bind /usr/share failed, refusing to remount parent: operation not permitted\n");
}

TEST_F(WrapService, HostNamespaceIsRefusedAndLeftAlone) {
    Outcome r = runService("ro-mount", R"sh(
"$Q" wrap -- sh -c 'echo ran'
echo "rc=$?"
grep -c " /usr/share " /proc/self/mountinfo || true
grep " /usr " /proc/self/mountinfo | cut -d" " -f6 | cut -d, -f1
)sh");
    EXPECT_EQ(r.out, "rc=1\n0\nro\n");
    EXPECT_EQ(r.err, kHostNsRefusal);
}

TEST_F(WrapService, ReadOnlySuperblockFailsInsteadOfStartingAnUnwritableService) {
    Outcome r = runService("ro-super", R"sh(
service "$Q" wrap -- sh -c 'echo ran'
echo "rc=$?"
)sh");
    EXPECT_EQ(r.out, "rc=1\n");
    EXPECT_EQ(r.err, "exec-wrapper: /usr/share is not writable: its file system is read-only\n");
}

TEST_F(WrapService, WritableUsrShareIsNotMountedAgain) {
    Outcome r = runService("writable", R"sh(
service "$Q" wrap -- sh -c 'grep -c " /usr/share " /proc/self/mountinfo; echo x > /usr/share/quillet-probe/f && echo wrote'
)sh");
    EXPECT_EQ(r.out, "0\nwrote\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(WrapService, UsrShareMountPointIsRemountedInPlace) {
    Outcome r = runService("share-mount", R"sh(
service "$Q" wrap -- sh -c 'grep " /usr/share " /proc/self/mountinfo | wc -l; grep " /usr/share " /proc/self/mountinfo | cut -d" " -f6 | cut -d, -f1; echo x > /usr/share/quillet-probe/f && echo wrote'
)sh");
    EXPECT_EQ(r.out, "1\nrw\nwrote\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(WrapService, CommandIsExecutedAsGiven) {
    writeFile(tmp / "bad", std::string("\x01\x02\x03", 3));
    chmod((tmp / "bad").c_str(), 0755);
    Outcome r = runService("ro-mount", "BAD=" + (tmp / "bad") + R"sh(
w() { service "$Q" wrap -- "$@"; echo "rc=$?"; }
w no-such-cmd
w "$BAD"
w @/bin/sh probe-argv0 -c 'tr "\0" " " < /proc/$$/cmdline; echo'
w /bin/echo --x -v
w sh -c 'exit 7'
)sh");
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 7u) << r.out;
    EXPECT_EQ(out[0], "rc=1");
    EXPECT_EQ(out[1], "rc=1");
    EXPECT_TRUE(out[2].starts_with("probe-argv0 -c tr ")) << out[2];
    EXPECT_EQ(out[3], "rc=0");
    EXPECT_EQ(out[4], "--x -v");
    EXPECT_EQ(out[5], "rc=0");
    EXPECT_EQ(out[6], "rc=7");
    EXPECT_EQ(r.err,
              "exec-wrapper: exec: \"no-such-cmd\": executable file not found in $PATH\n"
              "exec-wrapper: exec " + (tmp / "bad") + ": exec format error\n");
}

}  // namespace
