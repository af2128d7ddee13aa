// Planning, downloading and installing an upgrade end to end in a throwaway root: real apt
// against a Debian archive served on 127.0.0.1 (a newer hello and world), an OSTree package
// remote holding world's package ref, the update service's mirror query on a private bus, and
// the query program's stand-in; the clean-up after a killed run and the lock the commands share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/subcmd/upgrade/apt/apt.h"
#include "internal/subcmd/upgrade/base/paths.h"
#include "internal/subcmd/upgrade/manager/manager.h"
#include "internal/subcmd/upgrade/plan/plan.h"
#include "internal/subcmd/upgrade/remote/remote.h"
#include "internal/subcmd/upgrade/store/store.h"
#include "internal/subcmd/upgrade/testutil.h"
#include "internal/filelock/filelock.h"
#include "internal/errtypes/errtypes.h"
#include "pkg/base/strings.h"
#include "pkg/file/file.h"
#include "pkg/ostree/ostree.h"

namespace vt::upgrade {
namespace {

using namespace testutil;
using ostree::testrepo::TempDir;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

const std::string kWorldRef = "bookworm/world/2.0/amd64";
const std::string kHelloDeb = "/persistent/ostree/debtree/cache/hello_2.0_amd64.deb";

// The fields of one package of the archive's Packages index.
struct IndexEntry {
    std::string filename, size, sha256;
};
IndexEntry indexEntry(const std::string& packages, const std::string& name) {
    IndexEntry e;
    bool in = false;
    for (const auto& l : lines(packages)) {
        if (l.starts_with("Package: ")) in = l == "Package: " + name;
        if (!in) continue;
        if (l.starts_with("Filename: ")) e.filename = l.substr(10);
        if (l.starts_with("Size: ")) e.size = l.substr(6);
        if (l.starts_with("SHA256: ")) e.sha256 = l.substr(8);
    }
    return e;
}

// `upgrade check` prints its counts last; a summary fetch on the way prints its own lines first.
std::string lastLine(const std::string& out) {
    auto l = lines(out);
    return l.empty() ? "" : l.back();
}

// A private system bus with the update service's stand-in; DBUS_SYSTEM_BUS_ADDRESS names it.
struct UpdateService {
    pid_t daemon = -1, standin = -1;
    std::string dir, log;
    explicit UpdateService(const std::vector<std::string>& args) {
        static int n = 0;
        dir = "/run/bus" + std::to_string(++n);
        log = dir + "/calls.log";
        if (!nstest::makeDirs(dir)) die("bus dir");
        std::string socket = dir + "/socket";
        daemon = nstest::spawn({"/usr/bin/dbus-daemon",
                                "--config-file=" + env("VT_SOURCE_DIR") + "/tests/standins/system-bus.conf",
                                "--address=unix:path=" + socket, "--nofork", "--nopidfile"});
        if (!nstest::waitFor(socket)) die("dbus-daemon");
        std::vector<std::string> a{env("VT_BUILD_DIR") + "/tests/standins/bus_standin", "--address", "unix:path=" + socket,
                                   "--log", log, "--ready-file", dir + "/ready", "--services", "update"};
        a.insert(a.end(), args.begin(), args.end());
        standin = nstest::spawn(a);
        if (!nstest::waitFor(dir + "/ready")) die("bus stand-in");
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    }
    ~UpdateService() {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        nstest::stop(standin);
        nstest::stop(daemon);
    }
};

// A status descriptor as a caller passes it: a number the process inherited (its standard
// input, recorded at start) now names the status file.
struct StatusSink {
    int fd = 0;
    StatusSink() {
        int f = ::open("/tmp/status", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (f < 0 || ::dup2(f, fd) != fd) die("status file");
        ::close(f);
    }
    // The lines written since the last call.
    std::vector<std::string> take() {
        std::string text = nstest::readFile("/tmp/status");
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) die("truncate status");
        return lines(text);
    }
};

class Planning : public UpgradeRootTest {
protected:
    void SetUp() override {
        UpgradeRootTest::SetUp();
        if (IsSkipped()) return;
        bypassProxies();
        ::unsetenv(kAptOptionEnv.data());
        mustRun({"bash", env("VT_SOURCE_DIR") + "/internal/subcmd/upgrade/testdata/make_apt_repo.sh", src_.path(),
                 "hello:2.0", "world:2.0"});
        makeSourceRepo(src_.path() + "/ostree", {kWorldRef});
        packages_ = ostree::testrepo::readFile(src_.path() + "/debian/dists/bookworm/main/binary-amd64/Packages");
        log_ = logDir_.path() + "/requests";
    }

