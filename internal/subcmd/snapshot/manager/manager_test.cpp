// The snapshot manager on real repositories in a throwaway installation: create (refs in both
// repositories, data directory, entry), list, show, modify, delete, the automatic clean-up of
// what no valid entry accounts for, and a blank list file, empty to every operation unless snapshots are stored. The backup
// is a stand-in admin manager that commits small trees as the real backup does for a snapshot.
#include "internal/subcmd/snapshot/manager/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <re2/re2.h>

#include "internal/errtypes/errtypes.h"
#include "internal/subcmd/admin/engine/installation_testing.h"
#include "internal/subcmd/snapshot/manager/config.h"
#include "pkg/file/file.h"
#include "pkg/mount/nstest/nstest.h"
#include "pkg/ostree/ostree.h"

namespace vt::snapshot {
namespace {

// Has to stand in the test body itself: GTEST_SKIP returns from the function it is expanded in, so
// in a helper it would end the helper and let the test run on.
#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

using interfaces::OSVersionState;

// Owned strings, because the checks below join them with "+" and pass them where a std::string is
// expected, which a string_view does not allow.
const std::string kSys(kSysRepo);
const std::string kExt(kExtRepo);
const std::string kList(kConfigFile);

// The backup of a snapshot as the deployment engine makes it: the snapshot ref on a system and
// a data commit, and (unless the data layer was initialised) the incremental ref.
class FakeAdmin : public interfaces::AbstractAdminManager {
public:
    // Incremental makes all three refs and Initialised leaves out the incremental one.
    // FailAfterRefs makes all three and then reports an error, while Fail returns before the first
    // commit.
    enum class Mode { Incremental, Initialised, FailAfterRefs, Fail };
    // Lives outside FakeAdmin because the factory builds a new FakeAdmin for each Create. The test
    // holds the same object, so it can set the mode beforehand and read the refs afterwards.
    struct Shared {
        Mode mode = Mode::Incremental;
        std::vector<std::string> refs;  // every ref BackupOS was asked for
        int n = 0;
        std::function<void()> afterBackup;  // runs once the refs are made
    };
    explicit FakeAdmin(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

    Result<OSVersionState> BackupOS(const std::string& ref, interfaces::BackupExtraFiles extra,
                                    interfaces::ExcludeOpt excludeOpt) override {
        // Recorded before any failure, so that a test can learn the random ID of a Create that
        // failed and returned none.
        s_->refs.push_back(ref);
        // The options leave no trace in the returned state, so they are checked at the call.
        EXPECT_EQ(extra, interfaces::BackupExtraFiles::Yes);
        EXPECT_EQ(excludeOpt, interfaces::ExcludeOpt::No);
        if (s_->mode == Mode::Fail) return errorf("no space left");
        // Each backup gets a tree of its own, "/tmp/backup-1", then "/tmp/backup-2", with its path
        // as content, so two snapshots do not share one tree.
        std::string tree = "/tmp/backup-" + std::to_string(++s_->n);
        if (!nstest::makeDirs(tree) || !nstest::writeFile(tree + "/f", tree)) return errorf("tree");
        OSVersionState st;
        st.SysCommit = TRY(ostree::Commit(kSys, ref, tree));
        st.DataCommit = TRY(ostree::Commit(kExt, ref, tree));
        // In Initialised mode DataIncrementCommit stays empty, which is what Create reads as "not
        // incremental".
        if (s_->mode != Mode::Initialised)
            st.DataIncrementCommit = TRY(ostree::Commit(kExt, ref + "-increment", tree));
        // The refs exist by now, so this failure gives the clean-up in Create something to remove.
        if (s_->mode == Mode::FailAfterRefs) return errorf("failed to merge backup: disk full");
        // Runs while Create is between the backup and its next step, the copy of the extra files,
        // which lets a test change the disk in the middle of the operation.
        if (s_->afterBackup) s_->afterBackup();
        return st;
    }

    // The remaining operations fail when called: the snapshot operations tested here need nothing
    // but BackupOS, and a stray call shows up as an error.
    Result<void> AutoRefreshIfNeeded() override { return errorf("unexpected"); }
    Result<OSVersionState> BackupOsToFile(interfaces::UnusedFlag, const std::string&, const std::string&,
                                          const std::string&) override {
        return errorf("unexpected");
    }
    Result<interfaces::CanRollbackResult> CanRollback() override { return errorf("unexpected"); }
    Result<std::string> DeployOS(const OSVersionState&, interfaces::DeployType) override { return errorf("unexpected"); }
    Result<std::string> DeployOSForSnapshotRollback(const OSVersionState&, interfaces::DeployType,
                                                    interfaces::OptLayers) override {
        return errorf("unexpected");
    }
    Result<void> FileOperation(const std::vector<std::string>&) override { return errorf("unexpected"); }
    Result<void> Finalize() override { return errorf("unexpected"); }
    Result<void> GCDeployCascade() override { return errorf("unexpected"); }
    Result<std::vector<interfaces::DeployInfo>> GetStatus(const std::string&) override { return errorf("unexpected"); }
    Result<void> Refresh(interfaces::FullMerge) override { return errorf("unexpected"); }
    Result<void> Rollback() override { return errorf("unexpected"); }
    Result<void> RollbackToDeploy(const std::string&) override { return errorf("unexpected"); }
    Result<void> TriggerMergeModification() override { return errorf("unexpected"); }
    Result<void> UndeployOS(const std::string&) override { return errorf("unexpected"); }

private:
    std::shared_ptr<Shared> s_;
};

// Members are initialised in order of declaration, and the factory given to m copies backup, so
// backup has to stay above m.
struct Fixture {
    admin::testing::Installation inst;
    std::shared_ptr<FakeAdmin::Shared> backup = std::make_shared<FakeAdmin::Shared>();
    OSTreeManager m{[s = backup] { return std::unique_ptr<interfaces::AbstractAdminManager>(new FakeAdmin(s)); }};

