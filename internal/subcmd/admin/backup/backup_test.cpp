// The backup of the booted system: the choice between initialisation and merge with its
// errors, what the backup adds after the choice (record check, ref check, extra-file staging),
// and the three concurrent tasks of the export, on recorded steps and on a real installation.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include <gtest/gtest.h>

#include "internal/subcmd/admin/backup/backup.h"
#include "internal/subcmd/admin/backup/merge_backup_testing.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "pkg/base/path.h"
#include "pkg/file/file.h"
#include "pkg/mount/nstest/nstest.h"
#include "pkg/ostree/ostree.h"

namespace vt::admin {
namespace {

using interfaces::BackupExtraFiles;
using interfaces::ExcludeOpt;
using interfaces::OSVersionState;

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a TEST
// body and before the namespace lambda; inside a lambda it would leave just that lambda. The bare
// if also means that an else written after it would bind to it.
#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

// The IDs are 64 hex digits, so they split as commit IDs, while "xyz.0" or "nothex.1" below do
// not. Each uses its own letter, so that a data commit passed where a system commit belongs shows
// up in a comparison.
const std::string kData(64, 'd');
const std::string kSys(64, 'e');
const std::string kLegacy(64, 'a');
// Both paths carry the same deploy ID and differ in the directory, so a case that swaps one for
// the other changes the choice through the location alone.
const std::string kInDataDir = "/root/persistent/ostree/data/" + kData + ".0/checkout";
const std::string kOutside = "/root/persistent/ostree/deploy/orvane/deploy/" + kData + ".0";

// One row of the choice table: what the running system reports and the plan expected from it.
// wantData can stay at its default even for the legacy ID, because the ref of that ID resolves to
// kData as well.
struct ProbeCase {
    std::string name;
    std::string checkoutDir;
    // nullopt stands for an unset variable and "" for one that is set but empty; the table has
    // rows for both, and neither forces the initialisation.
    std::optional<std::string> force;
    std::string bootedID;
    Result<std::string> format;  // the booted commit's "orvane.format"
    BackupMode want;
    std::string wantData = kData;
};

// Builds a probe that answers from the row. The row is captured by value, so the probe may outlive
// it, but formatReads is kept as a pointer and has to stay valid as long as the probe is used.
BackupProbe probeFor(const ProbeCase& c, int* formatReads) {
    return BackupProbe{
        .bootedDataCheckoutDir = [c] { return Result<std::string>(c.checkoutDir); },
        .forceInitEnv = [c] { return c.force; },
        .bootedDataDeployID = [c] { return Result<std::string>(c.bootedID); },
        .bootedSystemDeployID = [] { return Result<std::string>(kSys + ".3"); },
        .dataCommitFormat =
            [c, formatReads](const std::string& commit) {
                // Counting the reads lets a test tell a format that was read and rejected from one
                // that was not asked for; the resulting mode alone can be the same.
                ++*formatReads;
                // The format must be asked of the bare commit: the booted ID "ddd...d.0" has to
                // arrive here without its ".0".
                EXPECT_EQ(commit, kData);
                return c.format;
            },
        .dataRefCommit =
            [](const std::string& ref) -> Result<std::string> {
                // Just the ref of kLegacy resolves. Another ID without a point, such as 64 times
                // 'b', ends in the error below, which the failing-step test relies on.
                if (ref == "deb-ostree/data/" + kLegacy) return kData;
                return errorf("no ref %s", ref);
            },
    };
}

// Runs planBackup over a table that combines checkout location, environment value, ID form and
// stored format, and checks for each row the mode, both commits and whether the format was read at
// all.
TEST(PlanBackup, ChoosesInitialisationOrMerge) {
    (void)logger();
    // A failed read of the metadata key, not an empty value. Rows using it expect the
    // initialisation to go ahead, so a commit without the key counts as not yet converted rather
    // than as an error of the backup.
    const Result<std::string> none = errorf("no such metadata key");
    // Both comparisons with "1" are exact, which the near misses pin down: "1 " in the environment
    // does not force, so that row merges, and a stored format of "1\n" does not count as
    // converted, so that row initialises.
    const std::vector<ProbeCase> cases = {
        {"under the data directory", kInDataDir, std::nullopt, kData + ".0", none, BackupMode::Merge},
        {"forced with 1", kInDataDir, "1", kData + ".0", none, BackupMode::InitDataLayer},
        {"forced with 1, format empty", kInDataDir, "1", kData + ".0", std::string(""), BackupMode::InitDataLayer},
        {"forced with 1, format 2", kInDataDir, "1", kData + ".0", std::string("2"), BackupMode::InitDataLayer},
        {"forced with 1 but already in format", kInDataDir, "1", kData + ".0", std::string("1"), BackupMode::Merge},
        {"true does not force", kInDataDir, "true", kData + ".0", none, BackupMode::Merge},
        {"yes does not force", kInDataDir, "yes", kData + ".0", none, BackupMode::Merge},
        {"1 and a blank does not force", kInDataDir, "1 ", kData + ".0", none, BackupMode::Merge},
        {"empty does not force", kInDataDir, "", kData + ".0", none, BackupMode::Merge},
        {"outside the data directory", kOutside, std::nullopt, kData + ".0", none, BackupMode::InitDataLayer},
        {"outside, already in format", kOutside, std::nullopt, kData + ".0", std::string("1"), BackupMode::Merge},
        {"outside, format 1 with a line end", kOutside, std::nullopt, kData + ".0", std::string("1\n"),
         BackupMode::InitDataLayer},
        // The old layout: the data commit from the ref, no format check.
        {"ID without a point", kOutside, std::nullopt, kLegacy, std::string("1"), BackupMode::InitDataLayer},
        {"ID without a point, under the data directory", kInDataDir, std::nullopt, kLegacy, std::string("1"),
         BackupMode::Merge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int formatReads = 0;
        auto plan = planBackup(probeFor(c, &formatReads));
        ASSERT_TRUE(plan) << plan.error().text();
        EXPECT_EQ(plan->mode, c.want);
        EXPECT_EQ(plan->dataCommit, c.wantData);
        // The probe reports the system ID with index 3, so equality with kSys shows that the index
        // is cut off whatever its number is.
        EXPECT_EQ(plan->sysCommit, kSys);
        // Only a chosen initialisation of an ID with an index reads the format.
        bool initChosen = c.checkoutDir == kOutside || c.force == std::optional<std::string>("1");
        // The conditional binds last, so the whole && decides between 1 and 0. "forced with 1" has
        // the ID "ddd...d.0" and expects one read; "ID without a point" also initialises but
        // expects none; "true does not force" has an index but no chosen initialisation, so none
        // either.
        EXPECT_EQ(formatReads, initChosen && c.bootedID.find('.') != std::string::npos ? 1 : 0);
    }
}

// Starts from a probe that plans successfully and breaks one function per row, so the error text
// can come from that step alone. Rows whose expected text ends in ": " leave the wording of the
// split error open.
TEST(PlanBackup, ReportsEachFailingStep) {
    (void)logger();
    // The replacement functions refer to this object and run after breakIt has returned, so it
    // must stay alive until the loop below is done.
    const Error cause = newError("boom");
    struct Case {
        std::string name;
        std::function<void(BackupProbe&)> breakIt;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"no booted checkout", [&](BackupProbe& p) { p.bootedDataCheckoutDir = [&] { return Result<std::string>(Unexpected(cause)); }; },
         "failed to get booted root upper dir: boom"},
        {"no booted ID", [&](BackupProbe& p) { p.bootedDataDeployID = [&] { return Result<std::string>(Unexpected(cause)); }; },
         "failed to get booted data deploy ID: boom"},
        {"no legacy ref",
         [&](BackupProbe& p) { p.bootedDataDeployID = [] { return Result<std::string>(std::string(64, 'b')); }; },
         "failed to get booted data: no ref deb-ostree/data/" + std::string(64, 'b')},
        {"bad booted ID", [&](BackupProbe& p) { p.bootedDataDeployID = [] { return Result<std::string>("xyz.0"); }; },
         "failed to split booted data deploy ID xyz.0: "},
        {"no system ID", [&](BackupProbe& p) { p.bootedSystemDeployID = [&] { return Result<std::string>(Unexpected(cause)); }; },
         "failed to get booted system deploy ID: boom"},
        {"bad system ID", [&](BackupProbe& p) { p.bootedSystemDeployID = [] { return Result<std::string>("nothex.1"); }; },
         "failed to split booted system deploy ID nothex.1: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int reads = 0;
        // This base merges: the checkout is under the data directory and nothing forces. The
        // format check is therefore not reached and cannot hide or add an error in the rows.
        ProbeCase base{"", kInDataDir, std::nullopt, kData + ".0", std::string("1"), BackupMode::Merge};
        BackupProbe p = probeFor(base, &reads);
        c.breakIt(p);
        auto plan = planBackup(p);
        ASSERT_FALSE(plan);
        EXPECT_TRUE(plan.error().text().starts_with(c.want)) << plan.error().text();
    }
    // A booted ID whose split fails in the format check keeps the initialisation (a warning);
    // the data commit then fails to split.
    int reads = 0;
    // Lying outside the data directory chooses the initialisation, so the format check is the
    // first to split "zz.0". Its failure must not end the plan by itself; the error expected is
    // the later one, from splitting the data commit.
    ProbeCase bad{"", kOutside, std::nullopt, "zz.0", std::string("1"), BackupMode::InitDataLayer};
    auto plan = planBackup(probeFor(bad, &reads));
    ASSERT_FALSE(plan);
    EXPECT_TRUE(plan.error().text().starts_with("failed to split booted data deploy ID zz.0: "));
    // The split failed before a commit was known, so there was nothing to read a format from.
    EXPECT_EQ(reads, 0);
}

// Recorded steps of a backup after the choice.
struct Recorder {
    // The steps in the order they ran, each with the arguments that matter, so one comparison
    // checks the choice, the arguments and the absence of further calls.
    std::vector<std::string> calls;
    // The data commit of 'f' differs from the booted kData, so a test can tell a returned step
    // result from the commit that was planned.
    OSVersionState result{.SysCommit = kSys, .DataCommit = std::string(64, 'f')};
    std::set<std::string> refs;  // "<repo> <ref>" that exist
    Result<void> copyResult = ok();
    std::string stagedVarUpper;

    // The steps keep a pointer to this recorder, so it must outlive them and stay in place. In
    // return, changes made to result, refs or copyResult after this call are still seen by the
    // steps.
    BackupSteps steps(const std::string& overlayDir) {
        return BackupSteps{
            .initDataLayer =
                [this](const std::string& data, const std::string& sys, const std::string& ref) {
                    // One letter per commit is enough to tell them apart: kData, kSys and an empty
                    // ref give "init d e ", with the blank before the ref left at the end.
                    calls.push_back("init " + data.substr(0, 1) + " " + sys.substr(0, 1) + " " + ref);
                    return Result<OSVersionState>(result);
                },
            .mergeBackup =
                [this](const std::string& ref, ExcludeOpt ex) {
                    // With an empty ref the two blanks meet, so the expected text is "merge
                    // exclude-opt" with a double blank.
                    calls.push_back("merge " + ref + (ex == ExcludeOpt::Yes ? " exclude-opt" : ""));
                    return Result<OSVersionState>(result);
                },
            .refExists = [this](std::string_view repo,
                                const std::string& ref) { return refs.contains(std::string(repo) + " " + ref); },
            .copyExtraFiles =
                [this](const std::string& varUpper) {
                    stagedVarUpper = varUpper;
                    calls.push_back("copy extra files");
                    // The file marks a filled staging directory and is written just when the copy
                    // is to succeed, so the failing case leaves no content behind from here.
                    if (copyResult) nstest::writeFile(varUpper + "/x", "x");
                    return copyResult;
                },
            .overlayDataDir = overlayDir,
        };
    }
};

// A probe whose mode depends on the checkout directory alone: kOutside initialises, since the
// format read fails, and kInDataDir merges. The ID has an index, so the failing ref lookup is not
// used.
BackupProbe fixedProbe(const std::string& checkoutDir) {
    return BackupProbe{
        .bootedDataCheckoutDir = [checkoutDir] { return Result<std::string>(checkoutDir); },
        .forceInitEnv = [] { return std::optional<std::string>(); },
        .bootedDataDeployID = [] { return Result<std::string>(kData + ".0"); },
        .bootedSystemDeployID = [] { return Result<std::string>(kSys + ".0"); },
        .dataCommitFormat = [](const std::string&) { return Result<std::string>(errorf("none")); },
        .dataRefCommit = [](const std::string&) { return Result<std::string>(errorf("none")); },
    };
}

// Drives backupOSWith on recorded steps, so that the call made, the wrapping of errors and the
// checks on the returned record can be compared without a repository.
TEST(BackupOS, RunsTheChosenBackupAndChecksItsResult) {
    (void)logger();
    {
        Recorder r;
        // The overlay directory need not exist in this test: its calls either ask for no extra
        // files or use a snapshot ref, and neither stages anything.
        auto st = backupOSWith(fixedProbe(kOutside), r.steps("/nonexistent"), "", BackupExtraFiles::No, ExcludeOpt::Yes);
        ASSERT_TRUE(st) << st.error().text();
        EXPECT_EQ(r.calls, std::vector<std::string>{"init d e "});
        // The record of the step comes back whole, with its 'f' data commit, and is not rebuilt
        // from the planned commits.
        EXPECT_EQ(*st, r.result);
    }
    {
        Recorder r;
        auto st = backupOSWith(fixedProbe(kInDataDir), r.steps("/nonexistent"), "", BackupExtraFiles::No, ExcludeOpt::Yes);
        ASSERT_TRUE(st) << st.error().text();
        EXPECT_EQ(r.calls, std::vector<std::string>{"merge  exclude-opt"});
    }
    // Errors of the two ways, wrapped.
    {
        Recorder r;
        auto steps = r.steps("/nonexistent");
        // Both ways fail, each with its own text, so taking the wrong one would show in the
        // message and not just in the prefix.
        steps.initDataLayer = [](auto&&...) { return Result<OSVersionState>(errorf("no space")); };
        steps.mergeBackup = [](auto&&...) { return Result<OSVersionState>(errorf("no merge")); };
        auto a = backupOSWith(fixedProbe(kOutside), steps, "", BackupExtraFiles::No, ExcludeOpt::No);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().text(), "failed to init data layer: no space");
        auto b = backupOSWith(fixedProbe(kInDataDir), steps, "", BackupExtraFiles::No, ExcludeOpt::No);
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error().text(), "failed to merge backup: no merge");
    }
    // A record without a data commit names all its fields.
    {
        Recorder r;
        // SysCommit stays set, so this shows that one missing commit is enough to reject the
        // record, even though the step itself reported success.
        r.result.DataCommit.clear();
        auto st = backupOSWith(fixedProbe(kInDataDir), r.steps("/nonexistent"), "", BackupExtraFiles::No, ExcludeOpt::No);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "failed to get sys commit or data commit: {SysCommit:" + kSys +
                                         " DataCommit: DataIncrementCommit: ExtraFilesBackupDir: SystemVersion:}");
    }
    // A named ref must exist in both repositories after the backup.
    {
        Recorder r;
        // No ref exists yet, and the system repository is the one named, which fixes the order of
        // the two checks. Adding the refs one at a time below moves the failure to the data
        // repository and then removes it.
        auto st = backupOSWith(fixedProbe(kInDataDir), r.steps("/nonexistent"), "snapshot/7", BackupExtraFiles::Yes,
                               ExcludeOpt::No);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "ref snapshot/7 does not exist in system repo");
        // The key is repository path, blank, ref, as refExists builds it, so these literals also
        // pin the paths that the backup passes for the two repositories.
        r.refs.insert("/sysroot/ostree/repo snapshot/7");
        st = backupOSWith(fixedProbe(kInDataDir), r.steps("/nonexistent"), "snapshot/7", BackupExtraFiles::Yes,
                          ExcludeOpt::No);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "ref snapshot/7 does not exist in data repo");
        r.refs.insert("/persistent/ostree/repo snapshot/7");
        st = backupOSWith(fixedProbe(kInDataDir), r.steps("/nonexistent"), "snapshot/7", BackupExtraFiles::Yes,
                          ExcludeOpt::No);
        // The recorder is shared by the three attempts and its calls add up, so the last entry is
        // what counts: had files been staged, "copy extra files" would stand after the merge.
        ASSERT_TRUE(st) << st.error().text();
        // A snapshot stages no extra files, even when asked to.
        EXPECT_EQ(r.calls.back(), "merge snapshot/7");
        EXPECT_TRUE(st->ExtraFilesBackupDir.empty());
    }
}

