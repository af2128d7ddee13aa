// The incremental layer of a snapshot, for a booted deployment whose /usr and /opt overlays are
// mounted as the boot process mounts them, in a throwaway installation with real repositories.
#include "internal/subcmd/admin/backup/increment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "internal/errtypes/errtypes.h"
#include "internal/overlay/testutil.h"
#include "internal/subcmd/admin/deploy/sockets.h"
#include "internal/subcmd/admin/gc/gc_testing.h"
#include "pkg/file/file.h"

namespace vt::admin {
namespace {

namespace ot = overlay::testing;
using testing::Deployment;
using testing::GcInstallation;
using testing::layerDir;
using testing::overlayDir;
using testing::sysDir;

#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

const std::string L1 = "a1a1a1a1a1a1a1a1";  // the lower layer
const std::string L2 = "b2b2b2b2b2b2b2b2";  // a shared /opt upper layer

void inNamespace(const std::function<void()>& body) {
    int status = nstest::runInPrivateNamespace([&] {
        (void)logger();
        body();
    });
    EXPECT_EQ(status, 0);
}

void kernelSet(const std::string& dir, const std::string& version) {
    for (const char* f : {"vmlinuz-", "initrd.img-", "config-", "System.map-"})
        if (!nstest::makeDirs(dir) || !nstest::writeFile(path::join(dir, f + version), f + version))
            testing::die("write a kernel set");
}

// The booted deployment `a` with `cfg`, its system deployment and checkout holding a little
// of each tree, the lower layer L1 and the /opt layer L2, and a kernel set in /boot.
struct Booted {
    GcInstallation inst;
    Deployment a;

    // `dataFsSize`: a file system of that size of its own under the data deployments.
    explicit Booted(const deploycfg::Config& cfg, const std::string& dataFsSize = "") {
        if (!dataFsSize.empty() && !nstest::mountTmpfs(std::string(kDataDir), "mode=0755,size=" + dataFsSize))
            testing::die("mount the data deployments' file system");
        a = inst.make('a', cfg);
        inst.layer(L1);
        inst.layer(L2);
        ot::build(sysDir(a), {ot::file("etc/sys.conf", "sys\n"), ot::file("usr/bin/systool", "tool\n", 0755),
                              ot::file("opt/sysopt", "sys opt\n")});
        ot::build(a.checkout(), {ot::file("etc/data.conf", "data\n"), ot::file("usr/share/d", "data\n")});
        kernelSet("/boot", "6.1");
    }

    // Mounts /usr and /opt with the layers the configuration names.
    void boot(const deploycfg::Config& cfg) {
        auto usrDir = [&](const std::string& ref) {
            return ref == "none" ? std::string() : deploycfg::getModifyDirMap(ref, a.id)["usr"];
        };
        auto optDir = [&](const std::string& ref) {
            return ref == "none" ? std::string() : deploycfg::getModifyDirMap(ref, a.id)["opt"];
        };
        inst.bootLive(a, usrDir(cfg.Lower), optDir(cfg.OptLowerRef()), usrDir(cfg.Upper), optDir(cfg.OptUpperRef()));
    }
};

deploycfg::Config config(const std::string& upper, const std::string& lower, const std::string& optUpper = "",
                         int64_t time = 0) {
    deploycfg::Config cfg;
    cfg.Upper = upper;
    cfg.Lower = lower;
    cfg.OptUpper = optUpper;
    cfg.Time = time;
    return cfg;
}

// What a backup must leave behind besides its commit: no mount and no temporary tree.
std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& name : testing::treeOf({std::string(kDataDir)}))
        if (path::base(name).starts_with("tmp-")) out.push_back(name);
    std::string mounts = nstest::readFile("/proc/self/mounts");
    if (mounts.find(" /persistent/ostree/data/tmp-") != std::string::npos) out.push_back("a mount: " + mounts);
    return out;
}

