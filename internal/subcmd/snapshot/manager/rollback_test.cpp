// Rolling back to a snapshot and exporting the system, on real repositories in a throwaway
// installation: what the deploy is asked for, the GRUB defaults, the extra /var files, the
// rollback marks, the first-boot hook script (run for real), the other snapshots' removal, the
// progress lines, the free-space check of an export, and a rollback from an export file with
// its temporary refs. The deploy and the backup are a stand-in admin manager that makes a
// deployment (or the three trees) as the deployment engine would.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/errtypes/errtypes.h"
#include "internal/subcmd/admin/engine/installation_testing.h"
#include "internal/subcmd/admin/engine/progress.h"
#include "internal/subcmd/snapshot/exportfile/exportfile.h"
#include "internal/subcmd/snapshot/manager/config.h"
#include "internal/subcmd/snapshot/manager/manager.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"
#include "pkg/mount/nstest/nstest.h"
#include "pkg/ostree/ostree.h"

namespace vt::snapshot {
namespace {

#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

using interfaces::OSVersionState;
namespace at = admin::testing;

const std::string kSys(kSysRepo);
const std::string kExt(kExtRepo);
const std::string kOverlay = "/persistent/overlay/data";

std::set<std::string> names(const std::string& dir) {
    std::set<std::string> n;
    auto entries = file::readDir(dir);
    if (entries)
        for (const auto& e : *entries) n.insert(e.name);
    return n;
}

struct DeployCall {
    OSVersionState state;
    interfaces::DeployType type;
    interfaces::OptLayers opt;
};

struct Shared {
    at::Installation* inst = nullptr;
    std::vector<DeployCall> deploys;
    std::set<std::string> incrementAtDeploy;  // the extracted increment tree the deploy was given
    int gcs = 0;
    bool deployFails = false;
    bool listAtDeploy = false;  // whether the GRUB file was gone when the deploy ran
    std::string newID;
    bool sharedOpt = false;
};

class FakeAdmin : public interfaces::AbstractAdminManager {
public:
    explicit FakeAdmin(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

    Result<std::string> DeployOSForSnapshotRollback(const OSVersionState& st, interfaces::DeployType type,
                                                    interfaces::OptLayers opt) override {
        s_->deploys.push_back({st, type, opt});
        if (!st.DataIncrementDir.empty()) s_->incrementAtDeploy = names(st.DataIncrementDir);
        struct stat sb;
        s_->listAtDeploy = ::lstat("/etc/default/grub.d/16_orvane_immutable.cfg", &sb) != 0;
        if (s_->deployFails) return errorf("no kernel");
        deploycfg::Config cfg;
        cfg.OptSharedAcrossDeploys = s_->sharedOpt;
        at::Deployment n = s_->inst->deployment('n', cfg);
        s_->newID = n.id;
        if (!nstest::makeDirs(path::join(kOverlay, n.id, "usr-upper"))) return errorf("layers");
        return n.id;
    }
    Result<void> GCDeployCascade() override {
        ++s_->gcs;
        return {};
    }
    Result<OSVersionState> BackupOsToFile(interfaces::UnusedFlag, const std::string& sys, const std::string& data,
                                          const std::string& incr) override {
        // The three trees as the backup checks them out.
        if (!nstest::makeDirs(sys + "/sys/usr/lib") || !nstest::writeFile(sys + "/sys/usr/lib/os", "system tree\n") ||
            !nstest::makeDirs(data + "/data/etc") || !nstest::writeFile(data + "/data/etc/conf", "data tree\n") ||
            !nstest::makeDirs(incr + "/increment/opt") ||
            !nstest::writeFile(incr + "/increment/opt/app", std::string(20000, 'x')))
            return errorf("trees");
        OSVersionState st;
        st.SysCommit = "s";
        st.DataCommit = "d";
        return st;
    }

    Result<OSVersionState> BackupOS(const std::string&, interfaces::BackupExtraFiles, interfaces::ExcludeOpt) override {
        return errorf("unexpected");
    }
    Result<void> AutoRefreshIfNeeded() override { return errorf("unexpected"); }
    Result<interfaces::CanRollbackResult> CanRollback() override { return errorf("unexpected"); }
    Result<std::string> DeployOS(const OSVersionState&, interfaces::DeployType) override { return errorf("unexpected"); }
    Result<void> FileOperation(const std::vector<std::string>&) override { return errorf("unexpected"); }
    Result<void> Finalize() override { return errorf("unexpected"); }
    Result<std::vector<interfaces::DeployInfo>> GetStatus(const std::string&) override { return errorf("unexpected"); }
    Result<void> Refresh(interfaces::FullMerge) override { return errorf("unexpected"); }
    Result<void> Rollback() override { return errorf("unexpected"); }
    Result<void> RollbackToDeploy(const std::string&) override { return errorf("unexpected"); }
    Result<void> TriggerMergeModification() override { return errorf("unexpected"); }
    Result<void> UndeployOS(const std::string&) override { return errorf("unexpected"); }

private:
    std::shared_ptr<Shared> s_;
};

struct Fixture {
    at::Installation inst;
    at::Deployment booted;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    OSTreeManager m{[s = shared] { return std::unique_ptr<interfaces::AbstractAdminManager>(new FakeAdmin(s)); }};
    std::string progressFile = "/tmp/progress";