// Staging is an addition to a finished backup: on success its directory is handed to the caller in
// ExtraFilesBackupDir, and on failure the backup still succeeds with that field empty.
TEST(BackupOS, StagesExtraFilesOrWarnsAndLeavesNothing) {
    NEEDS_ROOT();
    int status = nstest::runInPrivateNamespace([] {
        (void)logger();
        ASSERT_TRUE(nstest::mountTmpfs("/tmp"));
        const std::string overlay = "/tmp/overlay/data";  // made by the staging
        {
            Recorder r;
            auto st = backupOSWith(fixedProbe(kInDataDir), r.steps(overlay), "", BackupExtraFiles::Yes, ExcludeOpt::No);
            ASSERT_TRUE(st) << st.error().text();
            const std::string& dir = st->ExtraFilesBackupDir;
            // The end of the name is chosen at run time in place of the pattern's "*", so just the
            // fixed part can be compared.
            EXPECT_TRUE(dir.starts_with(overlay + "/tmp-extra-bak-")) << dir;
            EXPECT_EQ(r.stagedVarUpper, dir + "/var-upper");
            EXPECT_EQ(nstest::readFile(dir + "/var-upper/x"), "x");
            struct stat s;
            ASSERT_EQ(::stat((dir + "/var-upper").c_str(), &s), 0);
            // The mask drops the file type but keeps the set-ID and sticky bits, so 0755 must
            // match with none of those set.
            EXPECT_EQ(s.st_mode & 07777, 0755u);
            // The staged directory is left to the caller, and the next block expects the same
            // overlay directory to be empty, so it has to go here.
            ASSERT_TRUE(file::removeAll(dir));
        }
        {
            // "backup" is no snapshot ref: it stages.
            Recorder r;
            // A named ref is looked up in both repositories after the backup; without these
            // entries the call would end in a missing-ref error instead of showing the failed
            // copy.
            r.refs = {"/sysroot/ostree/repo backup", "/persistent/ostree/repo backup"};
            r.copyResult = errorf("no drop-in directory");
            auto st = backupOSWith(fixedProbe(kInDataDir), r.steps(overlay), "backup", BackupExtraFiles::Yes,
                                   ExcludeOpt::No);
            ASSERT_TRUE(st) << st.error().text();
            // The copy was really tried, so the empty field below results from its failure and not
            // from staging being skipped for this ref.
            EXPECT_EQ(r.calls.back(), "copy extra files");
            EXPECT_TRUE(st->ExtraFilesBackupDir.empty());
            // The staging directory existed when the copy failed; an empty listing shows that it
            // was removed again, while the overlay directory itself stays.
            auto left = file::readDir(overlay);
            ASSERT_TRUE(left);
            EXPECT_TRUE(left->empty());
        }
        {
            // The overlay data directory cannot be made: a warning, the backup stands.
            ASSERT_TRUE(nstest::writeFile("/tmp/plain", ""));
            Recorder r;
            // A directory cannot be made below the plain file, not even by root, whereas a
            // permission bit would not stop this test, which runs as root.
            auto st = backupOSWith(fixedProbe(kInDataDir), r.steps("/tmp/plain/data"), "", BackupExtraFiles::Yes,
                                   ExcludeOpt::No);
            ASSERT_TRUE(st) << st.error().text();
            EXPECT_TRUE(st->ExtraFilesBackupDir.empty());
        }
    });
    EXPECT_EQ(status, 0);
}