// The paths of a commit, each with its type letter and, for regular files, its content.
std::map<std::string, std::string> commitTree(const std::string& commit) {
    std::string dir = "/tmp/check-" + commit.substr(0, 8);
    auto r = ostree::CheckOutWithOptions(std::string(kDataRepo), commit, "", dir, {});
    if (!r) testing::die("check out " + commit + ": " + r.error().text());
    std::map<std::string, std::string> out;
    for (const auto& p : testing::treeOf({dir})) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) continue;
        std::string rel = p.substr(dir.size() + 1);
        out[rel] = S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file " + nstest::readFile(p) : "other";
    }
    return out;
}

std::set<std::string> namesUnder(const std::map<std::string, std::string>& tree, const std::string& prefix) {
    std::set<std::string> out;
    for (const auto& [k, v] : tree)
        if (k.starts_with(prefix)) out.insert(k.substr(prefix.size()));
    return out;
}

// The working directory, sampled from another thread while `body` runs.
std::vector<std::string> cwdWhile(const std::function<void()>& body) {
    std::atomic<bool> done{false};
    std::vector<std::string> seen;
    std::thread sampler([&] {
        char buf[4096];
        std::string last;
        while (!done) {
            ssize_t n = ::readlink("/proc/self/cwd", buf, sizeof buf);
            std::string cwd(buf, n > 0 ? static_cast<size_t>(n) : 0);
            if (cwd != last) seen.push_back(last = cwd);
        }
    });
    body();
    done = true;
    sampler.join();
    return seen;
}

TEST(BootedEnvInfo, ComesFromTheLiveOverlaysAndTheConfiguration) {
    NEEDS_ROOT();
    inNamespace([] {
        deploycfg::Config cfg = config("default", L1, L2, 1700000000);
        Booted b(cfg);
        b.boot(cfg);
        auto env = getBootedEnvInfo();
        ASSERT_TRUE(env) << env.error().text();
        EXPECT_EQ(env->Cfg.Upper, "default");
        EXPECT_EQ(env->Cfg.Lower, L1);
        EXPECT_EQ(env->Cfg.OptUpper, L2);
        EXPECT_EQ(env->Cfg.OptLower, L1);
        EXPECT_EQ(env->BootedDataDeployID, b.a.id);
        EXPECT_EQ(env->SysDeployID, b.a.sysID);
        EXPECT_EQ(env->DataCommitID, b.a.dataCommit);
        EXPECT_EQ(env->SysCommitID, b.a.sysCommit);
        EXPECT_EQ(env->BootedFullCfg, cfg);
        EXPECT_EQ(env->SysDeployDir, sysDir(b.a));
        EXPECT_EQ(snapshotSysOverlayDirs(), (std::vector<std::string>{"etc", "usr"}));

        // Without a live /opt overlay there is no effective configuration.
        ASSERT_EQ(::umount2("/opt", 0), 0);
        auto missing = getBootedEnvInfo();
        ASSERT_FALSE(missing);
        EXPECT_TRUE(missing.error().text().starts_with("failed to get booted deploy config: ")) << missing.error().text();
    });
}