    // Inside the root: apt pointed at the served archive alone, hello and world 1.0 installed,
    // an empty system deployment, the package remote "pkgs" in the data repository.
    void enterRoot(const std::string& archive, const std::string& ostreeUrl) {
        enterUpgradeRoot(root_, {env("VT_SOURCE_DIR"), env("VT_BUILD_DIR")});
        if (!nstest::mountTmpfs("/etc/apt") || !nstest::makeDirs("/etc/apt/apt.conf.d") ||
            !nstest::makeDirs("/etc/apt/sources.list.d") || !nstest::makeDirs("/etc/apt/preferences.d") ||
            !nstest::writeFile("/etc/apt/sources.list", "deb [trusted=yes] " + archive + " bookworm main\n") ||
            !nstest::writeFile("/etc/apt/apt.conf.d/90test",
                               "APT::Sandbox::User \"root\";\nAcquire::Languages \"none\";\n"
                               "APT::Architectures { \"amd64\"; };\nDir::State::status \"/usr/lib/dpkg/var/status\";\n"))
            die("apt configuration");
        writeDpkgStatus({{"hello", "1.0", "amd64"}, {"world", "1.0", "amd64"}});
        const std::string id = std::string(64, 'a') + ".0";
        writableOverlay("/usr/share");
        writableOverlay("/usr/bin");
        std::string db = "/sysroot/ostree/deploy/orvane/deploy/" + id + "/usr/lib/dpkg/var";
        if (!nstest::makeDirs("/usr/share/vantrel/state") ||
            !nstest::writeFile("/usr/share/vantrel/state/ostree-parent", id + "\n") || !nstest::makeDirs(db + "/info") ||
            !nstest::writeFile(db + "/status", "") || !nstest::makeDirs("/var/lib/vantrel/lists"))
            die("system deployment");
        if (run({"apt-get", "update", "-q"}).status != 0) die("apt-get update");
        if (!ostreeAddRemote(std::string(kDataRepo), "pkgs", {{"url", ostreeUrl}, {"gpg-verify", "false"}}))
            die("package remote");
    }

    void useRoutelles(bool on, const std::string& mainSource) {
        std::string text = on ? "Acquire::Routelles::Enable \"true\";\nAcquire::Routelles::MainSource \"" + mainSource +
                                    "\";\nAcquire::Routelles::MirrorSource \"http://mirror.example/debian\";\n"
                              : "";
        if (!nstest::writeFile("/etc/apt/apt.conf.d/95routelles", text)) die("routelles");
    }

    std::string debSha256(const std::string& path) { return mustRun({"sha256sum", path}).out.substr(0, 64); }