// Wraps callbacks that take just the destination into full export steps. The wrappers check the
// commit first, so a swapped system and data commit fails in every test using them. The callbacks
// may run at the same time, so state that two of them share needs its own synchronisation.
BackupToFileSteps recordedToFile(std::function<Result<std::string>(const std::string&)> sys,
                                 std::function<Result<std::string>(const std::string&)> data,
                                 std::function<Result<void>(const std::string&)> incr) {
    return BackupToFileSteps{
        .bootedEnv =
            [] {
                bootedEnvInfo env;
                env.SysCommitID = kSys;
                env.DataCommitID = kData;
                return Result<bootedEnvInfo>(env);
            },
        .resolveOptRefs = [](const bootedEnvInfo&) { return Result<deploycfg::OptRefsResolution>(deploycfg::OptRefsResolution{}); },
        .checkoutSystem = [sys](const std::string& commit, const std::string& dest) {
            // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this
            // lambda has to return a Result.
            EXPECT_EQ(commit, kSys);
            return sys(dest);
        },
        .checkoutData = [data](const std::string& commit, const std::string& dest) {
            EXPECT_EQ(commit, kData);
            return data(dest);
        },
        .prepareIncrement = [incr](const std::string& dir, const bootedEnvInfo&,
                                   const deploycfg::OptRefsResolution&) { return incr(dir); },
    };
}