// Lower reference "none": the upper layer, with the /opt upper layer the configuration names.
TEST(IncrementalBackup, CommitsTheUpperLayerAsTheIncrement) {
    NEEDS_ROOT();
    inNamespace([] {
        deploycfg::Config cfg = config("default", "none", L2);
        Booted b(cfg);
        std::string etc = path::join(overlayDir(b.a.id), "etc-upper"), usr = path::join(overlayDir(b.a.id), "usr-upper");
        ot::build(etc, {ot::file("new.conf", "new\n"), ot::whiteout("sys.conf"), ot::sock("run/app.sock"),
                        ot::chr("null", 1, 3)});
        ot::build(usr, {ot::file(std::string(kSocketLostIncrementRel).substr(4), "stale list\n")});
        b.boot(cfg);
        auto env = getBootedEnvInfo();
        ASSERT_TRUE(env) << env.error().text();
        auto opt = deploycfg::ResolveOptRefs(env->BootedDataDeployID, {}, env->BootedFullCfg);
        ASSERT_TRUE(opt) << opt.error().text();

        auto commit = incrementalBackup("snapshot/s1", *env, *opt);
        ASSERT_TRUE(commit) << commit.error().text();
        EXPECT_EQ(*ostree::GetCommitFromRef(std::string(kDataRepo), "snapshot/s1-increment"), *commit);
        EXPECT_FALSE(ostree::RefExists(std::string(kSystemRepo), "snapshot/s1-increment"));
        EXPECT_FALSE(ostree::RefExists(std::string(kDataRepo), "snapshot/s1"));
        auto log = testing::run({"/usr/bin/ostree", "log", "--repo=" + std::string(kDataRepo), *commit});
        EXPECT_NE(log.find("    snapshot/s1 incremental backup\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("Parent:"), std::string::npos) << log;
        EXPECT_EQ(leftovers(), std::vector<std::string>{});

        auto tree = commitTree(*commit);
        EXPECT_EQ(namesUnder(tree, "etc/"), (std::set<std::string>{"changed", "new.conf", ".ostree-wh.sys.conf", "run"}));
        EXPECT_EQ(tree["opt/f"], "file layer " + L2);
        EXPECT_EQ(tree.count("opt/changed"), 0u);  // the deployment's own /opt layer is not the one in use
        EXPECT_EQ(tree["usr/changed"], "file changed a");
        EXPECT_EQ(namesUnder(tree, "boot/"), (std::set<std::string>{"System.map-6.1", "config-6.1", "initrd.img-6.1", "vmlinuz-6.1"}));
        // The socket is recorded by its system path in a list written anew.
        std::string list = tree[std::string(kSocketLostIncrementRel)];
        EXPECT_NE(list.find("\"/etc/run/app.sock\""), std::string::npos) << list;
        EXPECT_EQ(list.find("stale"), std::string::npos) << list;
        // The layer itself is as it was.
        EXPECT_EQ(nstest::readFile(path::join(usr, std::string(kSocketLostIncrementRel).substr(4))), "stale list\n");
        struct stat st;
        EXPECT_EQ(::lstat(path::join(etc, "run/app.sock").c_str(), &st), 0);
    });
}

// Any other lower reference: the lower layer by hard links, the upper layer merged onto it over
// the booted base, /opt from both /opt layers.
TEST(IncrementalBackup, MergesTheUpperLayerOntoTheLowerLayerWithoutWritingIntoIt) {
    NEEDS_ROOT();
    inNamespace([] {
        deploycfg::Config cfg = config("default", L1);
        Booted b(cfg);
        std::string lower = layerDir(L1);
        ot::build(lower, {ot::file("usr/lib/shared", "lower\n"), ot::file("etc/gone", "lower\n"),
                          ot::file(std::string(kSocketLostIncrementRel), "stale list\n")});
        std::string etc = path::join(overlayDir(b.a.id), "etc-upper"), usr = path::join(overlayDir(b.a.id), "usr-upper");
        ot::build(etc, {ot::whiteout("gone"), ot::whiteout("sys.conf"), ot::whiteout("data.conf")});
        ot::build(usr, {ot::file("lib/shared", "upper\n"), ot::whiteout("bin/systool")});
        b.boot(cfg);
        std::map<std::string, nlink_t> lowerLinks;
        for (const auto& p : testing::treeOf({lower})) {
            struct stat st;
            if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) lowerLinks[p] = st.st_nlink;
        }
        auto env = getBootedEnvInfo();
        ASSERT_TRUE(env) << env.error().text();
        auto opt = deploycfg::ResolveOptRefs(env->BootedDataDeployID, {}, env->BootedFullCfg);
        ASSERT_TRUE(opt) << opt.error().text();

        ASSERT_EQ(::chdir("/tmp"), 0);
        Result<std::string> commit;
        auto cwds = cwdWhile([&] { commit = incrementalBackup("snapshot/s2", *env, *opt); });
        ASSERT_TRUE(commit) << commit.error().text();
        EXPECT_EQ(cwds, std::vector<std::string>{"/tmp"});
        EXPECT_EQ(*ostree::GetCommitFromRef(std::string(kDataRepo), "snapshot/s2-increment"), *commit);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});

        auto tree = commitTree(*commit);
        // A whiteout stays where the base shows the file; a file only the lower layer had goes.
        EXPECT_EQ(namesUnder(tree, "etc/"),
                  (std::set<std::string>{"f", "changed", ".ostree-wh.sys.conf", ".ostree-wh.data.conf"}));
        EXPECT_EQ(tree["usr/lib/shared"], "file upper\n");
        EXPECT_EQ(tree["usr/f"], "file layer " + L1);
        EXPECT_EQ(tree["usr/bin/.ostree-wh.systool"], "file ");
        EXPECT_EQ(namesUnder(tree, "opt/"), (std::set<std::string>{"f", "changed"}));
        EXPECT_EQ(tree["opt/f"], "file layer " + L1);
        // No socket: the lower layer's old list does not reach the layer.
        EXPECT_EQ(tree.count(std::string(kSocketLostIncrementRel)), 0u);
        EXPECT_EQ(namesUnder(tree, "boot/"), (std::set<std::string>{"System.map-6.1", "config-6.1", "initrd.img-6.1", "vmlinuz-6.1"}));

        // The lower layer's files were linked, never written: same content, same links.
        EXPECT_EQ(nstest::readFile(path::join(lower, "usr/lib/shared")), "lower\n");
        EXPECT_EQ(nstest::readFile(path::join(lower, kSocketLostIncrementRel)), "stale list\n");
        for (const auto& [p, n] : lowerLinks) {
            struct stat st;
            ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
            EXPECT_EQ(st.st_nlink, n) << p;
        }
    });
}