    TempDir src_, logDir_;
    std::string packages_, log_;
};

TEST_F(Planning, AptPlannerDecidesFetchesAndReusesTheCaches) {
    ScriptServer server(src_.path(), log_);
    const std::string archive = server.url() + "debian";
    const IndexEntry hello = indexEntry(packages_, "hello"), world = indexEntry(packages_, "world");

    nstest::runInPrivateNamespace([&] {
        enterRoot(archive, server.url() + "ostree");
        StatusSink status;

        // The facts: apt's plan, codenames from apt policy, the download URIs.
        PackageAnalyzer a;
        captureStdout([&] {
            auto got = NewPackageAnalyzer();
            ASSERT_TRUE(got) << got.error().text();
            a = std::move(*got);
        });
        std::vector<std::string> inst;
        for (const auto& r : a.AptRecords)
            if (r.RecordType == "Inst") inst.push_back(r.PackageName + " " + r.InstalledVersion + " " + r.CandidateVersion +
                                                       " " + r.Origins + " " + r.Architecture);
        EXPECT_EQ(inst, (std::vector<std::string>{"hello 1.0 2.0 Orvane:12/bookworm amd64",
                                                  "world 1.0 2.0 Orvane:12/bookworm amd64"}));
        EXPECT_EQ(a.CodeNameMap, (std::map<std::string, std::string>{{"hello", "bookworm"}, {"world", "bookworm"}}));
        ASSERT_TRUE(a.DownloadInfoMap.contains("hello"));
        EXPECT_EQ(a.DownloadInfoMap["hello"],
                  (DownloadInfo{archive + "/" + hello.filename, "hello_2.0_amd64.deb", std::stoll(hello.size),
                                "SHA256:" + hello.sha256}));

        // The mirror query answering each of its ways; world's ref is pulled unless the
        // service sends the package to another mirror.
        const std::string worldUri = archive + "/" + world.filename;
        struct Way {
            std::vector<std::string> args;
            bool asDeb;
        };
        const std::vector<Way> ways = {
            {{}, false},                                             // the URI unchanged
            {{"--query-reply", archive + "/elsewhere.deb"}, false},  // within the main source
            {{"--query-reply", "http://mirror.example/debian/" + world.filename}, true},
            {{"--query-error", "org.example.Error.Failed"}, false},
        };
        useRoutelles(true, archive);
        for (const auto& w : ways) {
            SCOPED_TRACE(w.args.empty() ? "unchanged" : w.args[1]);
            UpdateService bus(w.args);
            DownloadPolicy p = a.GetDownloadPolicy();
            EXPECT_TRUE(p.DebDownloadInfoMap.contains("hello"));
            EXPECT_EQ(p.DebDownloadInfoMap.contains("world"), w.asDeb);
            EXPECT_EQ(p.OstreeDownloadInfoMap.contains("world"), !w.asDeb);
            std::string calls = nstest::readFile(bus.log);
            EXPECT_NE(calls.find("\"args\":[\"" + worldUri + "\",\"" + archive + "\",\"http://mirror.example/debian\"]"),
                      std::string::npos)
                << calls;
        }
        useRoutelles(false, "");

        // A pair whose first pull step fails hands its incomplete refs over to apt.
        ASSERT_TRUE(ostreeAddRemote(std::string(kDataRepo), "dead", {{"url", "http://127.0.0.1:9/none"}, {"gpg-verify", "false"}}));
        DownloadPolicy deadPolicy;
        deadPolicy.OstreeDownloadInfoMap["world"] =
            OstreeDownloadInfo{{"world", "2.0", "amd64"}, std::string(kDataRepo), "dead", kWorldRef};
        deadPolicy.DownloadInfoMap = a.DownloadInfoMap;
        ASSERT_TRUE(file::mkdirAll("/persistent/ostree/debtree/cache", 0755));
        captureStdout([&] {
            auto r = deadPolicy.Download(Checkout::No, StatusFile::fromInherited(status.fd), 0);
            ASSERT_TRUE(r) << r.error().text();
        });
        ASSERT_TRUE(deadPolicy.DebDownloadInfoMap.contains("world"));
        EXPECT_EQ(deadPolicy.DebDownloadInfoMap["world"].Hash, "SHA256:" + world.sha256);
        EXPECT_EQ(debSha256("/persistent/ostree/debtree/cache/world_2.0_amd64.deb"), world.sha256);
        EXPECT_EQ(status.take().back(), "dlstatus:1:100.0000:");
        ASSERT_TRUE(file::removeFile("/persistent/ostree/debtree/cache/world_2.0_amd64.deb"));
        ASSERT_TRUE(ostree::DeleteRemote(std::string(kDataRepo), "dead"));

        // Without the query program the manager falls back to the apt planner, checkout off.
        ostreeManager m(status.fd);
        captureStdout([&] {
            auto r = m.Download(0);
            ASSERT_TRUE(r) << r.error().text();
        });
        auto progress = status.take();
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), "dlstatus:1:100.0000:");
        for (const auto& l : progress) EXPECT_TRUE(l.starts_with("dlstatus:1:") && l.ends_with(":")) << l;
        EXPECT_EQ(debSha256(kHelloDeb), hello.sha256) << mustRun({"ls", "-l", kHelloDeb}).out << hello.size
                                                      << mustRun({"sha256sum", src_.path() + "/debian/" + hello.filename}).out;
        EXPECT_TRUE(IsValidOstreeRef(std::string(kDataRepo), kWorldRef));
        EXPECT_FALSE(file::lstatPath("/persistent/ostree/debtree/packages"));

        // A second run finds everything cached and downloads nothing.
        PackageAnalyzer again;
        captureStdout([&] {
            auto got = NewPackageAnalyzer();
            ASSERT_TRUE(got) << got.error().text();
            again = std::move(*got);
        });
        CachedStatus cs = again.GetCachedStatus();
        EXPECT_EQ(cs.cached, (std::vector<std::string>{"hello", "world"}));
        EXPECT_TRUE(cs.pending.empty());
        std::string before = nstest::readFile(log_);
        captureStdout([&] { ASSERT_TRUE(again.Download(Checkout::No, StatusFile::fromInherited(status.fd), 0)); });
        EXPECT_EQ(status.take(), (std::vector<std::string>{"dlstatus:1:100.0000:"}));
        std::string after = nstest::readFile(log_).substr(before.size());
        EXPECT_EQ(after.find("/pool/"), std::string::npos) << after;

        // A corrupted cached .deb of the right size is planned and downloaded again.
        std::string data = nstest::readFile(kHelloDeb);
        data[data.size() / 2] ^= 0x55;
        ASSERT_TRUE(nstest::writeFile(kHelloDeb, data));
        cs = again.GetCachedStatus();
        EXPECT_EQ(cs.pending, (std::vector<std::string>{"hello"}));
        captureStdout([&] { ASSERT_TRUE(again.Download(Checkout::No, StatusFile::fromInherited(status.fd), 0)); });
        EXPECT_EQ(debSha256(kHelloDeb), hello.sha256);
        EXPECT_EQ(status.take().back(), "dlstatus:1:100.0000:");

        // With checkout on (the first hundredth of an upgrade) the cached ref is checked out
        // and the last line is the checkout's own.
        ASSERT_TRUE(file::mkdirAll("/persistent/ostree/debtree/packages", 0755));
        captureStdout([&] { ASSERT_TRUE(again.Download(Checkout::Yes, StatusFile::fromInherited(status.fd), 0)); });
        EXPECT_EQ(status.take(), (std::vector<std::string>{"dlstatus:1:1.0000:"}));
        EXPECT_EQ(nstest::readFile("/persistent/ostree/debtree/packages/world_2.0_amd64.deb/usr/share/doc/wor/x"),
                  "content of " + kWorldRef);

        // A closed status descriptor gives no status file: the download still runs.
        EXPECT_FALSE(StatusFile::fromInherited(77).present());
        int own = ::open("/tmp/own", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_FALSE(StatusFile::fromInherited(own).present());
        ::close(own);
        ASSERT_TRUE(file::removeFile(kHelloDeb));
        ostreeManager closed(77);
        captureStdout([&] { ASSERT_TRUE(closed.Download(0)); });
        EXPECT_EQ(debSha256(kHelloDeb), hello.sha256);
    });
}

TEST_F(Planning, QueryPlannerAndCheck) {
    ScriptServer server(src_.path(), log_);
    const std::string archive = server.url() + "debian";
    const IndexEntry hello = indexEntry(packages_, "hello"), world = indexEntry(packages_, "world");
    auto answerOf = [&](const std::string& name, const IndexEntry& e) {
        return "{\"name\":\"" + name + "\",\"installed_version\":\"1.0\",\"candidate_version\":\"2.0\","
               "\"architecture\":\"amd64\",\"codename\":\"bookworm\",\"site\":\"Orvane\",\"size\":" + e.size +
               ",\"hash\":\"SHA256:" + e.sha256 + "\",\"URI\":\"" + archive + "/" + e.filename + "\",\"extra\":1}";
    };
    const std::string answer = "[" + answerOf("hello", hello) + "," + answerOf("world", world) + "]";

    nstest::runInPrivateNamespace([&] {
        enterRoot(archive, server.url() + "ostree");
        StatusSink status;
        const std::string vantrel = env("VT_BUILD_DIR") + "/cmd/vantrel/vantrel";
        auto check = [&] { return run({vantrel, "upgrade", "check"}); };

        // Without the query program `check` asks apt.
        auto r = check();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(lastLine(r.out), "Total count:2, Need download count: 2");

        // The stand-in, with the source settings taken from the apt options.
        ASSERT_TRUE(nstest::writeFile("/usr/bin/karsto-upgrade-query",
                                      nstest::readFile(env("VT_SOURCE_DIR") + "/tests/standins/karsto-upgrade-query"), 0755));
        ASSERT_TRUE(nstest::writeFile("/run/answer.json", answer));
        ASSERT_TRUE(nstest::writeFile("/tmp/a.list", "deb [trusted=yes] " + archive + " bookworm main\n"));
        ASSERT_TRUE(nstest::makeDirs("/tmp/parts.d"));
        ::setenv("KARSTO_QUERY_ANSWER", "/run/answer.json", 1);
        ::setenv("KARSTO_QUERY_LOG", "/run/query.log", 1);
        ::setenv(kAptOptionEnv.data(), "-o Dir::Etc::SourceList=/tmp/a.list -o Dir::Etc::SourceParts=/tmp/parts.d", 1);
        const std::string args = "--json\n--allow-downgrades\n--sourcelist\n/tmp/a.list\n--sourceparts\n/tmp/parts.d\n.\n";

        r = check();
        EXPECT_EQ(lastLine(r.out), "Total count:2, Need download count: 2");
        EXPECT_EQ(nstest::readFile("/run/query.log"), args);

        // The download-only run: world's ref pulled and checked out, hello fetched by apt.
        ostreeManager m(status.fd);
        captureStdout([&] {
            auto d = m.Download(0);
            ASSERT_TRUE(d) << d.error().text();
        });
        EXPECT_EQ(nstest::readFile("/run/query.log"), args + args);
        auto progress = status.take();
        ASSERT_GE(progress.size(), 2u);
        EXPECT_EQ(progress.front(), "dlstatus:1:0.0000:");
        EXPECT_EQ(progress.back(), "dlstatus:1:100.0000:");
        EXPECT_EQ(debSha256(kHelloDeb), hello.sha256);
        EXPECT_TRUE(file::lstatPath("/persistent/ostree/debtree/packages/world_2.0_amd64.deb/usr/share/doc/wor/x"));
        EXPECT_FALSE(file::lstatPath("/sysroot/ostree/debtree/packages/world_2.0_amd64.deb"));

        r = check();
        EXPECT_EQ(lastLine(r.out), "Total count:2, Need download count: 0");
        auto cs = GetCachedStatusByQuery();
        ASSERT_TRUE(cs) << cs.error().text();
        EXPECT_EQ(cs->cached, (std::vector<std::string>{"hello", "world"}));

        // Nothing left to fetch: no initial line, still the final one.
        captureStdout([&] { ASSERT_TRUE(m.Download(0)); });
        EXPECT_EQ(status.take(), (std::vector<std::string>{"dlstatus:1:100.0000:"}));

        // An empty codename never counts as a current ref.
        std::string noCodename = answer;
        for (size_t at; (at = noCodename.find("\"codename\":\"bookworm\"")) != std::string::npos;)
            noCodename.replace(at, 21, "\"codename\":\"\"");
        ASSERT_TRUE(nstest::writeFile("/run/answer.json", noCodename));
        cs = GetCachedStatusByQuery();
        ASSERT_TRUE(cs);
        EXPECT_EQ(cs->pending, (std::vector<std::string>{"world"}));
        ASSERT_TRUE(nstest::writeFile("/run/answer.json", answer));

        // A failing query: the sentinel line, and the manager falls back to apt.
        ::setenv("KARSTO_QUERY_EXIT", "1", 1);
        auto q = DownloadByQuery(Checkout::No, StatusFile(), 0);
        ASSERT_FALSE(q);
        EXPECT_TRUE(q.error().text().ends_with("\nfailed to get upgrade packages by query")) << q.error().text();
        EXPECT_TRUE(is<FailedToGetUpgrade>(q.error()));
        captureStdout([&] { ASSERT_TRUE(m.Download(0)); });
        EXPECT_EQ(status.take(), (std::vector<std::string>{"dlstatus:1:100.0000:"}));
        r = check();
        EXPECT_EQ(lastLine(r.out), "Total count:2, Need download count: 0");
        ::unsetenv("KARSTO_QUERY_EXIT");
        ::unsetenv(kAptOptionEnv.data());
    });
}

TEST_F(Planning, LocalRepositoryInstallsThePlan) {
    ScriptServer server(src_.path(), log_);
    const std::string archive = server.url() + "debian";

    nstest::runInPrivateNamespace([&] {
        enterRoot(archive, server.url() + "ostree");
        // dpkg and apt share the installation's database.
        ASSERT_EQ(::symlink("/usr/lib/dpkg/var", "/var/lib/dpkg"), 0);
        for (const char* d : {"/usr/lib/dpkg/var/updates", "/usr/lib/dpkg/var/triggers"}) ASSERT_TRUE(nstest::makeDirs(d));
        ASSERT_TRUE(nstest::writeFile("/usr/lib/dpkg/var/available", ""));
        const std::string dir = "/persistent/ostree/debtree/ovl-mnt";
        ASSERT_TRUE(file::mkdirAll(dir, 0755));
        auto records = GetUpgradablePkgs();
        ASSERT_TRUE(records) << records.error().text();
        ASSERT_EQ(records->size(), 4u);  // Inst and Conf of hello and world

        // A planned package without its file: nothing is left behind.
        auto missing = prepareLocalAptRepo(*records, dir);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().text(),
                  "failed to link local repo packages: failed to stat package file " + dir +
                      "/hello_2.0_amd64.deb for local apt repository: stat " + dir +
                      "/hello_2.0_amd64.deb: no such file or directory");
        EXPECT_FALSE(file::lstatPath("/persistent/ostree/debtree/local-repo"));

        for (const char* p : {"hello=2.0", "world=2.0"}) {
            auto r = DebDownloadByApt(p, dir, 0, nullptr);
            ASSERT_TRUE(r) << r.error().text();
        }
        auto twice = *records;
        twice.push_back(twice.front());
        auto repo = prepareLocalAptRepo(twice, dir);
        ASSERT_TRUE(repo) << repo.error().text();
        const std::string local = "/persistent/ostree/debtree/local-repo";
        EXPECT_EQ(repo->config.repoDir, local);
        char target[256] = {};
        ASSERT_GT(::readlink((local + "/hello_2.0_amd64.deb").c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target), dir + "/hello_2.0_amd64.deb");
        EXPECT_NE(nstest::readFile(local + "/Packages").find("Package: world\n"), std::string::npos);
        EXPECT_TRUE(nstest::readFile(local + "/Release").starts_with("Origin: local\nLabel: local\nSuite: local\nArchitecture: amd64\nDate: "));
        EXPECT_EQ(nstest::readFile(local + "/sources.list"), "deb [trusted=yes] file://" + local + " ./\n");
        EXPECT_EQ(nstest::readFile(local + "/preferences"), "Package: *\nPin: origin \"\"\nPin-Priority: 1000\n");
        repo->cleanup();
        EXPECT_FALSE(file::lstatPath(local));

        // The installation, with apt's status lines on the status descriptor.
        StatusSink status;
        std::string out = captureStdout([&] {
            auto r = UpgradeByLocalAptRepo(*records, dir, StatusFile::fromInherited(status.fd));
            ASSERT_TRUE(r) << r.error().text();
        });
        EXPECT_EQ(nstest::readFile("/usr/share/doc/hello/version"), "hello 2.0\n");
        auto installed = mustRun({"dpkg-query", "-W", "-f", "${Package} ${Version}\n"}).out;
        EXPECT_EQ(installed, "hello 2.0\nworld 2.0\n");
        bool pm = false;
        for (const auto& l : status.take()) pm = pm || l.starts_with("pmstatus:");
        EXPECT_TRUE(pm);
        EXPECT_FALSE(file::lstatPath(local));
    });
}