// Uses tasks with controlled timing and failures to check three things: the call returns after all
// tasks ended, the failure reported first wins, and the output directories are settled before a
// task starts.
TEST(BackupOsToFile, WaitsForAllThreeTasksAndReportsTheFirstFailure) {
    NEEDS_ROOT();
    int status = nstest::runInPrivateNamespace([] {
        (void)logger();
        ASSERT_TRUE(nstest::mountTmpfs("/tmp"));
        using namespace std::chrono_literals;
        {
            // Every task ends well: the commits as checked out, the three trees in place.
            std::string sysDest, dataDest, incrDir;
            // Each callback writes a variable of its own, and these are read after the call has
            // returned, when the tasks have ended, so no lock is needed.
            auto st = backupOsToFileWith(
                recordedToFile([&](const std::string& d) { sysDest = d; return Result<std::string>(std::string(64, '1')); },
                               [&](const std::string& d) { dataDest = d; return Result<std::string>(kData); },
                               [&](const std::string& d) {
                                   incrDir = d;
                                   struct stat s;
                                   // Checked inside the task, because the directory must already
                                   // be there when the task is called; a look after the export
                                   // could not tell who made it.
                                   EXPECT_EQ(::stat(d.c_str(), &s), 0);
                                   return ok();
                               }),
                "/tmp/out/s", "/tmp/out/d", "/tmp/out/i");
            ASSERT_TRUE(st) << st.error().text();
            // The system task returned '1's although the booted commit is kSys, so SysCommit must
            // be taken from the checkout's result and not from the booted environment.
            EXPECT_EQ(*st, (OSVersionState{.SysCommit = std::string(64, '1'), .DataCommit = kData}));
            EXPECT_EQ(sysDest, "/tmp/out/s/sys");
            EXPECT_EQ(dataDest, "/tmp/out/d/data");
            EXPECT_EQ(incrDir, "/tmp/out/i/increment");
        }
        {
            // The system task fails first, the increment after it, the data task ends last:
            // the first failure, and only after every task ended. The increment waits for the
            // system task's failure, so that a loaded machine cannot start it late.
            std::atomic<bool> dataDone{false}, sysFailed{false};
            // The increment task waits for a flag set by the system task, so the tasks must really
            // overlap here; run one by one with the increment first, this would not end. The flag
            // is read while another thread writes it, hence the atomic.
            auto st = backupOsToFileWith(
                recordedToFile([&](const std::string&) {
                                   sysFailed = true;
                                   return Result<std::string>(errorf("sys broke"));
                               },
                               [&](const std::string&) {
                                   // Longer than the 200 ms of the increment task, so the data
                                   // task normally ends last. A call that returned at the first
                                   // failure would find dataDone still false.
                                   std::this_thread::sleep_for(300ms);
                                   dataDone = true;
                                   return Result<std::string>(kData);
                               },
                               [&](const std::string&) {
                                   while (!sysFailed) std::this_thread::sleep_for(1ms);
                                   // The flag is set before the system task returns its error, so
                                   // seeing it does not mean that the failure has been noted yet.
                                   // The pause gives that time to happen; without it either error
                                   // could come first.
                                   std::this_thread::sleep_for(200ms);
                                   return Result<void>(errorf("increment broke"));
                               }),
                "/tmp/out2/s", "/tmp/out2/d", "/tmp/out2/i");
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().text(), "failed to checkout system commit " + kSys + ": sys broke");
            EXPECT_TRUE(dataDone.load());
        }
        {
            // Each task's failure is reported in its own words.
            auto ok1 = [](const std::string&) { return Result<std::string>(kData); };
            auto st = backupOsToFileWith(
                recordedToFile(ok1, [](const std::string&) { return Result<std::string>(errorf("gone")); },
                               [](const std::string&) { return ok(); }),
                "/tmp/o3/s", "/tmp/o3/d", "/tmp/o3/i");
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().text(), "failed to checkout data commit " + kData + ": gone");
            st = backupOsToFileWith(recordedToFile(ok1, ok1, [](const std::string&) { return Result<void>(errorf("full")); }),
                                    "/tmp/o4/s", "/tmp/o4/d", "/tmp/o4/i");
            ASSERT_FALSE(st);
            // The increment's error passes through as it is, unlike the two checkouts, whose
            // errors gain a prefix with the commit.
            EXPECT_EQ(st.error().text(), "full");
            // The increment directory cannot be made: its own message.
            ASSERT_TRUE(nstest::makeDirs("/tmp/o5/i"));
            // A plain file holds the name of the increment directory, so making it fails while the
            // output directory above it is fine. That separates this message from the one for the
            // output directory below.
            ASSERT_TRUE(nstest::writeFile("/tmp/o5/i/increment", ""));
            st = backupOsToFileWith(recordedToFile(ok1, ok1, [](const std::string&) { return ok(); }), "/tmp/o5/s",
                                    "/tmp/o5/d", "/tmp/o5/i");
            ASSERT_FALSE(st);
            EXPECT_TRUE(st.error().text().starts_with("failed to create incr dir /tmp/o5/i/increment: "))
                << st.error().text();
        }
        {
            // The output directories, in order, before any task starts.
            ASSERT_TRUE(nstest::writeFile("/tmp/file", ""));
            bool ran = false;
            // Serves as both checkout tasks, so a single flag tells whether either of them was
            // started.
            auto mark = [&](const std::string&) { ran = true; return Result<std::string>(kData); };
            // /tmp/file is a plain file, so nothing can be made below it. The three calls move the
            // bad path from the system to the data to the increment output, with the other paths
            // usable, so each message belongs to one directory.
            auto st = backupOsToFileWith(recordedToFile(mark, mark, [](const std::string&) { return ok(); }),
                                         "/tmp/file/s", "/tmp/x/d", "/tmp/x/i");
            ASSERT_FALSE(st);
            EXPECT_TRUE(st.error().text().starts_with("failed to create sys output directory /tmp/file/s: "));
            st = backupOsToFileWith(recordedToFile(mark, mark, [](const std::string&) { return ok(); }), "/tmp/y/s",
                                    "/tmp/file/d", "/tmp/y/i");
            ASSERT_FALSE(st);
            EXPECT_TRUE(st.error().text().starts_with("failed to create data output directory /tmp/file/d: "));
            st = backupOsToFileWith(recordedToFile(mark, mark, [](const std::string&) { return ok(); }), "/tmp/z/s",
                                    "/tmp/z/d", "/tmp/file/i");
            ASSERT_FALSE(st);
            EXPECT_TRUE(st.error().text().starts_with("failed to create incr output directory /tmp/file/i: "));
            // Checked once after the three calls, since the flag is not reset between them. Even
            // the last case, where two output directories were already made, must not have started
            // a checkout.
            EXPECT_FALSE(ran);
        }
    });
    EXPECT_EQ(status, 0);
}