    Fixture() {
        shared->inst = &inst;
        booted = inst.deployment('a');
        inst.boot(booted);
        inst.writeList({booted.id}, "");
        if (!nstest::makeDirs("/etc/vantrel/extra-backup.conf.d") ||
            !nstest::writeFile("/etc/vantrel/extra-backup.conf.d/test.conf", "/var/lib/snaptest\n") ||
            !nstest::makeDirs("/var/lib/snaptest") || !nstest::writeFile("/var/lib/snaptest/state", "live") ||
            !nstest::makeDirs("/etc/default/grub.d") ||
            !nstest::writeFile("/etc/default/grub.d/11_ypq.cfg", "GRUB_DEFAULT=3\n") ||
            !nstest::writeFile("/etc/default/grub.d/16_orvane_immutable.cfg", "GRUB_DEFAULT=1\n") ||
            !nstest::makeDirs(path::join(kOverlay, booted.id, "var-upper/lib/old")))
            at::die("prepare the installation");
        int fd = ::open(progressFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) at::die("open the progress file");
        admin::SetStatusFd(std::make_shared<admin::StatusFile>(fd, "test"));
    }

    // A listed snapshot, made as Create makes one, whose saved extra file says `state`.
    std::string snapshot(const std::string& state, bool incremental = true) {
        auto id = m.Create("n", "d");
        if (!id) at::die("create a snapshot: " + id.error().text());
        if (!nstest::writeFile(path::join(kSnapDir, *id, "extra/var/lib/snaptest/state"), state)) at::die("write");
        if (!incremental && !ostree::DeleteRefs(kExt, {incrementRef(*id)})) at::die("delete the increment");
        if (!incremental) {
            auto list = readSnapShotConfig(std::string(kConfigFile));
            list->Snapshots[*id].IsIncremental = false;
            if (!writeSnapShotConfig(std::string(kConfigFile), *list)) at::die("write the list");
        }
        return *id;
    }
    std::string incrementRef(const std::string& id) { return "snapshot/" + id + "-increment"; }
};

// The admin stand-in for Create: commits as the real backup does for a snapshot.
class BackupAdmin : public FakeAdmin {
public:
    using FakeAdmin::FakeAdmin;
    Result<OSVersionState> BackupOS(const std::string& ref, interfaces::BackupExtraFiles,
                                    interfaces::ExcludeOpt) override {
        std::string tree = "/tmp/backup-" + ref.substr(ref.find('/') + 1);
        if (!nstest::makeDirs(tree) || !nstest::writeFile(tree + "/f", tree)) return errorf("tree");
        OSVersionState st;
        st.SysCommit = TRY(ostree::Commit(kSys, ref, tree));
        st.DataCommit = TRY(ostree::Commit(kExt, ref, tree));
        st.DataIncrementCommit = TRY(ostree::Commit(kExt, ref + "-increment", tree));
        return st;
    }
};

void inInstallation(const std::function<void(Fixture&)>& body) {
    int st = nstest::runInPrivateNamespace([&] {
        Fixture f;
        f.m = OSTreeManager([s = f.shared] { return std::unique_ptr<interfaces::AbstractAdminManager>(new BackupAdmin(s)); });
        body(f);
        admin::SetStatusFd(nullptr);
    });
    EXPECT_EQ(st, 0);
}

// What a program writes to standard output; "<failed>" when it fails to run.
std::string runCapture(const std::string& prog, std::vector<std::string> args) {
    auto out = executil::getOutput(executil::Cmd{.path = prog, .args = std::move(args)});
    return out ? *out : "<failed: " + out.error().text() + ">";
}

bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

mode_t modeOf(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string codeOf(const Error& e) {
    auto* op = as<errtypes::OperationError>(e);
    return op ? op->Err.Code : "<no code>";
}

std::vector<std::string> messageOf(const Error& e) {
    auto* op = as<errtypes::OperationError>(e);
    return op ? op->Err.Message : std::vector<std::string>{};
}

std::vector<std::string> listedIDs() {
    auto list = readSnapShotConfig(std::string(kConfigFile));
    std::vector<std::string> ids;
    if (list)
        for (const auto& [id, _] : list->Snapshots) ids.push_back(id);
    return ids;
}

std::string progress(const Fixture& f) { return nstest::readFile(f.progressFile); }

std::string hookPath(const std::string& id) {
    return path::join(kOverlay, id, "usr-upper/share/pellium/tools/hooks/first_boot_cleanup/96_immutable_rollback.job");
}

TEST(SnapshotRollback, ByIDDeploysTheSnapshotAndLeavesTheMarks) {
    NEEDS_ROOT();
    inInstallation([](Fixture& f) {
        std::string keep = f.snapshot("saved");
        std::string other = f.snapshot("other");
        ::truncate(f.progressFile.c_str(), 0);
        auto r = f.m.RollBack(keep, interfaces::DeleteOthers::No);
        ASSERT_TRUE(r) << r.error().text();

        ASSERT_EQ(f.shared->deploys.size(), 1u);
        const DeployCall& c = f.shared->deploys[0];
        EXPECT_EQ(c.type, interfaces::DeployReplaceFront);
        EXPECT_EQ(c.opt, interfaces::OptLayers::Yes);
        EXPECT_EQ(c.state.SysCommit, *ostree::GetCommitFromRef(kSys, "snapshot/" + keep));
        EXPECT_EQ(c.state.DataCommit, *ostree::GetCommitFromRef(kExt, "snapshot/" + keep));
        EXPECT_EQ(c.state.DataIncrementCommit, *ostree::GetCommitFromRef(kExt, f.incrementRef(keep)));
        EXPECT_TRUE(f.shared->listAtDeploy) << "the second-entry GRUB file is removed before the deploy";
        EXPECT_EQ(f.shared->gcs, 2);
        EXPECT_EQ(nstest::readFile("/etc/default/grub.d/11_ypq.cfg"), "GRUB_DEFAULT=0\n");

        std::string n = path::join(kOverlay, f.shared->newID);
        EXPECT_EQ(nstest::readFile(n + "/var-upper/lib/snaptest/state"), "saved");
        EXPECT_EQ(modeOf(n + "/var_upper_confirm_rollback_flag"), 0644u);
        EXPECT_EQ(modeOf(n + "/snapshot_rollback_flag"), 0644u);
        EXPECT_EQ(nstest::readFile(n + "/snapshot_rollback_flag"), "");
        // The booted deployment's var-upper is a fresh copy of the live files.
        std::string b = path::join(kOverlay, f.booted.id, "var-upper");
        EXPECT_EQ(nstest::readFile(b + "/lib/snaptest/state"), "live");
        EXPECT_FALSE(exists(b + "/lib/old"));
        // No hook script, and the other snapshot stays.
        EXPECT_FALSE(exists(hookPath(f.shared->newID)));
        std::vector<std::string> ids = listedIDs(), want = {keep, other};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(ids, want);
        EXPECT_EQ(progress(f),
                  "{\"progress\":10,\"description\":\"Validating snapshot\"}\n"
                  "{\"progress\":20,\"description\":\"Resolving snapshot commits\"}\n"
                  "{\"progress\":50,\"description\":\"Preparing for deploy\"}\n"
                  "{\"progress\":95,\"description\":\"Finalizing rollback\"}\n");
    });
}

TEST(SnapshotRollback, DeleteOthersKeepsOneSnapshotAndWritesAHookScriptThatRuns) {
    NEEDS_ROOT();
    inInstallation([](Fixture& f) {
        std::string keep = f.snapshot("saved", false);
        std::string other = f.snapshot("other");
        // A script of the same name from before is replaced, not appended to.
        f.shared->sharedOpt = true;
        auto r = f.m.RollBack(keep, interfaces::DeleteOthers::Yes);
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_EQ(f.shared->deploys.size(), 1u);
        EXPECT_EQ(f.shared->deploys[0].type, interfaces::DeployDeleteOthers);
        // A snapshot without its incremental ref deploys without one.
        EXPECT_EQ(f.shared->deploys[0].state.DataIncrementCommit, "");
        EXPECT_EQ(listedIDs(), std::vector<std::string>{keep});
        EXPECT_FALSE(ostree::RefExists(kSys, "snapshot/" + other));
        EXPECT_FALSE(exists(path::join(kSnapDir, other)));
        EXPECT_TRUE(ostree::RefExists(kSys, "snapshot/" + keep));
        // The deleted snapshot's commits were pruned by the end of the rollback.
        for (const std::string& repo : {kSys, kExt})
            EXPECT_NE(runCapture("/usr/bin/ostree", {"prune", "--repo=" + repo, "--refs-only", "--no-prune"})
                          .find("No unreachable objects"),
                      std::string::npos)
                << repo;

        std::string flag = path::join(kOverlay, f.shared->newID, "snapshot_rollback_flag");
        std::string script = hookPath(f.shared->newID);
        EXPECT_EQ(modeOf(script), 0755u);
        EXPECT_EQ(nstest::readFile(script), rollbackHookScript("/var/lib/orvane-rollback-hooks", flag));
        EXPECT_EQ(nstest::readFile(script).rfind("#!/bin/sh\n", 0), 0u);

        // A second rollback to the same deployment's script replaces it.
        f.m.writeRollbackHookFile(f.shared->newID, "/x/flag");
        EXPECT_EQ(nstest::readFile(script), rollbackHookScript("/var/lib/orvane-rollback-hooks", "/x/flag"));
        f.m.writeRollbackHookFile(f.shared->newID, flag);

        // The script runs the executable regular files in name order, reports a failing one and
        // goes on, skips the rest, and removes the flag.
        ASSERT_TRUE(nstest::makeDirs("/var/lib/orvane-rollback-hooks/dir"));
        ASSERT_TRUE(nstest::writeFile("/var/lib/orvane-rollback-hooks/10-a", "#!/bin/sh\necho a >>/tmp/ran\n", 0755));
        ASSERT_TRUE(nstest::writeFile("/var/lib/orvane-rollback-hooks/20-fails", "#!/bin/sh\nexit 3\n", 0755));
        ASSERT_TRUE(nstest::writeFile("/var/lib/orvane-rollback-hooks/30-b", "#!/bin/sh\necho b >>/tmp/ran\n", 0755));
        ASSERT_TRUE(nstest::writeFile("/var/lib/orvane-rollback-hooks/40-not-exec", "echo no >>/tmp/ran\n", 0644));
        std::string out = runCapture("/bin/sh", {script});
        EXPECT_EQ(out, "execute /var/lib/orvane-rollback-hooks/20-fails hook file failed: exit code 3\n");
        EXPECT_EQ(nstest::readFile("/tmp/ran"), "a\nb\n");
        EXPECT_FALSE(exists(flag));
    });
}

TEST(SnapshotRollback, RefusalsChangeNothing) {
    NEEDS_ROOT();
    inInstallation([](Fixture& f) {
        std::string id = f.snapshot("saved");
        auto unknown = f.m.RollBack("0000000000000000", interfaces::DeleteOthers::No);
        ASSERT_FALSE(unknown);
        EXPECT_EQ(codeOf(unknown.error()), "010005");

        // An incremental snapshot whose incremental ref is gone is invalid.
        ASSERT_TRUE(ostree::DeleteRefs(kExt, {f.incrementRef(id)}));
        auto invalid = f.m.RollBack(id, interfaces::DeleteOthers::Yes);
        ASSERT_FALSE(invalid);
        EXPECT_EQ(codeOf(invalid.error()), "010004");
        EXPECT_TRUE(f.shared->deploys.empty());
        EXPECT_EQ(f.shared->gcs, 0);
        EXPECT_EQ(nstest::readFile("/etc/default/grub.d/11_ypq.cfg"), "GRUB_DEFAULT=3\n");
        EXPECT_EQ(listedIDs(), std::vector<std::string>{id});

        // A second-entry GRUB file that cannot be removed stops the rollback before the deploy.
        std::string valid = f.snapshot("v2");
        ASSERT_EQ(::unlink("/etc/default/grub.d/16_orvane_immutable.cfg"), 0);
        ASSERT_TRUE(nstest::makeDirs("/etc/default/grub.d/16_orvane_immutable.cfg/x"));
        auto stuck = f.m.RollBack(valid, interfaces::DeleteOthers::No);
        ASSERT_FALSE(stuck);
        EXPECT_EQ(stuck.error().text().rfind("failed to remove file /etc/default/grub.d/16_orvane_immutable.cfg: ", 0), 0u)
            << stuck.error().text();
        EXPECT_TRUE(f.shared->deploys.empty());

        // Without the file the rollback goes on; a failed deploy stops it with its text.
        ASSERT_TRUE(file::removeAll("/etc/default/grub.d/16_orvane_immutable.cfg"));
        f.shared->deployFails = true;
        auto failed = f.m.RollBack(valid, interfaces::DeleteOthers::No);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text(), "failed to deploy os: no kernel");
    });
}

// A small file system for the export file, so that the free-space check has something to find.
void mountSmallOutput(const std::string& dir, const std::string& size) {
    if (!nstest::makeDirs(dir) || ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
        at::die("mount the output file system");
}

TEST(SnapshotExport, TooLittleSpaceFailsWith010007BeforeWriting) {
    NEEDS_ROOT();
    inInstallation([](Fixture& f) {
        mountSmallOutput("/tmp/out", "8k");
        auto r = f.m.CreateToFile("/tmp/out/snap.zst");
        ASSERT_FALSE(r);
        EXPECT_EQ(codeOf(r.error()), "010007");
        std::vector<std::string> msg = messageOf(r.error());
        ASSERT_EQ(msg.size(), 2u);
        // Source: 20 000 + 12 + 10 bytes of trees, 4 of the extra file and 18 of its record
        // = 20 044; need 13 028.
        EXPECT_EQ(msg[1],
                  "insufficient free space on /tmp/out: need \u224813028 bytes for compressed output "
                  "(source=20044 bytes \u00d7 ratio=0.65), available=8192 bytes: no space left on device");
        EXPECT_TRUE(names("/tmp/out").empty());
        // The temporary trees are gone.
        for (auto d : {"/sysroot/ostree/snapshot", "/persistent/ostree/snapshot", "/persistent/overlay/data"})
            for (const auto& n : names(d)) EXPECT_EQ(n.rfind("tmp-snapshot-export-", 0), std::string::npos) << d << "/" << n;
        EXPECT_EQ(progress(f),
                  "{\"progress\":10,\"description\":\"Backing up system to file\"}\n"
                  "{\"progress\":30,\"description\":\"Backing up extra var files\"}\n");
    });
}

// An output that cannot take the export is refused before the backup: nothing is made, no
// progress beyond the start, the path left as it is.
TEST(SnapshotExport, UnfitOutputIsRefusedBeforeTheBackup) {
    NEEDS_ROOT();
    inInstallation([](Fixture& f) {
        ASSERT_TRUE(nstest::makeDirs("/tmp/out/dir"));
        ASSERT_TRUE(nstest::writeFile("/tmp/out/plain", "keep"));
        ASSERT_EQ(::symlink("plain", "/tmp/out/link"), 0);
        struct Case {
            std::string path, text;
        } cases[] = {
            {"/tmp/out/dir", "failed to create output file: /tmp/out/dir is a directory, not a regular file, a character device or a FIFO"},
            {"/tmp/out/link", "failed to create output file: /tmp/out/link is a symbolic link to a regular file; only a character device or a FIFO is written through a link"},
            {"/tmp/out/missing/snap.zst", "failed to create output file: stat /tmp/out/missing: no such file or directory"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            auto r = f.m.CreateToFile(c.path);
            ASSERT_FALSE(r);
            EXPECT_EQ(codeOf(r.error()), "010006");
            std::vector<std::string> msg = messageOf(r.error());
            ASSERT_EQ(msg.size(), 2u);
            EXPECT_EQ(msg[1], c.text);
            EXPECT_EQ(progress(f), "");
            for (auto d : {"/sysroot/ostree/snapshot", "/persistent/ostree/snapshot", "/persistent/overlay/data"})
                for (const auto& n : names(d)) EXPECT_EQ(n.rfind("tmp-snapshot-export-", 0), std::string::npos) << d << "/" << n;
        }
        EXPECT_EQ(names("/tmp/out"), (std::set<std::string>{"dir", "link", "plain"}));
        EXPECT_TRUE(names("/tmp/out/dir").empty());
        EXPECT_EQ(nstest::readFile("/tmp/out/plain"), "keep");
    });
}

// The export file round trip: written without a hardware ID (no bus), read back into
// temporary refs, deployed, and every temporary ref and tree removed again.
TEST(SnapshotExport, ExportThenRollBackFromTheFile) {
    NEEDS_ROOT();
    inInstallation([](Fixture& f) {
        auto w = f.m.CreateToFile("/tmp/snap.zst");
        if (!w && w.error().text().find("not built yet") != std::string::npos) GTEST_SKIP() << w.error().text();
        ASSERT_TRUE(w) << w.error().text();
        EXPECT_EQ(modeOf("/tmp/snap.zst"), 0600u);
        std::string lines = progress(f);
        EXPECT_EQ(lines.rfind("{\"progress\":10,\"description\":\"Backing up system to file\"}\n"
                              "{\"progress\":30,\"description\":\"Backing up extra var files\"}\n"
                              "{\"progress\":40,\"description\":\"Creating zstd file\"}\n",
                              0),
                  0u)
            << lines;
        EXPECT_TRUE(lines.ends_with("{\"progress\":99,\"description\":\"Creating zstd file\"}\n")) << lines;
        EXPECT_TRUE(listedIDs().empty());

        ASSERT_TRUE(nstest::writeFile("/var/lib/snaptest/state", "changed"));
        ::truncate(f.progressFile.c_str(), 0);
        auto r = f.m.RollBackFromFile("/tmp/snap.zst");
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_EQ(f.shared->deploys.size(), 1u);
        const DeployCall& c = f.shared->deploys[0];
        EXPECT_EQ(c.type, interfaces::DeployReplaceFront);
        EXPECT_EQ(c.opt, interfaces::OptLayers::Yes);
        // The commits hold the trees; nothing refers to them once the temporary refs are gone.
        EXPECT_EQ(runCapture("/usr/bin/ostree", {"cat", "--repo=" + kSys, c.state.SysCommit, "/usr/lib/os"}), "system tree\n");
        EXPECT_EQ(runCapture("/usr/bin/ostree", {"cat", "--repo=" + kExt, c.state.DataCommit, "/etc/conf"}), "data tree\n");
        // The increment is the extracted tree itself, handed to the deploy without a commit.
        EXPECT_TRUE(c.state.DataIncrementCommit.empty());
        EXPECT_EQ(c.state.DataIncrementDir.rfind("/persistent/ostree/snapshot/snapshot-extract-", 0), 0u)
            << c.state.DataIncrementDir;
        EXPECT_EQ(f.shared->incrementAtDeploy, std::set<std::string>{"opt"});
        for (const auto& repo : {kSys, kExt}) {
            auto refs = ostree::GetRefsWithPrefix(repo, "snapshot", ostree::FullNames::Yes);
            ASSERT_TRUE(refs);
            for (const auto& ref : *refs) EXPECT_EQ(ref.find("tmp-rollback"), std::string::npos) << ref;
        }
        // The saved extra files restored into the new deployment, the live ones into the booted.
        EXPECT_EQ(nstest::readFile(path::join(kOverlay, f.shared->newID, "var-upper/lib/snaptest/state")), "live");
        EXPECT_EQ(nstest::readFile(path::join(kOverlay, f.booted.id, "var-upper/lib/snaptest/state")), "changed");
        for (auto d : {"/sysroot/ostree/snapshot", "/persistent/ostree/snapshot"})
            for (const auto& n : names(d)) EXPECT_EQ(n.rfind("snapshot-extract-", 0), std::string::npos) << d << "/" << n;
        lines = progress(f);
        EXPECT_EQ(lines.rfind("{\"progress\":10,\"description\":\"Extracting snapshot file\"}\n", 0), 0u) << lines;
        EXPECT_NE(lines.find("{\"progress\":39,\"description\":\"Extracting snapshot file\"}\n"
                             "{\"progress\":40,\"description\":\"Committing sys layer\"}\n"
                             "{\"progress\":44,\"description\":\"Committing data layer\"}\n"
                             "{\"progress\":48,\"description\":\"Committing increment layer\"}\n"
                             "{\"progress\":50,\"description\":\"Preparing for deploy\"}\n"
                             "{\"progress\":95,\"description\":\"Finalizing rollback\"}\n"),
                  std::string::npos)
            << lines;

        // A file that is no export file is refused with 010008, leaving nothing behind.
        f.shared->deploys.clear();
        ASSERT_TRUE(nstest::writeFile("/tmp/bad.zst", "not a snapshot file"));
        auto bad = f.m.RollBackFromFile("/tmp/bad.zst");
        ASSERT_FALSE(bad);
        EXPECT_EQ(codeOf(bad.error()), "010008");
        EXPECT_TRUE(f.shared->deploys.empty());
    });
}

// A file without the "extra" tree fails with 010010 after the layers were committed, and the
// temporary refs are removed again.
TEST(SnapshotExport, AFileWithoutExtraIsRefusedAndItsRefsRemoved) {
    NEEDS_ROOT();
    inInstallation([](Fixture& f) {
        for (auto d : {"/tmp/t/sys/usr", "/tmp/t/data/etc", "/tmp/t/increment/opt"}) ASSERT_TRUE(nstest::makeDirs(d));
        ASSERT_TRUE(nstest::writeFile("/tmp/t/sys/usr/f", "s"));
        auto w = createZstdFileFromDirs("/tmp/noextra.zst",
                                        {{"sys", "/tmp/t/sys"}, {"data", "/tmp/t/data"}, {"increment", "/tmp/t/increment"}},
                                        {}, "", [](int64_t, std::string_view) {});
        if (!w && w.error().text().find("not built yet") != std::string::npos) GTEST_SKIP() << w.error().text();
        ASSERT_TRUE(w) << w.error().text();
        auto r = f.m.RollBackFromFile("/tmp/noextra.zst");
        ASSERT_FALSE(r);
        EXPECT_EQ(codeOf(r.error()), "010010");
        EXPECT_EQ(messageOf(r.error()).back(), "directory 'extra' not found in snapshot file");
        EXPECT_TRUE(f.shared->deploys.empty());
        for (const auto& repo : {kSys, kExt}) {
            auto refs = ostree::GetRefsWithPrefix(repo, "snapshot", ostree::FullNames::Yes);
            ASSERT_TRUE(refs);
            EXPECT_TRUE(refs->empty()) << testing::PrintToString(*refs);
        }
    });
}

// What a refused import must leave as it was: the repositories' objects and refs, the snapshot,
// overlay and boot directories, the GRUB defaults and the outside directory.
std::string importState() {
    return runCapture("/bin/sh",
                      {"-c",
                       "find /sysroot/ostree/repo/objects /sysroot/ostree/repo/refs /persistent/ostree/repo/objects "
                       "/persistent/ostree/repo/refs /sysroot/ostree/snapshot /persistent/ostree/snapshot "
                       "/persistent/overlay/data /persistent/ostree/data /boot /etc/default/grub.d /tmp/outside "
                       "-printf '%p %y %s\\n' 2>/dev/null | LC_ALL=C sort; cat /etc/default/grub.d/*"});
}

// An export file whose trees hold a link to a directory outside at a directory that the import
// or the deployment made from it opens by name is refused before anything is committed or
// deployed. A link at the top of the system tree that nothing opens (/bin to usr/bin, as a
// system has) is the tree's own and is imported as it is.
TEST(SnapshotExport, ALinkAtADirectoryTheImportOpensIsRefusedAndChangesNothing) {
    NEEDS_ROOT();
    inInstallation([](Fixture& f) {
        // A listed snapshot, whose list, refs and directory stay as they are too.
        f.snapshot("saved");
        // Made by every import before it reads the file.
        ASSERT_TRUE(nstest::makeDirs("/sysroot/ostree/snapshot"));
        int gcs = f.shared->gcs;
        ASSERT_TRUE(nstest::makeDirs("/tmp/outside/lib/snaptest"));
        for (auto name : {"vmlinuz-9.9.9", "initrd.img-9.9.9", "config-9.9.9", "System.map-9.9.9", "lib/snaptest/state"})
            ASSERT_TRUE(nstest::writeFile(std::string("/tmp/outside/") + name, "outside\n"));
        // Every directory of each tree that the import opens, with a file in it.
        const std::map<std::string, std::vector<std::string>> opened = {
            {"sys", {"etc", "opt", "usr"}},
            {"data", {"boot", "etc", "opt", "usr"}},
            {"increment", {"boot", "etc", "opt", "usr"}},
            {"extra", {"var"}},
        };
        // The file of these trees, with `linkTree`/`linkTop` a link to the outside directory.
        auto writeExport = [&](const std::string& linkTree, const std::string& linkTop) {
            if (!file::removeAll("/tmp/t")) at::die("remove the trees");
            TreeTable trees;
            for (const auto& [tree, tops] : opened) {
                std::string root = "/tmp/t/" + tree;
                trees[tree] = root;
                for (const auto& top : tops) {
                    std::string d = root + "/" + top;
                    if (tree == linkTree && top == linkTop) {
                        if (!nstest::makeDirs(root) || ::symlink("/tmp/outside", d.c_str()) != 0) at::die("plant the link");
                        continue;
                    }
                    if (!nstest::makeDirs(d + "/lib/snaptest") ||
                        !nstest::writeFile(d + "/lib/snaptest/state", tree + " " + top + "\n"))
                        at::die("write the trees");
                }
            }
            if (::symlink("usr/bin", "/tmp/t/sys/bin") != 0) at::die("link /bin");
            auto w = createZstdFileFromDirs("/tmp/link.zst", trees, {}, "", [](int64_t, std::string_view) {});
            if (!w) at::die("write the file: " + w.error().text());
        };
        for (const auto& [tree, tops] : opened) {
            for (const auto& top : tops) {
                std::string entry = tree + "/" + top;
                SCOPED_TRACE(entry);
                writeExport(tree, top);
                std::string before = importState();
                auto r = f.m.RollBackFromFile("/tmp/link.zst");
                ASSERT_FALSE(r) << "imported";
                EXPECT_EQ(codeOf(r.error()), "010008");
                std::string base = tree == "sys" ? "/sysroot/ostree/snapshot/" : "/persistent/ostree/snapshot/";
                std::string line = messageOf(r.error()).empty() ? "" : messageOf(r.error()).back();
                EXPECT_TRUE(line.starts_with("failed to extract snapshot file: unsafe entry \"" + entry + "\": open " + base +
                                             "snapshot-extract-"))
                    << line;
                EXPECT_TRUE(line.ends_with("/" + entry + ": is a symbolic link, refused")) << line;
                EXPECT_TRUE(f.shared->deploys.empty());
                EXPECT_EQ(f.shared->gcs, gcs);
                EXPECT_EQ(importState(), before);
            }
        }
        // The control: only the system tree's own link at its top.
        writeExport("", "");
        auto r = f.m.RollBackFromFile("/tmp/link.zst");
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_EQ(f.shared->deploys.size(), 1u);
        EXPECT_EQ(runCapture("/usr/bin/ostree", {"cat", "--repo=" + kSys, f.shared->deploys[0].state.SysCommit,
                                                 "/etc/lib/snaptest/state"}),
                  "sys etc\n");
    });
}

// An export file whose kernels (the boot directory of the data tree or of the increment) hold a
// kernel file that is a link, to a file outside or climbing out relatively, is refused before
// anything is committed or deployed, and the file outside is copied nowhere. Links among the
// names no kernel copy reads (a "vmlinuz" to the current kernel, as a system has) stay.
TEST(SnapshotExport, AKernelFileThatIsALinkIsRefusedAndChangesNothing) {
    NEEDS_ROOT();
    inInstallation([](Fixture& f) {
        f.snapshot("saved");
        ASSERT_TRUE(nstest::makeDirs("/sysroot/ostree/snapshot"));
        int gcs = f.shared->gcs;
        const std::string secret = "outside kernel secret\n";
        ASSERT_TRUE(nstest::makeDirs("/tmp/outside"));
        ASSERT_TRUE(nstest::writeFile("/tmp/outside/secret", secret));
        // The file outside found anywhere but where it was put.
        auto copiedOutside = [&] {
            return runCapture("/bin/sh", {"-c", "grep -rlsF 'outside kernel secret' /boot /persistent /sysroot /var /etc "
                                                "/tmp/t /tmp/link.zst || true"});
        };
        const std::vector<std::string> kernelFiles = {"initrd.img-", "vmlinuz-", "config-", "System.map-"};
        // The trees with a complete kernel set in both boot directories, `tree`/boot/`name` a
        // link to `target` when `name` is not empty.
        auto writeExport = [&](const std::string& tree, const std::string& name, const std::string& target) {
            if (!file::removeAll("/tmp/t")) at::die("remove the trees");
            TreeTable trees;
            for (auto key : {"sys", "data", "increment", "extra"}) trees[key] = std::string("/tmp/t/") + key;
            for (auto d : {"/tmp/t/sys/usr", "/tmp/t/data/etc", "/tmp/t/increment/opt", "/tmp/t/extra/var/lib"})
                if (!nstest::makeDirs(d)) at::die("make the trees");
            for (auto key : {"data", "increment"}) {
                std::string boot = std::string("/tmp/t/") + key + "/boot";
                if (!nstest::makeDirs(boot)) at::die("make boot");
                for (const auto& k : kernelFiles)
                    if (!nstest::writeFile(boot + "/" + k + "6.1.0", k + "6.1.0 " + key + "\n")) at::die("write a kernel");
                if (::symlink("vmlinuz-6.1.0", (boot + "/vmlinuz").c_str()) != 0) at::die("link vmlinuz");
            }
            if (!name.empty()) {
                std::string p = "/tmp/t/" + tree + "/boot/" + name;
                if (::unlink(p.c_str()) != 0 || ::symlink(target.c_str(), p.c_str()) != 0) at::die("plant the link");
            }
            auto w = createZstdFileFromDirs("/tmp/link.zst", trees, {}, "", [](int64_t, std::string_view) {});
            if (!w) at::die("write the file: " + w.error().text());
        };
        struct Case {
            std::string tree, name, target;
        };
        std::vector<Case> cases;
        for (auto tree : {"data", "increment"})
            for (const auto& k : kernelFiles) cases.push_back({tree, k + "6.1.0", "/tmp/outside/secret"});
        cases.push_back({"increment", "vmlinuz-6.1.0", "../../../../../../../../../../tmp/outside/secret"});
        for (const auto& c : cases) {
            std::string entry = c.tree + "/boot/" + c.name;
            SCOPED_TRACE(entry + " -> " + c.target);
            writeExport(c.tree, c.name, c.target);
            std::string before = importState();
            auto r = f.m.RollBackFromFile("/tmp/link.zst");
            ASSERT_FALSE(r) << "imported";
            EXPECT_EQ(codeOf(r.error()), "010008");
            std::string line = messageOf(r.error()).empty() ? "" : messageOf(r.error()).back();
            EXPECT_TRUE(line.starts_with("failed to extract snapshot file: unsafe entry \"" + entry +
                                         "\": open /persistent/ostree/snapshot/snapshot-extract-"))
                << line;
            EXPECT_TRUE(line.ends_with("/" + entry + ": is a symbolic link, refused")) << line;
            EXPECT_TRUE(f.shared->deploys.empty());
            EXPECT_EQ(f.shared->gcs, gcs);
            EXPECT_EQ(importState(), before);
            EXPECT_EQ(copiedOutside(), "");
        }
        EXPECT_EQ(nstest::readFile("/tmp/outside/secret"), secret);
        // The control: the kernel files regular, "vmlinuz" a link.
        writeExport("", "", "");
        auto r = f.m.RollBackFromFile("/tmp/link.zst");
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_EQ(f.shared->deploys.size(), 1u);
        EXPECT_EQ(runCapture("/usr/bin/ostree", {"cat", "--repo=" + kExt, f.shared->deploys[0].state.DataCommit,
                                                 "/boot/vmlinuz-6.1.0"}),
                  "vmlinuz-6.1.0 data\n");
    });
}

// The extra /var files of an imported file are restored without following a link: a link at a
// configured path lands as the link, one on the way to a configured path keeps that path out,
// and the directory outside, and what it holds, stays where it is.
TEST(SnapshotExport, ALinkInTheImportedExtraFilesLeadsNowhere) {
    NEEDS_ROOT();
    inInstallation([](Fixture& f) {
        ASSERT_TRUE(nstest::writeFile("/etc/vantrel/extra-backup.conf.d/links.conf", "/var/lib/other/state\n"));
        ASSERT_TRUE(nstest::makeDirs("/tmp/outside/lib"));
        ASSERT_TRUE(nstest::writeFile("/tmp/outside/lib/state", "outside\n"));
        ASSERT_TRUE(nstest::writeFile("/tmp/outside/state", "outside\n"));
        for (auto d : {"/tmp/t/sys/usr", "/tmp/t/data/etc", "/tmp/t/increment/opt", "/tmp/t/extra/var/lib"})
            ASSERT_TRUE(nstest::makeDirs(d));
        ASSERT_TRUE(nstest::writeFile("/tmp/t/sys/usr/f", "s"));
        // The configured directory itself a link, and a link on the way to a configured file.
        ASSERT_EQ(::symlink("/tmp/outside/lib", "/tmp/t/extra/var/lib/snaptest"), 0);
        ASSERT_EQ(::symlink("/tmp/outside", "/tmp/t/extra/var/lib/other"), 0);
        auto w = createZstdFileFromDirs("/tmp/links.zst",
                                        {{"sys", "/tmp/t/sys"}, {"data", "/tmp/t/data"}, {"increment", "/tmp/t/increment"},
                                         {"extra", "/tmp/t/extra"}},
                                        {}, "", [](int64_t, std::string_view) {});
        ASSERT_TRUE(w) << w.error().text();
        auto outsideState = [] {
            return runCapture("/bin/sh", {"-c", "find /tmp/outside -printf '%p %y\\n' | LC_ALL=C sort; cat /tmp/outside/state "
                                                "/tmp/outside/lib/state"});
        };
        const std::string before = outsideState();

        auto r = f.m.RollBackFromFile("/tmp/links.zst");
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_EQ(f.shared->deploys.size(), 1u);
        std::string upper = path::join(kOverlay, f.shared->newID, "var-upper");
        char text[256] = {};
        ASSERT_GT(::readlink((upper + "/lib/snaptest").c_str(), text, sizeof text - 1), 0) << "not a link";
        EXPECT_STREQ(text, "/tmp/outside/lib");
        EXPECT_FALSE(exists(upper + "/lib/other"));
        EXPECT_EQ(nstest::readFile(upper + "/backup-config.conf"), "/var/lib/other/state\n/var/lib/snaptest\n");
        EXPECT_EQ(outsideState(), before);
    });
}

}  // namespace
}  // namespace vt::snapshot