// The mounts below the package store of both repositories.
std::vector<std::string> storeMounts() {
    std::vector<std::string> out;
    for (const auto& l : lines(nstest::readFile("/proc/mounts"))) {
        auto f = strings::fields(l);
        if (f.size() < 2) continue;
        std::string dir(f[1]);
        if (dir.starts_with("/persistent/ostree/debtree") || dir.starts_with("/sysroot/ostree/debtree")) out.push_back(dir);
    }
    return out;
}

const std::vector<std::string> kCheckoutDirs = {"/sysroot/ostree/debtree/packages", "/persistent/ostree/debtree/packages"};

TEST_F(Planning, UpgradeInstallsAndLeavesNothingMountedOnEveryWayOut) {
    ScriptServer server(src_.path(), log_);
    const std::string archive = server.url() + "debian";

    nstest::runInPrivateNamespace([&] {
        enterRoot(archive, server.url() + "ostree");
        ASSERT_EQ(::symlink("/usr/lib/dpkg/var", "/var/lib/dpkg"), 0);
        for (const char* d : {"/usr/lib/dpkg/var/updates", "/usr/lib/dpkg/var/triggers"}) ASSERT_TRUE(nstest::makeDirs(d));
        ASSERT_TRUE(nstest::writeFile("/usr/lib/dpkg/var/available", ""));
        StatusSink status;
        auto m = newOSTreeManager(static_cast<uint64_t>(status.fd));
        ASSERT_TRUE(m);

        // world's package ref holds no package tree, so its checkout shows as a plain directory
        // instead of a virtual .deb: the install step fails with the package filesystems and the
        // overlay mounted, and all of them go again, as do the checkouts.
        std::string out = captureStdout([&] {
            auto r = (*m)->Upgrade(0);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(),
                      "failed to install packages: failed to prepare local apt repository: failed to link local repo "
                      "packages: package file path /persistent/ostree/debtree/ovl-mnt/world_2.0_amd64.deb is a directory");
        });
        ASSERT_FALSE(HasFailure()) << out;
        EXPECT_EQ(storeMounts(), std::vector<std::string>{});
        for (const auto& d : kCheckoutDirs) EXPECT_FALSE(file::lstatPath(d)) << d;
        EXPECT_FALSE(file::lstatPath("/persistent/ostree/debtree/local-repo"));
        EXPECT_TRUE(file::lstatPath(kHelloDeb));
        // The download is the first hundredth of the whole.
        auto took = status.take();
        ASSERT_FALSE(took.empty());
        EXPECT_EQ(took.back(), "dlstatus:1:1.0000:");
        EXPECT_EQ(mustRun({"dpkg-query", "-W", "-f", "${Package} ${Version}\n"}).out, "hello 1.0\nworld 1.0\n");

        // With world's ref gone from the remote, both come from the archive and install.
        mustRun({"ostree", "remote", "delete", "--repo=" + std::string(kDataRepo), "pkgs"});
        mustRun({"ostree", "refs", "--repo=" + std::string(kDataRepo), "--delete", kWorldRef});
        out = captureStdout([&] {
            auto r = (*m)->Upgrade(0);
            ASSERT_TRUE(r) << r.error().text();
        });
        ASSERT_FALSE(HasFailure()) << out;
        EXPECT_EQ(mustRun({"dpkg-query", "-W", "-f", "${Package} ${Version}\n"}).out, "hello 2.0\nworld 2.0\n");
        bool pm = false;
        for (const auto& l : status.take()) pm = pm || l.starts_with("pmstatus:");
        EXPECT_TRUE(pm);
        EXPECT_EQ(storeMounts(), std::vector<std::string>{});
        for (const auto& d : kCheckoutDirs) EXPECT_FALSE(file::lstatPath(d)) << d;
        EXPECT_FALSE(file::lstatPath("/persistent/ostree/debtree/local-repo"));

        // Nothing planned: the store directories are made, nothing is mounted, the checkouts
        // (a download-only run's among them) go, and the run succeeds.
        ASSERT_TRUE(nstest::makeDirs("/persistent/ostree/debtree/packages/left"));
        out = captureStdout([&] { ASSERT_TRUE((*m)->Upgrade(0)); });
        ASSERT_FALSE(HasFailure()) << out;
        for (const auto& d : kCheckoutDirs) EXPECT_FALSE(file::lstatPath(d)) << d;
        for (const char* d : {"/sysroot/ostree/debtree/archives", "/persistent/ostree/debtree/archives",
                              "/persistent/ostree/debtree/cache"})
            EXPECT_TRUE(file::lstatPath(d)) << d;
        EXPECT_EQ(storeMounts(), std::vector<std::string>{});
    });
}