// The buffer is copied into the returned string before it goes out of scope. A failing getcwd
// gives a marker that no absolute path can equal, so losing the directory during the export would
// show up in the comparison.
std::string cwd() {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? buf : "<none>";
}

// The real operations on a booted deployment with live overlays.
TEST(BackupOS, BacksUpABootedDeploymentOnARef) {
    NEEDS_ROOT();
    int status = nstest::runInPrivateNamespace([] {
        (void)logger();
        testing::BackupSite site;
        testing::Booted b = site.bootWith("");
        auto st = BackupOS("backup/test", BackupExtraFiles::No, ExcludeOpt::No);
        ASSERT_TRUE(st) << st.error().text();
        // The system side gets no new commit: the ref in the system repository must point to the
        // commit that was booted.
        EXPECT_EQ(st->SysCommit, b.sys.commit);
        EXPECT_EQ(*ostree::GetCommitFromRef(std::string(kDataRepo), "backup/test"), st->DataCommit);
        EXPECT_EQ(*ostree::GetCommitFromRef(std::string(kSystemRepo), "backup/test"), st->SysCommit);
        // This is the value that planBackup takes as already converted, so a later backup booted
        // from this data commit would merge even when the initialisation is forced.
        EXPECT_EQ(*ostree::GetMetadataKey(std::string(kDataRepo), st->DataCommit, "orvane.format"), "1");
    });
    EXPECT_EQ(status, 0);
}

