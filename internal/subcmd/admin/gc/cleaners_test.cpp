/*
 * Runs the cleaners against real directories and ostree repositories, each test in a private
 * namespace with its own root, so that the fixed absolute paths can be filled and deleted freely.
 * The first half builds a tree of leftovers, runs a cleaner and compares what exists and what was
 * logged. The second half starts from Booted, where deployment a is live and pinned and d has no
 * ref. There the survival of d's commits tells whether a repository was pruned.
 */
#include "internal/subcmd/admin/gc/cleaners.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/subcmd/admin/engine/merge_cache.h"
#include "internal/subcmd/admin/gc/gc_testing.h"
#include "internal/subcmd/admin/gc/remove.h"
#include "internal/subcmd/admin/gc/stale_refs.h"

namespace vt::admin {
namespace {

using testing::exists;
using testing::LogCapture;

const std::string kData(paths::kOverlayDataDir);
// 64 hexadecimal digits, a dot and a number make a valid deploy ID, so this directory passes as an
// owner; kLayer passes by its "layer-" prefix instead.
const std::string kOwner = kData + "/" + std::string(64, 'a') + ".0";
const std::string kOwner2 = kData + "/" + std::string(64, 'b') + ".1";
const std::string kLayer = kData + "/layer-0123456789abcdef";

// The body returns void, which lets the ASSERT macros inside it return early. They leave just the
// body, not the test around it.
void inNamespace(const std::function<void()>& body) {
    int status = nstest::runInPrivateNamespace(body);
    EXPECT_EQ(status, 0);
}

void enterRoot() {
    // The order counts and || stops at the first failure: the tmpfs must be there before a root is
    // entered below it, and kData is created last so that it lands inside the new root.
    if (!nstest::mountTmpfs("/tmp") || !nstest::enterSandboxRoot("/tmp/root") || !nstest::makeDirs(kData))
        testing::die("enter the root");
}

void mkdirs(std::initializer_list<std::string> dirs) {
    for (const auto& d : dirs)
        if (!nstest::makeDirs(d)) testing::die("create " + d);
}
// Creates the parent directories as well, so a test can name a deep file without calling mkdirs
// first. A failed setup ends in die, since later expectations would mean nothing.
void files(std::initializer_list<std::string> paths) {
    for (const auto& p : paths)
        if (!nstest::makeDirs(path::dir(p)) || !nstest::writeFile(p, "x")) testing::die("write " + p);
}

// The leftovers the garbage step knows by name, each beside what keeps or does not keep it.
void buildLeftovers() {
    // The names come in contrasting pairs: "usr-upper.bak" has its source beside it and
    // "etc-upper.bak" does not; "abc.bak" has "abc" and "gone.bak" has no "gone".
    mkdirs({kOwner + "/usr-upper", kOwner + "/usr-upper.bak", kOwner + "/etc-upper.bak", kOwner + "/opt.bak",
            kOwner + "/old.trash/deep", kOwner2 + "/x.trash", kLayer, kData + "/abc", kData + "/abc.bak",
            kData + "/gone.bak", kData + "/junk", kData + "/tmp-upper-1", kData + "/tmp-upper-2.trash"});
    // The same name "file.trash" sits in an owner and in "junk", which shows that the place
    // decides and not just the suffix.
    files({kOwner + "/file.trash", kOwner2 + "/rollback_backup_flag", kData + "/junk/file.trash",
           kData + "/tmp-upper-1/f"});
}

class Cleaners : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so no cleaner is started without the
        // sandbox, which needs root.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    }
};

TEST_F(Cleaners, GarbageStepRemovesLeftoversOnly) {
    inNamespace([] {
        enterRoot();
        buildLeftovers();
        LogCapture log;
        cleanOverlayGarbageDirs(DryRun::No);
        // Placed after the cleaner because log.all() is evaluated here; earlier it would attach an
        // empty log to the failures below.
        SCOPED_TRACE(log.all());
        struct Want {
            std::string path;
            bool stays;
        };
        // The full outcome of one garbage run, with the entries that must stay listed as well, so
        // that a cleaner that removes too much fails too.
        const std::vector<Want> wants = {
            {kOwner + "/usr-upper", true},
            {kOwner + "/usr-upper.bak", true},   // its source exists
            {kOwner + "/etc-upper.bak", false},  // its source is gone
            {kOwner + "/opt.bak", false},
            {kOwner + "/old.trash", false},
            {kOwner + "/file.trash", false},     // a file is trash too
            {kOwner2, false},                    // only trash and a mark: childless once the trash is gone
            {kLayer, false},                     // an empty owner is childless
            {kData + "/abc.bak", true},
            {kData + "/gone.bak", false},
            {kData + "/junk/file.trash", true},  // not an owner: never walked
            {kData + "/junk", true},
            {kData + "/tmp-upper-1/f", true},    // left to its own cleaner
            {kData + "/tmp-upper-2.trash", true},
        };
        for (const auto& w : wants) EXPECT_EQ(exists(w.path), w.stays) << w.path;
        EXPECT_TRUE(log.has("Remove trash dir: " + kOwner + "/file.trash"));
        EXPECT_TRUE(log.has("Remove unused subdir backup: " + kOwner + "/etc-upper.bak"));
        EXPECT_TRUE(log.has("Remove unused backup dir: " + kData + "/gone.bak"));
        EXPECT_TRUE(log.has("Remove childless overlay dir: " + kOwner2));
    });
}

TEST_F(Cleaners, DryRunDecidesTheSameAndChangesNothing) {
    inNamespace([] {
        enterRoot();
        buildLeftovers();
        // The snapshot is taken after the leftovers are built and compared after both cleaners, so
        // a single removed or added entry fails the test.
        auto before = testing::treeOf({kData});
        LogCapture log;
        cleanOverlayGarbageDirs(DryRun::Yes);
        cleanLegacyTempUpperDirs(kData, DryRun::Yes);
        EXPECT_EQ(testing::treeOf({kData}), before);
        SCOPED_TRACE(log.all());
        for (const std::string& line : std::vector<std::string>{
                 "[dry-run] would remove trash dir: " + kOwner + "/old.trash",
                 "[dry-run] would remove unused subdir backup: " + kOwner + "/opt.bak",
                 "[dry-run] would remove unused backup dir: " + kData + "/gone.bak",
                 "[dry-run] would remove childless overlay dir: " + kLayer,
                 "[dry-run] would remove legacy temp upper dir: " + kData + "/tmp-upper-1"})
            EXPECT_TRUE(log.has(line)) << line;
        // A dry run does not see the trash of kOwner2 go, so kOwner2 still has a directory.
        EXPECT_FALSE(log.hasPart("would remove childless overlay dir: " + kOwner2));
        // Covers both cleaners at once: the name has the temporary prefix and the trash suffix,
        // and neither of them may claim it.
        EXPECT_FALSE(log.hasPart("tmp-upper-2.trash"));
    });
}

TEST_F(Cleaners, LegacyTempUpperDirsGoButTheirTrashStays) {
    inNamespace([] {
        enterRoot();
        buildLeftovers();
        cleanLegacyTempUpperDirs(kData, DryRun::No);
        EXPECT_FALSE(exists(kData + "/tmp-upper-1"));
        EXPECT_TRUE(exists(kData + "/tmp-upper-2.trash"));
        // This cleaner leaves the backups to the garbage step, even when it is given the same
        // directory.
        EXPECT_TRUE(exists(kData + "/abc.bak"));
    });
}

TEST_F(Cleaners, RemoveTreeNeverFollowsLinks) {
    inNamespace([] {
        enterRoot();
        files({"/outside/keep", kOwner + "/old.trash/f"});
        // Two placements of a link: one deep inside a tree being removed, and one that is itself
        // the matched entry. In both the link must go and its target must stay.
        ASSERT_EQ(::symlink("/outside", (kOwner + "/old.trash/link").c_str()), 0);
        ASSERT_EQ(::symlink("/outside", (kOwner + "/link.trash").c_str()), 0);
        cleanTrashDirs(kData, DryRun::No);
        EXPECT_FALSE(exists(kOwner + "/old.trash"));
        EXPECT_FALSE(exists(kOwner + "/link.trash"));
        EXPECT_TRUE(exists("/outside/keep"));
        // A path that is already gone counts as success, so a cleaner that loses a race with
        // another removal gives no warning.
        auto r = removeTree(kOwner + "/missing");
        EXPECT_TRUE(r);

        // A link at the modification directories themselves (swapped in after the clean-up
        // listed them): refused by name, and nothing where it points goes.
        files({kOwner + "/gone.trash/f", "/outside/" + kOwner.substr(kData.size() + 1) + "/gone.trash/keep"});
        // The real directory moves away and a link takes its name, so the path still resolves, but
        // to a copy under "/outside". The substr calls cut kData and the slash from kOwner and
        // leave the bare deploy ID.
        ASSERT_EQ(::rename(kData.c_str(), "/persistent/overlay/moved"), 0);
        ASSERT_EQ(::symlink("/outside", kData.c_str()), 0);
        r = removeTree(kOwner + "/gone.trash");
        ASSERT_FALSE(r);
        // The error names the directory that is a link, not the leaf that was to be removed: the
        // refusal happens on the way down.
        EXPECT_EQ(r.error().text(), "open " + kData + ": is a symbolic link, refused");
        EXPECT_TRUE(exists("/outside/" + kOwner.substr(kData.size() + 1) + "/gone.trash/keep"));
        EXPECT_TRUE(exists("/persistent/overlay/moved/" + kOwner.substr(kData.size() + 1) + "/gone.trash/f"));
    });
}

// --- stale refs ---

using testing::Deployment;
using testing::GcInstallation;

std::string refs(const std::string& repo) { return testing::run({"ostree", "refs", "--repo=" + repo}); }
bool hasRef(const std::string& repo, const std::string& ref) { return ostree::RefExists(repo, ref); }

// The common start of the ref tests. It has to be built inside inNamespace, since it writes to the
// fixed system paths. Deployment d is only made, so refs added by a test are the only ones that
// hold its commits.
struct Booted {
    GcInstallation inst;
    Deployment a, d;
    Booted() {
        a = inst.make('a');
        d = inst.make('d');
        inst.bootLive(a);
        inst.writeList({a.id}, "");
        inst.pin({a}, nullptr);
    }
};

TEST_F(Cleaners, StaleBootedRefs) {
    inNamespace([] {
        Booted s;
        // Of the four refs just this one is stale: it has the form deployment/<number>/booted and
        // points at d, which is not booted. The next two miss the form, by the last part and by
        // the number, and the fourth points at the booted a.
        s.inst.ref(s.d, "deployment/3/booted");
        s.inst.ref(s.d, "deployment/3/0");
        s.inst.ref(s.d, "deployment/x/booted");
        s.inst.ref(s.a, "deployment/4/booted");
        LogCapture log;
        auto changed = cleanStaleBootedRefs();
        SCOPED_TRACE(log.all());
        // The vectors are compared in order, so the data repository has to be reported before the
        // system one.
        EXPECT_EQ(changed, (std::vector<std::string>{std::string(kDataRepo), std::string(kSystemRepo)}));
        for (const std::string repo : {std::string(kDataRepo), std::string(kSystemRepo)}) {
            EXPECT_FALSE(hasRef(repo, "deployment/3/booted"));
            EXPECT_TRUE(hasRef(repo, "deployment/3/0"));
            EXPECT_TRUE(hasRef(repo, "deployment/x/booted"));
            EXPECT_TRUE(hasRef(repo, "deployment/4/booted"));
        }
        EXPECT_TRUE(log.has("deleted stale booted refs in repo /persistent/ostree/repo: [deployment/3/booted]"));
    });
}

TEST_F(Cleaners, NothingStaleMeansNoPrune) {
    inNamespace([] {
        Booted s;
        // A booted ref on the booted deployment is not stale, so it must not cause a prune.
        s.inst.ref(s.a, "deployment/4/booted");
        // D's commits have no ref: a prune would remove them.
        cleanStaleRefsAndPrune();
        EXPECT_TRUE(ostree::CommitExists(std::string(kDataRepo), s.d.dataCommit));
        // Once a stale ref goes, that repository is pruned, and only that one.
        ASSERT_TRUE(ostree::CreateRefForce(std::string(kDataRepo), s.d.dataCommit, "deployment/5/booted"));
        // The new ref exists in the data repository alone. Its removal leaves d's data commit
        // without a ref and the prune takes it, while d's system commit, just as unreferenced,
        // survives because that repository had no change.
        cleanStaleRefsAndPrune();
        EXPECT_FALSE(ostree::CommitExists(std::string(kDataRepo), s.d.dataCommit));
        EXPECT_TRUE(ostree::CommitExists(std::string(kSystemRepo), s.d.sysCommit));
    });
}

TEST_F(Cleaners, MergeCacheRefs) {
    struct Case {
        const char* name;
        const char* file;  // "", "valid", "garbage"
        bool dataRefElsewhere;
        bool refsGo, fileGoes;
    };
    // The refs are worth keeping when a readable cache file names the very commits they point at.
    // In the last case the system ref still agrees and just the data ref is off, yet both refs and
    // the file must go.
    const std::vector<Case> cases = {
        {"no cache file", "", false, true, false},
        {"unreadable cache file", "garbage", false, true, true},
        {"valid cache", "valid", false, false, false},
        {"data ref on another commit", "valid", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inNamespace([&] {
            Booted s;
            const std::string ref(kMergeCacheRef);
            ASSERT_TRUE(ostree::CreateRefForce(std::string(kSystemRepo), s.a.sysCommit, ref));
            ASSERT_TRUE(ostree::CreateRefForce(std::string(kDataRepo), c.dataRefElsewhere ? s.d.dataCommit : s.a.dataCommit, ref));
            ASSERT_TRUE(nstest::makeDirs(std::string(kRunDir)));
            const std::string cacheFile(kMergeCacheFile);
            if (std::string(c.file) == "valid") {
                mergeCache mc;
                // The cache names a's commits, so the refs agree with it unless the case puts the
                // data ref on d.
                mc.Result.SysCommit = s.a.sysCommit;
                mc.Result.DataCommit = s.a.dataCommit;
                ASSERT_TRUE(nstest::writeFile(cacheFile, encodeMergeCache(mc)));
            } else if (std::string(c.file) == "garbage") {
                ASSERT_TRUE(nstest::writeFile(cacheFile, "{not json"));
            }
            // Taken before the cleaning, so that the case without a cache file makes no claim
            // about its removal.
            bool hadFile = exists(cacheFile);
            auto changed = cleanStaleMergeCacheRefs();
            EXPECT_EQ(hasRef(std::string(kSystemRepo), ref), !c.refsGo);
            EXPECT_EQ(hasRef(std::string(kDataRepo), ref), !c.refsGo);
            // The refs go in both repositories or in neither, hence two changed repositories or
            // none.
            EXPECT_EQ(changed.size(), c.refsGo ? 2u : 0u);
            if (hadFile) EXPECT_EQ(exists(cacheFile), !c.fileGoes);
        });
    }
}

TEST_F(Cleaners, PruneGoesOnPastAFailingRepository) {
    inNamespace([] {
        Booted s;
        LogCapture log;
        // The broken repository comes first on purpose: the prune of the second one proves that
        // the loop went on.
        pruneRefsOnly({"/nonexistent/repo", std::string(kDataRepo)});
        EXPECT_FALSE(ostree::CommitExists(std::string(kDataRepo), s.d.dataCommit));
        EXPECT_TRUE(ostree::CommitExists(std::string(kDataRepo), s.a.dataCommit));
        size_t warnings = 0;
        // Adds 1 for each line that holds the message, so the check below demands exactly one
        // warning rather than at least one.
        for (const auto& l : log.lines) warnings += l.find("failed to prune refs only in repo /nonexistent/repo: ") != std::string::npos;
        EXPECT_EQ(warnings, 1u) << log.all();
    });
}

}  // namespace
}  // namespace vt::admin