// A throwaway root with the system's trees and nothing served.
class InstallStore : public UpgradeRootTest {};

TEST_F(InstallStore, LeftoversOfAKilledRunAreCleared) {
    nstest::runInPrivateNamespace([&] {
        enterUpgradeRoot(root_);
        // An overlay over a mount below it, a mount on an archive directory, a local repository.
        const std::string ovl = "/persistent/ostree/debtree/ovl-mnt";
        ASSERT_TRUE(nstest::mountTmpfs(ovl));
        ASSERT_TRUE(nstest::mountTmpfs(ovl + "/inner"));
        ASSERT_TRUE(nstest::mountTmpfs("/sysroot/ostree/debtree/archives"));
        ASSERT_TRUE(nstest::mountTmpfs("/persistent/ostree/debtree/archives2"));
        ASSERT_TRUE(nstest::makeDirs("/persistent/ostree/debtree/local-repo/lists"));
        // Checkouts, one of them cut short with its temporary directory full: the checkout of
        // that package would fail on it.
        ASSERT_TRUE(nstest::makeDirs("/persistent/ostree/debtree/packages/x_1_amd64.deb.tmp/usr/share"));
        ASSERT_TRUE(nstest::makeDirs("/sysroot/ostree/debtree/packages/y_1_amd64.deb/usr"));
        ASSERT_FALSE(CheckoutPkg("/persistent/ostree/repo", "bookworm/x/1/amd64", "x", "1", "amd64",
                                 "/persistent/ostree/debtree/packages"));
        ASSERT_TRUE(nstest::makeDirs("/persistent/ostree/debtree/cache"));
        ASSERT_TRUE(nstest::writeFile("/persistent/ostree/debtree/cache/z_1_amd64.deb", "deb"));
        clearInstallLeftovers();
        EXPECT_EQ(storeMounts(), std::vector<std::string>{"/persistent/ostree/debtree/archives2"});
        EXPECT_FALSE(file::lstatPath("/persistent/ostree/debtree/local-repo"));
        EXPECT_FALSE(file::lstatPath("/persistent/ostree/debtree/packages"));
        EXPECT_FALSE(file::lstatPath("/sysroot/ostree/debtree/packages"));
        // The .deb cache stays.
        EXPECT_EQ(nstest::readFile("/persistent/ostree/debtree/cache/z_1_amd64.deb"), "deb");
        // Nothing left: nothing to do.
        clearInstallLeftovers();
    });
}