// prepareIncrementalLayer fills a directory of the caller's (as the export does) and stops at
// the first failing step without leaving a mount or a work directory behind.
TEST(IncrementalBackup, FailuresLeaveNoMountOrWorkDirectory) {
    NEEDS_ROOT();
    struct Case {
        const char* what;
        const char* message;
        std::function<void(Booted&)> setup;
        bool diskFull;
    } cases[] = {
        {"a lower layer without usr", "failed to copy lower folder with hard links: ",
         [](Booted&) { ASSERT_TRUE(file::removeAll(path::join(layerDir(L1), "usr"))); }, false},
        {"too little space for the merge", "failed to check free space: ",
         [](Booted& b) {
             std::string big(3 << 20, 'x');
             ASSERT_TRUE(nstest::writeFile(path::join(overlayDir(b.a.id), "usr-upper/big"), big));
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        inNamespace([&] {
            deploycfg::Config cfg = config("default", L1);
            // A small file system under the data deployments, with room for the deployments.
            Booted b(cfg, "12m");
            b.boot(cfg);
            c.setup(b);
            auto env = getBootedEnvInfo();
            ASSERT_TRUE(env) << env.error().text();
            auto opt = deploycfg::ResolveOptRefs(env->BootedDataDeployID, {}, env->BootedFullCfg);
            ASSERT_TRUE(opt) << opt.error().text();
            ASSERT_TRUE(nstest::makeDirs("/tmp/export/increment"));
            auto r = prepareIncrementalLayer("/tmp/export/increment", *env, *opt);
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().text().find(c.message), std::string::npos) << r.error().text();
            EXPECT_EQ(as<errtypes::DiskFullError>(r.error()) != nullptr, c.diskFull);
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
            EXPECT_EQ(nstest::readFile("/proc/self/mounts").find("/merged "), std::string::npos);
            auto failed = incrementalBackup("snapshot/s3", *env, *opt);
            ASSERT_FALSE(failed);
            EXPECT_TRUE(failed.error().text().find(c.message) != std::string::npos) << failed.error().text();
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
            EXPECT_FALSE(ostree::RefExists(std::string(kDataRepo), "snapshot/s3-increment"));
        });
    }
}

}  // namespace
}  // namespace vt::admin