    // Writes to absolute paths below /etc and /var/lib, so a Fixture may be built only inside the
    // private namespace that inInstallation sets up.
    Fixture() {
        // One configured extra /var path, copied into each snapshot's data directory.
        if (!nstest::makeDirs("/etc/vantrel/extra-backup.conf.d") ||
            !nstest::writeFile("/etc/vantrel/extra-backup.conf.d/test.conf", "/var/lib/snaptest\n") ||
            !nstest::makeDirs("/var/lib/snaptest") || !nstest::writeFile("/var/lib/snaptest/state", "kept"))
            admin::testing::die("configure the extra files");
    }
};

// Runs the body in a throwaway installation with the stand-in backup; the child's failures are
// the test's.
void inInstallation(const std::function<void(Fixture&)>& body) {
    // Only a status comes back from the child. Values that the body sets are lost to the caller,
    // so the checks have to stand inside the body.
    int st = nstest::runInPrivateNamespace([&] {
        Fixture f;
        body(f);
    });
    EXPECT_EQ(st, 0);
}

bool refIn(const std::string& repo, const std::string& ref) { return ostree::RefExists(repo, ref); }

std::vector<std::string> snapshotRefs(const std::string& repo) {
    auto refs = ostree::GetRefsWithPrefix(repo, "snapshot", ostree::FullNames::Yes);
    // A failed listing gives a list with one odd name, so that a comparison with an empty list
    // fails and does not pass by mistake.
    if (!refs) return {"<error>"};
    std::sort(refs->begin(), refs->end());
    return *refs;
}

bool exists(const std::string& p) {
    struct stat st;
    // The last path element is not followed, so a link counts as existing even when its target is
    // gone.
    return ::lstat(p.c_str(), &st) == 0;
}

// Gives null for an error of another kind, which is why some tests assert on the pointer before
// they read Err or Data.
const errtypes::OperationError* opError(const Error& e) { return as<errtypes::OperationError>(e); }

// Takes one list through its whole life in a single installation. The steps build on each other:
// the serials, the refs left and the final file content depend on what was created and deleted
// before.
TEST(SnapshotManager, CreateListShowModifyDelete) {
    NEEDS_ROOT();
    inInstallation([](Fixture& f) {
                  auto a = f.m.Create("first", "one");
                  ASSERT_TRUE(a) << a.error().text();
                  EXPECT_TRUE(RE2::FullMatch(*a, "[0-9a-f]{16}")) << *a;
                  EXPECT_EQ(f.backup->refs, std::vector<std::string>{"snapshot/" + *a});
                  auto b = f.m.Create("second", "");
                  ASSERT_TRUE(b) << b.error().text();
                  ASSERT_NE(*a, *b);

                  for (const auto& id : {*a, *b}) {
                      EXPECT_TRUE(refIn(kSys, "snapshot/" + id));
                      EXPECT_TRUE(refIn(kExt, "snapshot/" + id));
                      EXPECT_TRUE(refIn(kExt, "snapshot/" + id + "-increment"));
                      // The incremental layer belongs to the data repository alone.
                      EXPECT_FALSE(refIn(kSys, "snapshot/" + id + "-increment"));
                      // The saved file keeps its full path below "extra": /var/lib/snaptest/state
                      // becomes extra/var/lib/snaptest/state in the data directory of the
                      // snapshot.
                      EXPECT_EQ(nstest::readFile("/persistent/ostree/snapshot/" + id + "/extra/var/lib/snaptest/state"),
                                "kept");
                  }

                  auto all = f.m.GetAll();
                  ASSERT_TRUE(all) << all.error().text();
                  ASSERT_EQ(all->Snapshots.size(), 2u);
                  auto sa = all->Snapshots.at(*a);
                  EXPECT_EQ(sa.Serial, 1);
                  EXPECT_EQ(sa.Name, "first");
                  EXPECT_EQ(sa.Desc, "one");
                  EXPECT_TRUE(sa.IsIncremental);
                  EXPECT_TRUE(sa.SupportsOptShared);
                  EXPECT_LE(sa.Time, Time::now().unix());
                  // The two bounds show that Time is the current time in whole Unix seconds, with
                  // 120 seconds of room for a slow run.
                  EXPECT_GT(sa.Time, Time::now().unix() - 120);
                  EXPECT_EQ(all->Snapshots.at(*b).Serial, 2);
                  // Written in the version-1 layout.
                  EXPECT_NE(nstest::readFile(kList).find("\"version\": 1,"), std::string::npos);

                  auto got = f.m.Get(*b);
                  ASSERT_TRUE(got);
                  EXPECT_EQ(*got, all->Snapshots.at(*b));
                  auto missing = f.m.Get("0000000000000000");
                  ASSERT_FALSE(missing);
                  ASSERT_NE(opError(missing.error()), nullptr);
                  EXPECT_EQ(opError(missing.error())->Err,
                            (errtypes::Error{"010005", {"snapshot ID does not exist."}}));
                  // The ID asked for travels in Data, since the message itself does not name it.
                  EXPECT_EQ(opError(missing.error())->Data, Json("0000000000000000"));

                  // The ampersand shows that a character some JSON writers escape comes back from
                  // the list file unchanged.
                  ASSERT_TRUE(f.m.Modify(*a, "renamed", "new & desc"));
                  auto ma = f.m.Get(*a);
                  ASSERT_TRUE(ma);
                  EXPECT_EQ(ma->Name, "renamed");
                  EXPECT_EQ(ma->Desc, "new & desc");
                  // Serial and Time belong to the creation, so a rename must leave both alone.
                  EXPECT_EQ(ma->Serial, sa.Serial);
                  EXPECT_EQ(ma->Time, sa.Time);
                  auto mm = f.m.Modify("nothere", "x", "y");
                  ASSERT_FALSE(mm);
                  EXPECT_EQ(opError(mm.error())->Err.Code, "010005");

                  // Deleting the highest serial gives it to the next snapshot again.
                  ASSERT_TRUE(f.m.Delete(*b));
                  EXPECT_FALSE(refIn(kSys, "snapshot/" + *b));
                  EXPECT_FALSE(refIn(kExt, "snapshot/" + *b));
                  EXPECT_FALSE(refIn(kExt, "snapshot/" + *b + "-increment"));
                  EXPECT_FALSE(exists("/persistent/ostree/snapshot/" + *b));
                  auto c = f.m.Create("third", "3");
                  ASSERT_TRUE(c) << c.error().text();
                  EXPECT_EQ(f.m.Get(*c)->Serial, 2);

                  ASSERT_TRUE(f.m.Delete(*a));
                  ASSERT_TRUE(f.m.Delete(*c));
                  EXPECT_EQ(snapshotRefs(kSys), std::vector<std::string>{});
                  EXPECT_EQ(snapshotRefs(kExt), std::vector<std::string>{});
                  // The emptied list still has content, a version and an empty map, which sets it
                  // apart from the blank files written in the tests below.
                  EXPECT_EQ(nstest::readFile(kList), "{\n  \"version\": 1,\n  \"snapshots\": {}\n}");
                  auto left = file::readDir("/persistent/ostree/snapshot");
                  ASSERT_TRUE(left);
                  // The single entry also shows that writing the list left no temporary file
                  // behind.
                  ASSERT_EQ(left->size(), 1u);
                  EXPECT_EQ((*left)[0].name, "setting.conf");
                  // No ref at all is left in the data repository.
                  auto refs = ostree::GetRefsWithRevision(kExt, "");
                  ASSERT_TRUE(refs);
                  EXPECT_TRUE(refs->empty());
    });
}

TEST(SnapshotManager, AnInitialisedDataLayerGivesAValidNonIncrementalSnapshot) {
    NEEDS_ROOT();
    inInstallation([](Fixture& f) {
                  f.backup->mode = FakeAdmin::Mode::Initialised;
                  auto a = f.m.Create("init", "");
                  ASSERT_TRUE(a) << a.error().text();
                  EXPECT_FALSE(f.m.Get(*a)->IsIncremental);
                  // The second argument matters: with true the same snapshot would fail for want
                  // of its incremental ref.
                  EXPECT_TRUE(f.m.snapValidate(*a, false));
                  // It stays listed through the next clean-up, and deletes without an incremental ref.
                  ASSERT_TRUE(f.m.autoClearInvalidSnapshotsData());
                  // The clean-up has to accept the two plain refs as complete here. If it asked
                  // for the incremental ref regardless of the flag, the entry would be gone now.
                  EXPECT_TRUE(f.m.Get(*a));
                  ASSERT_TRUE(f.m.Delete(*a));
                  EXPECT_FALSE(refIn(kSys, "snapshot/" + *a));
    });
}

TEST(SnapshotManager, AFailedBackupLeavesNothingBehind) {
    NEEDS_ROOT();
    inInstallation([](Fixture& f) {
                  // A good snapshot made first shows that clearing up after a failure removes only
                  // what the failed one made.
                  auto kept = f.m.Create("kept", "");
                  ASSERT_TRUE(kept);
                  // FailAfterRefs leaves three refs to clear, while Fail leaves none, so the
                  // clean-up has to cope with both.
                  for (auto mode : {FakeAdmin::Mode::FailAfterRefs, FakeAdmin::Mode::Fail}) {
                      f.backup->mode = mode;
                      auto r = f.m.Create("lost", "");
                      ASSERT_FALSE(r);
                      // Searching backwards from position 0 can match only at the start, so this
                      // tests for a prefix and leaves the inner reason free.
                      EXPECT_EQ(r.error().text().rfind("failed to backup current system: ", 0), 0u) << r.error().text();
                      // The failed Create gives no ID, so it is cut from the recorded ref:
                      // "snapshot/" has 9 characters, and what follows is the ID.
                      const std::string lost = f.backup->refs.back().substr(std::string("snapshot/").size());
                      EXPECT_FALSE(refIn(kSys, "snapshot/" + lost));
                      EXPECT_FALSE(refIn(kExt, "snapshot/" + lost));
                      EXPECT_FALSE(refIn(kExt, "snapshot/" + lost + "-increment"));
                      EXPECT_FALSE(exists("/persistent/ostree/snapshot/" + lost));
                      auto all = f.m.GetAll();
                      ASSERT_TRUE(all);
                      EXPECT_EQ(all->Snapshots.size(), 1u);
                  }
                  EXPECT_TRUE(f.m.snapValidate(*kept, true));
    });
}

TEST(SnapshotManager, AnInvalidEntryIsRefusedByModifyAndDroppedByTheNextCleanUp) {
    NEEDS_ROOT();
    inInstallation([](Fixture& f) {
                  auto a = f.m.Create("a", "");
                  auto b = f.m.Create("b", "");
                  ASSERT_TRUE(a && b);
                  // Snapshot a loses its system ref here and b its incremental ref below, so the
                  // two differ in which check of snapValidate they fail.
                  ASSERT_TRUE(ostree::DeleteRefs(kSys, {"snapshot/" + *a}));
                  auto v = f.m.snapValidate(*a, true);
                  ASSERT_FALSE(v);
                  EXPECT_EQ(v.error().text(), "system repo ref not exist: snapshot/" + *a);
                  ASSERT_TRUE(ostree::DeleteRefs(kExt, {"snapshot/" + *b + "-increment"}));
                  v = f.m.snapValidate(*b, true);
                  ASSERT_FALSE(v);
                  EXPECT_EQ(v.error().text(), "extension repo ref not exist: snapshot/" + *b + "-increment");

                  auto r = f.m.Modify(*a, "x", "y");
                  ASSERT_FALSE(r);
                  EXPECT_EQ(opError(r.error())->Err, (errtypes::Error{"010004", {"snapshot validation failed."}}));
                  EXPECT_EQ(opError(r.error())->Data, Json(*a));
                  // Modify sets no clean-up guard, so the refused entry can still be read.
                  EXPECT_EQ(f.m.Get(*a)->Name, "a");  // still listed, unchanged

                  // A delete of an unknown ID deletes nothing listed, but the clean-up drops both.
                  auto d = f.m.Delete("nothere");
                  ASSERT_FALSE(d);
                  EXPECT_EQ(opError(d.error())->Err.Code, "010005");
                  auto all = f.m.GetAll();
                  ASSERT_TRUE(all);
                  EXPECT_TRUE(all->Snapshots.empty());
                  EXPECT_EQ(snapshotRefs(kSys), std::vector<std::string>{});
                  EXPECT_EQ(snapshotRefs(kExt), std::vector<std::string>{});
                  // Their data directories go one clean-up later.
                  EXPECT_TRUE(exists("/persistent/ostree/snapshot/" + *a));
                  // The first run passed over the directories while both IDs were still listed and
                  // dropped the entries only afterwards. This second run finds the directories
                  // unlisted.
                  ASSERT_TRUE(f.m.autoClearInvalidSnapshotsData());
                  EXPECT_FALSE(exists("/persistent/ostree/snapshot/" + *a));
                  EXPECT_FALSE(exists("/persistent/ostree/snapshot/" + *b));
    });
}

TEST(SnapshotManager, DeleteOfAnUnknownIDStillCleansOrphans) {
    NEEDS_ROOT();
    inInstallation([](Fixture& f) {
                  auto a = f.m.Create("a", "");
                  ASSERT_TRUE(a);
                  // Orphans: refs of IDs no entry names, refs of other shapes, a directory.
                  ASSERT_TRUE(nstest::makeDirs("/tmp/t") && nstest::writeFile("/tmp/t/f", "x"));
                  // The incremental ref is reduced to 5555666677778888 and the rollback ref to
                  // "tmp-rollback/data"; neither is listed, so both must go. The deployment ref
                  // lies outside the snapshot prefix and has to survive.
                  for (const auto& [repo, ref] : std::vector<std::pair<std::string, std::string>>{
                           {kSys, "snapshot/1111222233334444"},
                           {kExt, "snapshot/1111222233334444"},
                           {kExt, "snapshot/5555666677778888-increment"},
                           {kExt, "snapshot/tmp-rollback/data"},
                           {kSys, "deployment/0/0"}})
                      ASSERT_TRUE(ostree::Commit(repo, ref, "/tmp/t")) << ref;
                  ASSERT_TRUE(nstest::makeDirs("/persistent/ostree/snapshot/1111222233334444/extra"));
                  ASSERT_TRUE(nstest::writeFile("/persistent/ostree/snapshot/notes", "a plain file stays"));
                  ASSERT_TRUE(nstest::writeFile("/persistent/ostree/snapshot/setting.conf-tmp-1", "stays"));

                  // This ID has refs in both repositories and a directory, yet it is unknown,
                  // because only the list counts. What is gone afterwards was removed by the
                  // clean-up, not by the delete.
                  auto d = f.m.Delete("1111222233334444");
                  ASSERT_FALSE(d);
                  EXPECT_EQ(d.error().text(), "snapshot ID does not exist.");
                  EXPECT_EQ(snapshotRefs(kSys), std::vector<std::string>{"snapshot/" + *a});
                  EXPECT_EQ(snapshotRefs(kExt),
                            (std::vector<std::string>{"snapshot/" + *a, "snapshot/" + *a + "-increment"}));
                  EXPECT_TRUE(refIn(kSys, "deployment/0/0"));
                  EXPECT_FALSE(exists("/persistent/ostree/snapshot/1111222233334444"));
                  EXPECT_TRUE(exists("/persistent/ostree/snapshot/notes"));
                  EXPECT_TRUE(exists("/persistent/ostree/snapshot/setting.conf-tmp-1"));
                  // The listed snapshot keeps its directory while the unlisted one beside it is
                  // removed.
                  EXPECT_TRUE(exists("/persistent/ostree/snapshot/" + *a + "/extra"));
                  EXPECT_TRUE(f.m.Get(*a));
                  // An empty list of IDs changes nothing at all.
                  ASSERT_TRUE(f.m.deleteSnapshots({}));
    });
}

// A delete that stops between its steps (here: the data repository's refs cannot be deleted)
// leaves the list without the entry and refs that no entry names, which one clean-up removes;
// never an entry whose refs are half gone.
TEST(SnapshotManager, AStoppedDeleteLeavesOnlyWhatTheCleanUpRemoves) {
    NEEDS_ROOT();
    inInstallation([](Fixture& f) {
                  auto a = f.m.Create("a", "");
                  auto b = f.m.Create("b", "");
                  ASSERT_TRUE(a && b);
                  // With no repository at this path, the delete gets through the system ref of the
                  // first snapshot and then fails at its data ref.
                  f.m.extRepo = "/persistent/ostree/no-repo";
                  // The error ends the loop at a, so the loop never gets to b.
                  auto d = f.m.deleteSnapshots({*a, *b});
                  ASSERT_FALSE(d);
                  EXPECT_TRUE(d.error().text().starts_with("Failed to delete branches and data for snapshot: "))
                      << d.error().text();
                  auto all = f.m.GetAll();
                  ASSERT_TRUE(all);
                  // Both entries are gone although only a was being deleted when the step failed,
                  // since the list is written once for all the IDs before the first ref goes.
                  EXPECT_TRUE(all->Snapshots.empty());
                  f.m.extRepo = kExt;
                  // With the right repository back, one run is enough: no entry is left, so the
                  // remaining refs and both directories count as unlisted.
                  ASSERT_TRUE(f.m.autoClearInvalidSnapshotsData());
                  EXPECT_EQ(snapshotRefs(kSys), std::vector<std::string>{});
                  EXPECT_EQ(snapshotRefs(kExt), std::vector<std::string>{});
                  EXPECT_FALSE(exists("/persistent/ostree/snapshot/" + *a));
                  EXPECT_FALSE(exists("/persistent/ostree/snapshot/" + *b));
                  // An unknown ID among them deletes nothing.
                  auto c = f.m.Create("c", "");
                  ASSERT_TRUE(c);
                  // The listed ID stands first on purpose: it has already been erased in memory
                  // when the second one turns out to be unknown, and nothing of that may reach the
                  // file.
                  auto u = f.m.deleteSnapshots({*c, "1111222233334444"});
                  ASSERT_FALSE(u);
                  EXPECT_EQ(opError(u.error())->Err.Code, "010005");
                  EXPECT_TRUE(f.m.Get(*c));
                  EXPECT_TRUE(f.m.snapValidate(*c, true));
    });
}

// A list file that holds nothing is an empty list to every operation, the changing ones
// included, as long as no snapshot is stored.
TEST(SnapshotManager, BlankListFileIsAnEmptyListToEveryOperation) {
    NEEDS_ROOT();
    inInstallation([](Fixture& f) {
                  const std::string unknown = "1111222233334444";
                  struct Case {
                      std::string name;
                      std::function<Result<void>()> run;
                      std::string code;  // the code of the failure; empty: success
                  } cases[] = {
                      {"list", [&]() -> Result<void> {
                           Config2 all = TRY(f.m.GetAll());
                           // A blank file gives a list with version 2 in memory, although the file
                           // that a change writes has the version-1 layout.
                           EXPECT_EQ(all.Version, 2);
                           EXPECT_TRUE(all.Snapshots.empty());
                           return {};
                       }, ""},
                      {"show", [&]() -> Result<void> {
                           TRY(f.m.Get(unknown));
                           return {};
                       }, "010005"},
                      {"modify", [&] { return f.m.Modify(unknown, "n", "d"); }, "010005"},
                      {"delete", [&] { return f.m.Delete(unknown); }, "010005"},
                      {"clean-up", [&] { return f.m.autoClearInvalidSnapshotsData(); }, ""},
                      {"create", [&]() -> Result<void> {
                           // Create stands last and removes its own snapshot. A snapshot left
                           // behind would make the next round refuse its changes, since a blank
                           // list would then meet stored refs.
                           std::string id = TRY(f.m.Create("n", "d"));
                           Config2 all = TRY(f.m.GetAll());
                           EXPECT_EQ(all.Snapshots.size(), 1u);
                           EXPECT_TRUE(all.Snapshots.contains(id));
                           EXPECT_TRUE(f.m.snapValidate(id, true));
                           // Back to no snapshot at all for the next content.
                           return f.m.Delete(id);
                       }, ""},
                  };
                  ASSERT_TRUE(nstest::makeDirs("/persistent/ostree/snapshot"));
                  // An empty file and one with only white space have to behave alike.
                  for (const char* text : {"", "\n \t"}) {
                      for (const auto& c : cases) {
                          // PrintToString writes the white space as escapes, so a failure shows
                          // which content it was.
                          SCOPED_TRACE(c.name + " on " + testing::PrintToString(std::string(text)));
                          // Written anew for each case, because an earlier case may leave a real
                          // list behind: after create and delete the file holds an empty map and
                          // is no longer blank.
                          ASSERT_TRUE(nstest::writeFile(kList, text));
                          auto r = c.run();
                          if (c.code.empty()) {
                              EXPECT_TRUE(r) << r.error().text();
                          } else {
                              ASSERT_FALSE(r);
                              ASSERT_NE(opError(r.error()), nullptr) << r.error().text();
                              EXPECT_EQ(opError(r.error())->Err.Code, c.code) << r.error().text();
                          }
                          EXPECT_EQ(snapshotRefs(kSys), std::vector<std::string>{});
                      }
                  }
                  EXPECT_EQ(f.backup->refs.size(), 2u);  // one create for each content
    });
}

// A list file that lost its content while snapshots are stored: every change is refused and
// names them, since a change would write a list without them and the clean-up would then delete
// them; the readers show no snapshots.
TEST(SnapshotManager, ChangesRefuseABlankListWhileSnapshotsAreStored) {
    NEEDS_ROOT();
    inInstallation([](Fixture& f) {
                  auto a = f.m.Create("a", "");
                  ASSERT_TRUE(a);
                  // Only the content of the list goes; the refs and the data directory of a stay
                  // in place, as after a damaged write.
                  ASSERT_TRUE(nstest::writeFile(kList, "\n"));
                  const std::string want =
                      "snapshot list /persistent/ostree/snapshot/setting.conf is empty, but snapshots are stored: " + *a +
                      "; nothing is changed. Restore the list, or delete the refs snapshot/<ID> in /sysroot/ostree/repo "
                      "and /persistent/ostree/repo and the directories <ID> in /persistent/ostree/snapshot to drop them";

                  // The guard in Create starts the clean-up as well, and that has to meet the same
                  // refusal. Otherwise a, which no entry names now, would be deleted on the way
                  // out.
                  auto c = f.m.Create("b", "");
                  ASSERT_FALSE(c);
                  EXPECT_EQ(c.error().text(), want);
                  // The type has to survive the way up, so that callers can recognise the refusal
                  // without its text.
                  EXPECT_NE(as<EmptyConfigFile>(c.error()), nullptr);
                  EXPECT_EQ(f.backup->refs.size(), 1u);  // no backup was made
                  auto d = f.m.Delete(*a);
                  ASSERT_FALSE(d);
                  // Delete and the clean-up put the path of the list in front of the refusal,
                  // while Create and Modify pass it on as it is and so match the bare text.
                  EXPECT_EQ(d.error().text(), "failed to read snapshot config: " + kList + ", err: " + want);
                  auto m = f.m.Modify(*a, "x", "y");
                  ASSERT_FALSE(m);
                  EXPECT_EQ(m.error().text(), want);
                  auto clear = f.m.autoClearInvalidSnapshotsData();
                  ASSERT_FALSE(clear);
                  EXPECT_EQ(clear.error().text(), "failed to read snapshot config: " + kList + ", err: " + want);

                  // Nothing of the snapshot the lost list named was removed, and the file is as it was.
                  EXPECT_TRUE(f.m.snapValidate(*a, true));
                  // Two operations with a clean-up guard and one direct clean-up have run by now,
                  // and none of them touched the directory.
                  EXPECT_TRUE(exists("/persistent/ostree/snapshot/" + *a));
                  EXPECT_EQ(nstest::readFile(kList), "\n");
                  // Readers show no snapshots.
                  auto all = f.m.GetAll();
                  ASSERT_TRUE(all);
                  EXPECT_TRUE(all->Snapshots.empty());
                  auto g = f.m.Get(*a);
                  ASSERT_FALSE(g);
                  EXPECT_EQ(opError(g.error())->Err.Code, "010005");

                  // A data directory alone counts too.
                  ASSERT_TRUE(ostree::DeleteRefs(kSys, {"snapshot/" + *a}));
                  ASSERT_TRUE(ostree::DeleteRefs(kExt, {"snapshot/" + *a, "snapshot/" + *a + "-increment"}));
                  auto alone = f.m.Create("b", "");
                  ASSERT_FALSE(alone);
                  // The text equals the earlier one, because the ID comes out of the same set
                  // whether a ref or a directory put it there.
                  EXPECT_EQ(alone.error().text(), want);
                  EXPECT_TRUE(exists("/persistent/ostree/snapshot/" + *a));
    });
}

// A link swapped in at the snapshot directory while an operation runs (after the list was read
// and the backup made): what follows refuses the link by name and leaves the directory where
// it points as it was, which holds a list and a data directory of its own under the names the
// operation would use.
TEST(SnapshotManager, ALinkSwappedInAtTheSnapshotDirectoryIsRefusedMidOperation) {
    NEEDS_ROOT();
    inInstallation([](Fixture& f) {
        const std::string snap(kSnapDir), moved = "/persistent/ostree/snapshot.moved", out = "/tmp/outside";
        const std::string refused = "open " + snap + ": is a symbolic link, refused";
        auto kept = f.m.Create("kept", "");
        ASSERT_TRUE(kept) << kept.error().text();
        // Gives one string from the entry names, the list text and the file under the kept ID.
        // Comparing it before and after shows an entry added or removed as well as changed
        // content.
        auto outside = [&] {
            std::string text;
            auto entries = file::readDir(out);
            if (entries)
                for (const auto& e : *entries) text += e.name + (e.isDir() ? "/" : "") + " ";
            return text + nstest::readFile(out + "/setting.conf") + nstest::readFile(out + "/" + *kept + "/f");
        };
        // The real directory is moved aside and not deleted, so that swapBack can restore it. Each
        // call needs a swapBack before the next one, or the rename would meet the link.
        auto swapIn = [&] {
            if (::rename(snap.c_str(), moved.c_str()) != 0 || ::symlink(out.c_str(), snap.c_str()) != 0)
                admin::testing::die("swap in the link");
        };
        auto swapBack = [&] {
            // Removing the link leaves its target alone, and only then is the name free for the
            // real directory.
            if (::unlink(snap.c_str()) != 0 || ::rename(moved.c_str(), snap.c_str()) != 0)
                admin::testing::die("swap back");
        };
        // The target holds a directory with the ID of the kept snapshot, so a delete that followed
        // the link would have something to destroy.
        ASSERT_TRUE(nstest::makeDirs(out + "/" + *kept) && nstest::writeFile(out + "/" + *kept + "/f", "outside"));
        // A list that names nothing: a clean-up that read it through the link would take the
        // directory beside it for an orphan.
        ASSERT_TRUE(nstest::writeFile(out + "/setting.conf", R"({"version":2,"snapshots":null})"));
        const std::string before = outside();

        // create: the swap comes after the backup, before the extra files and the list.
        std::string made;
        f.backup->afterBackup = [&] {
            // Create is going to fail and return no ID, so the ID is noted here for the checks on
            // the paths it would have used.
            made = f.backup->refs.back().substr(std::string("snapshot/").size());
            swapIn();
        };
        auto r = f.m.Create("swapped", "");
        // Taken out again, since a later Create would otherwise swap the directory once more.
        f.backup->afterBackup = nullptr;
        ASSERT_FALSE(r);
        // Looks for the text anywhere in the message, because the failing step puts its own
        // context in front.
        EXPECT_NE(r.error().text().find(refused), std::string::npos) << r.error().text();
        EXPECT_EQ(outside(), before);
        EXPECT_FALSE(exists(out + "/" + made));
        swapBack();
        // After the swap back the real directory has no files for the new ID either: the copy was
        // refused, not sent elsewhere.
        EXPECT_FALSE(exists(snap + "/" + made + "/extra"));

        // delete: the data directory goes only through the snapshot directory as it is now.
        swapIn();
        // Succeeds although the directory is refused, because the refs are deleted first and
        // trouble with the data directory is only a warning.
        EXPECT_TRUE(f.m.deleteSnapshotBranchesAndData(*kept));
        EXPECT_EQ(outside(), before);
        swapBack();
        // The data of the kept snapshot outlives the call, since the refused link was the only way
        // to it at that moment.
        EXPECT_TRUE(exists(snap + "/" + *kept));

        // The list itself: read and written only in the directory, never through the link.
        swapIn();
        auto list = f.m.GetAll();
        ASSERT_FALSE(list);
        // Compared in full, as neither GetAll nor the direct write below adds context to the
        // refusal.
        EXPECT_EQ(list.error().text(), refused);
        auto w = writeSnapShotConfig(kList, interfaces::Config2{});
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().text(), refused);
        EXPECT_EQ(outside(), before);
        swapBack();
    });
}

TEST(SnapshotManager, DataDirectoriesStayBeneathTheSnapshotDirectory) {
    // Only names are built here, so the test needs neither root nor an installation. The factory
    // gives a null manager, which holds as long as nothing here calls Create.
    OSTreeManager m([] { return std::unique_ptr<interfaces::AbstractAdminManager>(); });
    EXPECT_EQ(m.snapshotDataDir("0123456789abcdef"), "/persistent/ostree/snapshot/0123456789abcdef");
    // The empty ID and "." would name the snapshot directory itself, ".." and "../x" would lead
    // out of it, and "a/b" and "/etc" are more than one path element.
    for (const char* bad : {"", ".", "..", "../x", "a/b", "/etc"}) EXPECT_EQ(m.snapshotDataDir(bad), "") << bad;
    EXPECT_EQ(m.snapshotRef("x"), "snapshot/x");
    EXPECT_EQ(m.incrementRef("x"), "snapshot/x-increment");
}

}  // namespace
}  // namespace vt::snapshot