TEST_F(InstallStore, UpgradesDownloadsAndCleaningShareOneLock) {
    nstest::runInPrivateNamespace([&] {
        enterUpgradeRoot(root_);
        ASSERT_TRUE(nstest::makeDirs(std::string(kUpgradeLockDir)));
        auto held = filelock::LockFile(std::string(kUpgradeLockFile), filelock::Wait::No, Duration::max(), nullptr);
        ASSERT_TRUE(held) << held.error().text();
        auto m = NewManager(0);
        ASSERT_TRUE(m);
        // The holder is another open file description: the lock keeps the process's own runs
        // apart as well.
        std::vector<std::pair<std::string, Result<void>>> runs;
        runs.emplace_back("upgrade", m->Upgrade(0));
        runs.emplace_back("download", m->Download(0));
        runs.emplace_back("clean", m->UpgradeClean(false, true));
        for (auto& [what, r] : runs) {
            ASSERT_FALSE(r) << what;
            auto* le = as<errtypes::LockError>(r.error());
            ASSERT_NE(le, nullptr) << what << ": " << r.error().text();
            EXPECT_EQ(le->Reason, errtypes::ReasonBusy) << what;
            EXPECT_NE(r.error().text().find(std::string(kUpgradeLockFile)), std::string::npos) << r.error().text();
        }
        EXPECT_FALSE(file::lstatPath("/sysroot/ostree/debtree/packages"));
        ASSERT_TRUE(filelock::UnlockFile(*held));
        captureStdout([&] { EXPECT_TRUE(m->UpgradeClean(false, true)); });
        // A link in the lock file's place is refused, not followed.
        ASSERT_EQ(::unlink(kUpgradeLockFile.data()), 0);
        ASSERT_EQ(::symlink("/tmp/elsewhere", kUpgradeLockFile.data()), 0);
        EXPECT_FALSE(m->UpgradeClean(false, true));
        EXPECT_FALSE(file::lstatPath("/tmp/elsewhere"));
    });
}

}  // namespace
}  // namespace vt::upgrade