// Exports a booted installation into three separate parents and checks the commits, sample files
// from each tree and that the data checkout shares its files with other links.
TEST(BackupOsToFile, ChecksOutBothCommitsAndTheIncrementBesideEachOther) {
    NEEDS_ROOT();
    int status = nstest::runInPrivateNamespace([] {
        (void)logger();
        testing::BackupSite site;
        testing::Booted b = site.bootWith("00000000000ba5e1");
        // The working directory belongs to the whole process and not to one thread, so a change
        // left behind by one of the concurrent tasks would affect the caller too.
        const std::string before = cwd();
        auto st = BackupOsToFile("/sysroot/export/a", "/persistent/export/b", "/persistent/export/c");
        ASSERT_TRUE(st) << st.error().text();
        EXPECT_EQ(cwd(), before);
        EXPECT_EQ(*st, (OSVersionState{.SysCommit = b.sys.commit, .DataCommit = b.data.commit}));
        EXPECT_EQ(nstest::readFile("/sysroot/export/a/sys/etc/hostname"), "sys\n");
        EXPECT_EQ(nstest::readFile("/persistent/export/b/data/etc/shared.conf"), "data\n");
        // Hard-linked checkouts.
        struct stat s;
        ASSERT_EQ(::stat("/persistent/export/b/data/etc/shared.conf", &s), 0);
        // A copied file would have a link count of 1. Above 1 the content is shared, so a write in
        // place through the exported tree would reach the other links as well.
        EXPECT_GT(s.st_nlink, 1u);
        // The increment holds the layers' merge and the kernels of /boot.
        EXPECT_EQ(nstest::readFile("/persistent/export/c/increment/etc/new.conf"), "new\n");
        EXPECT_EQ(nstest::readFile("/persistent/export/c/increment/etc/lower.conf"), "lower\n");
        EXPECT_EQ(nstest::readFile("/persistent/export/c/increment/boot/vmlinuz-6.1"), "kernel");
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vt::admin
