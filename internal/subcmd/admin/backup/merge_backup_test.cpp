// The merge backup of a booted deployment and the merge cache of its first merge, on real bare
// repositories in a throwaway installation whose /usr and /opt overlays are live mounts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/errtypes/errtypes.h"
#include "internal/global/global.h"
#include "internal/subcmd/admin/backup/merge_backup.h"
#include "internal/subcmd/admin/backup/merge_backup_testing.h"
#include "internal/subcmd/admin/backup/merge_cache_file.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "pkg/base/json.h"

namespace vt::admin {
namespace {

namespace ot = overlay::testing;
using interfaces::ExcludeOpt;
using testing::BackupSite;
using testing::Booted;
using testing::Deploy;
using testing::oneMerge;
using testing::ProgressPipe;
using testing::twoMerges;

// GTEST_SKIP returns from the function it is expanded in, so this belongs directly in the test
// body, ahead of the namespace call.
#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

const std::string kCacheFile(kMergeCacheFile);
const std::string kCacheRef(kMergeCacheRef);

// On failure the error text comes back in angle brackets. It can't equal a commit ID, so a
// comparison fails and prints the reason instead of dereferencing an empty result.
std::string refIn(std::string_view repo, const std::string& ref) {
    auto c = ostree::GetCommitFromRef(std::string(repo), ref);
    return c ? *c : "<" + c.error().text() + ">";
}

// The commits the ref "tmp/merge-cache" names in the two repositories.
interfaces::OSVersionState cacheRefs() {
    // DataIncrementCommit stays empty, as in a state loaded from the cache, so the two can be
    // compared whole.
    interfaces::OSVersionState st;
    st.SysCommit = refIn(kSystemRepo, kCacheRef);
    st.DataCommit = refIn(kDataRepo, kCacheRef);
    return st;
}

// A file that does not parse yields a default Json value, so callers that edit a field start from
// a cache known to be whole.
Json cacheJson() {
    auto j = jsonParse(nstest::readFile(kCacheFile));
    return j ? *j : Json();
}

// Dies on a failed write, because a spoiled cache that never reached the disk would make the
// following lookup test the wrong thing.
void writeCacheJson(const Json& j) {
    if (!nstest::writeFile(kCacheFile, jsonEncode(j))) testing::die("write the cache file");
}

// The exact bytes of the cache a first merge of `lower` on the booted deployment writes.
std::string expectedCache(const Booted& b, const std::string& lower, const std::string& lists,
                          const interfaces::OSVersionState& first) {
    // Spelled out by hand and not encoded through Json, so that field order, spacing and null
    // against a list are checked too. `lists` fills both list fields, since the backup sets them
    // alike: "null" when opt is merged, ["opt"] when it is left out.
    return R"({"DataCommitID":")" + b.data.commit + R"(","Lower":")" + lower + R"(","SkipDirs":)" + lists +
           R"(,"PruneCheckoutDirs":)" + lists + R"(,"OptLowerDir":"","Result":{"SysCommit":")" + first.SysCommit +
           R"(","DataCommit":")" + first.DataCommit + R"(","DataIncrementCommit":""}})";
}

// The commit's tree over the system deployment shows for each of etc, opt and usr what the
// booted overlays showed before the backup.
void expectSameView(BackupSite& site, const Booted& b, const std::string& commit,
                    const std::map<std::string, std::map<std::string, std::string>>& before) {
    // Gives each call its own checkout directory, verify-1, then verify-2 and so on, because one
    // test may check several commits.
    static int serial = 0;
    Deploy result{commit, "", "/persistent/verify-" + std::to_string(++serial)};
    site.checkoutData(result);
    // Covers just the directories the caller recorded; a test that leaves opt out of the commit
    // passes a map without it.
    for (const auto& [d, seen] : before) {
        SCOPED_TRACE(d);
        // The layers go topmost first: the commit's checkout hides what it replaces in the system
        // deployment.
        EXPECT_EQ(testing::view({path::join(result.checkout(), d), path::join(b.sys.dir, d)}), seen);
    }
}

// Call this before the backup: the views are held by value, so they serve as the fixed expectation
// afterwards.
std::map<std::string, std::map<std::string, std::string>> viewsOf(const Booted& b,
                                                                  std::initializer_list<const char*> dirs) {
    std::map<std::string, std::map<std::string, std::string>> out;
    for (const char* d : dirs) out[d] = testing::view(b.layers(d));
    return out;
}

void expectNoTemporaries() {
    EXPECT_EQ(testing::leftovers(std::string(kSysrootOstreeDir)), std::vector<std::string>{});
    EXPECT_EQ(testing::leftovers(std::string(kDataDir)), std::vector<std::string>{});
    // A backup that never saved a cache need not have made this directory, so its absence is no
    // failure.
    if (::access(std::string(kRunDir).c_str(), F_OK) == 0) {
        EXPECT_EQ(testing::leftovers(std::string(kRunDir)), std::vector<std::string>{});
    }
}

// Looks at the root level of the data commit, where "opt" is listed as "/opt". A commit that can't
// be listed counts as lacking the name.
bool hasTopDir(const std::string& commit, const std::string& name) {
    auto top = ostree::Ls(std::string(kDataRepo), commit, "/");
    if (!top) return false;
    for (const auto& e : *top)
        if (e.Path == "/" + name) return true;
    return false;
}

TEST(MergeBackup, SingleMergeCommitsTheOverlayViewOnTheBranch) {
    NEEDS_ROOT();
    // An ASSERT inside the lambda returns from the lambda alone. The outer test therefore judges
    // the run by the status it gets back.
    int status = nstest::runInPrivateNamespace([] {
        (void)logger();
        BackupSite site;
        // The empty lower layer is what selects the single merge.
        Booted b = site.bootWith("");
        auto before = viewsOf(b, {"etc", "opt", "usr"});
        // "snapshot" alone is no snapshot branch: a merge flow.
        for (std::string branch : {"", "snapshot"}) {
            SCOPED_TRACE("branch " + branch);
            // Opened anew for each branch, so the stages read below belong to this one backup.
            ProgressPipe progress;
            auto st = mergeBackup(branch, ExcludeOpt::No);
            ASSERT_TRUE(st) << st.error().text();
            EXPECT_EQ(progress.read(), oneMerge());
            EXPECT_EQ(st->SysCommit, b.sys.commit);  // nothing to migrate
            // A merge flow folds the modifications into DataCommit, so there is no separate
            // increment to report.
            EXPECT_TRUE(st->DataIncrementCommit.empty());
            EXPECT_EQ(*ostree::GetMetadataKey(std::string(kDataRepo), st->DataCommit, "orvane.format"), "1");
            expectSameView(site, b, st->DataCommit, before);
            if (!branch.empty()) {
                EXPECT_EQ(refIn(kDataRepo, branch), st->DataCommit);
                EXPECT_EQ(refIn(kSystemRepo, branch), st->SysCommit);
            }
        }
        // No lower layer: no cache, no cache refs, no refs but the branch.
        EXPECT_NE(::access(kCacheFile.c_str(), F_OK), 0);
        auto refs = ostree::GetRefsWithPrefix(std::string(kDataRepo), "", ostree::FullNames::Yes);
        ASSERT_TRUE(refs);
        // The empty prefix above lists the refs of the whole data repository, so this also shows
        // that the first pass, with its empty branch, created none.
        EXPECT_EQ(*refs, std::vector<std::string>{"snapshot"});
        expectNoTemporaries();
    });
    EXPECT_EQ(status, 0);
}

TEST(MergeBackup, TwoMergesCacheTheFirstForTheBoot) {
    NEEDS_ROOT();
    int status = nstest::runInPrivateNamespace([] {
        (void)logger();
        BackupSite site;
        // A named lower layer makes mergeBackup take the two-merge flow.
        Booted b = site.bootWith("00000000000ba5e1");
        auto before = viewsOf(b, {"etc", "opt", "usr"});

        ProgressPipe progress;
        auto st = mergeBackup("", ExcludeOpt::No);
        ASSERT_TRUE(st) << st.error().text();
        EXPECT_EQ(progress.read(), twoMerges());
        // mergeBackup returns the state of the second merge; the cache refs are how the test
        // reaches the commits of the first.
        interfaces::OSVersionState first = cacheRefs();
        EXPECT_EQ(first.SysCommit, b.sys.commit);
        // The upper layer changes the data tree, so equal commits would mean that the second merge
        // added nothing.
        EXPECT_NE(first.DataCommit, st->DataCommit);
        // "null" for the lists: ExcludeOpt::No and a configuration that does not share opt leave
        // skip and prune unset.
        EXPECT_EQ(nstest::readFile(kCacheFile), expectedCache(b, "00000000000ba5e1", "null", first));
        struct stat sb {};
        ASSERT_EQ(::stat(kCacheFile.c_str(), &sb), 0);
        // The mask removes the file type and keeps the permission and special bits, so an
        // unexpected setuid or sticky bit would fail as well.
        EXPECT_EQ(sb.st_mode & 07777, 0644u);
        EXPECT_EQ(st->SysCommit, b.sys.commit);
        expectSameView(site, b, st->DataCommit, before);
        // The first merge alone: the lower layer over the booted base.
        expectSameView(site, b, first.DataCommit,
                       {{"etc", testing::view({path::join(b.lowerDir(), "etc"), path::join(b.data.checkout(), "etc"),
                                               path::join(b.sys.dir, "etc")})}});
        expectNoTemporaries();

        // The same boot again: one merge on the cached commits, the cache untouched.
        std::string cacheBytes = nstest::readFile(kCacheFile);
        // The first run had an empty branch and this one names "test/branch". The cache still
        // hits, because the branch is not part of its key.
        auto again = mergeBackup("test/branch", ExcludeOpt::No);
        ASSERT_TRUE(again) << again.error().text();
        // read() returns what arrived since the previous read, so one merge here means that the
        // first merge was not repeated.
        EXPECT_EQ(progress.read(), oneMerge());
        EXPECT_EQ(nstest::readFile(kCacheFile), cacheBytes);
        // The branch refs are written beside the cache refs. If a hit moved the cache refs to the
        // second merge, the next lookup would find them at odds with the file.
        EXPECT_EQ(refIn(kSystemRepo, kCacheRef), first.SysCommit);
        EXPECT_EQ(refIn(kDataRepo, kCacheRef), first.DataCommit);
        EXPECT_EQ(refIn(kDataRepo, "test/branch"), again->DataCommit);
        EXPECT_EQ(refIn(kSystemRepo, "test/branch"), again->SysCommit);
        expectSameView(site, b, again->DataCommit, before);
        expectNoTemporaries();
    });
    EXPECT_EQ(status, 0);
}

// Every way a cache goes stale is a miss; the next backup then merges twice again and leaves a
// cache that the one after it reuses.
TEST(MergeBackup, RebuildsAStaleCache) {
    NEEDS_ROOT();
    int status = nstest::runInPrivateNamespace([] {
        (void)logger();
        BackupSite site;
        Booted b = site.bootWith("00000000000ba5e1");
        ProgressPipe progress;
        ASSERT_TRUE(mergeBackup("", ExcludeOpt::No));
        ASSERT_EQ(progress.read(), twoMerges());
        const interfaces::OSVersionState first = cacheRefs();
        const std::string good = nstest::readFile(kCacheFile);
        // A real commit that differs from the cached one. Moving the system ref to it tests a ref
        // that resolves but disagrees, not a commit that is missing.
        std::string otherSys = site.commit(std::string(kSystemRepo), {ot::file("etc/other", "other\n")});
        // Puts the cache file back after a case and, when asked, both refs, so that no case sees
        // the damage of the one before.
        auto restore = [&](bool refs) {
            ::rmdir(kCacheFile.c_str());
            if (!nstest::writeFile(kCacheFile, good)) testing::die("restore the cache");
            if (refs && (!ostree::CreateRefForce(std::string(kSystemRepo), first.SysCommit, kCacheRef) ||
                         !ostree::CreateRefForce(std::string(kDataRepo), first.DataCommit, kCacheRef)))
                testing::die("restore the cache refs");
        };
        // Uses the same key as mergeBackup with opt merged: the booted data commit, the lower
        // layer, two absent lists and an empty opt directory.
        auto lookup = [&] { return loadAndValidateMergeCache(kCacheFile, b.data.commit, "00000000000ba5e1", std::nullopt, std::nullopt, ""); };
        // The untouched cache has to hit first; otherwise the misses below would prove nothing
        // about the damage done.
        ASSERT_EQ(lookup(), first);

        struct Case {
            // More than a label: the loop below picks cases by this text and looks for " ref " in
            // it, so a change of wording can change what is restored or run.
            const char* what;
            // Damages one aspect of a good cache and leaves the rest valid, so the miss can be put
            // down to that aspect.
            std::function<void()> spoil;
            const char* warning;  // empty: a miss without a warning
        } cases[] = {
            {"another boot", [] { auto j = cacheJson(); j["DataCommitID"] = std::string(64, 'a'); writeCacheJson(j); }, ""},
            {"another lower layer", [] { auto j = cacheJson(); j["Lower"] = "00000000000ba5e2"; writeCacheJson(j); }, ""},
            {"empty lists are not absent lists",
             [] { auto j = cacheJson(); j["SkipDirs"] = Json::array(); j["PruneCheckoutDirs"] = Json::array(); writeCacheJson(j); }, ""},
            {"only the prune list", [] { auto j = cacheJson(); j["PruneCheckoutDirs"] = Json::array({"opt"}); writeCacheJson(j); }, ""},
            {"another opt lower directory", [] { auto j = cacheJson(); j["OptLowerDir"] = "/elsewhere"; writeCacheJson(j); }, ""},
            {"a missing data commit",
             [] { auto j = cacheJson(); j["Result"]["DataCommit"] = std::string(64, 'f'); writeCacheJson(j); },
             "data merge cache commit ffff"},
            {"a missing system commit",
             [] { auto j = cacheJson(); j["Result"]["SysCommit"] = std::string(64, 'e'); writeCacheJson(j); },
             "system merge cache commit eeee"},
            {"the data ref deleted", [] { ASSERT_TRUE(ostree::DeleteRef(std::string(kDataRepo), kCacheRef)); },
             "failed to resolve data merge cache ref: "},
            {"the system ref moved",
             [&] { ASSERT_TRUE(ostree::CreateRefForce(std::string(kSystemRepo), otherSys, kCacheRef)); },
             "system merge cache ref points to "},
            // What a crash in the middle of an in-place rewrite would have left.
            {"half a file",
             [] { std::string t = nstest::readFile(kCacheFile); ASSERT_TRUE(nstest::writeFile(kCacheFile, t.substr(0, t.size() / 2))); },
             "failed to load merge cache: failed to unmarshal cache file: "},
            {"a directory in its place",
             [] { ASSERT_EQ(::unlink(kCacheFile.c_str()), 0); ASSERT_TRUE(nstest::makeDirs(kCacheFile)); },
             "failed to load merge cache: failed to read cache file: "},
            {"no file", [] { ASSERT_EQ(::unlink(kCacheFile.c_str()), 0); }, ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // Comes before the log capture, so that the warnings collected are those of the
            // lookup.
            c.spoil();
            ot::LogCapture warnings("vantrel/admin");
            EXPECT_EQ(lookup(), std::nullopt);
            // A different key is an ordinary miss and stays silent, while a broken file, commit or
            // ref is worth a warning. The text is a fragment: "data merge cache commit ffff"
            // matches the start of the 64-letter ID.
            if (*c.warning) EXPECT_TRUE(warnings.contains(c.warning)) << ::testing::PrintToString(warnings.lines);
            else EXPECT_EQ(warnings.lines, std::vector<std::string>{});
            // Refs are restored for the cases that touch them: "the data ref deleted" contains "
            // ref " and gives true, "another boot" gives false.
            restore(std::string(c.what).find(" ref ") != std::string::npos);
        }

        // Through the backup: half a file is rebuilt; a directory in the file's place is never
        // replaced, so the merge is made and the save fails.
        for (std::string what : {"half a file", "a directory in its place"}) {
            SCOPED_TRACE(what);
            for (const auto& c : cases)
                if (what == c.what) c.spoil();
            auto st = mergeBackup("", ExcludeOpt::No);
            // The unlink in this case needs a regular file to remove, which the rebuild in the
            // previous pass has left in place.
            if (what == "a directory in its place") {
                ASSERT_FALSE(st);
                EXPECT_TRUE(st.error().text().starts_with(
                    "failed to merge lower modify dirs (first merge): failed to save merge cache: failed to write cache file: "))
                    << st.error().text();
                // The cache is saved between the two merges, so the failed save stops the backup
                // after the first and the upper layer is never merged.
                EXPECT_EQ(progress.read(), oneMerge());
                expectNoTemporaries();
                // The directory stays where it is, which is why this case comes last in the list.
                continue;
            }
            ASSERT_TRUE(st) << st.error().text();
            EXPECT_EQ(progress.read(), twoMerges());
            // Read again, because the rebuilt first merge may have produced commits other than
            // those in `first`.
            const interfaces::OSVersionState now = cacheRefs();
            EXPECT_EQ(nstest::readFile(kCacheFile), expectedCache(b, "00000000000ba5e1", "null", now));
            // Shows that the rebuilt cache is usable and not merely well formed: the next backup
            // needs a single merge.
            ASSERT_TRUE(mergeBackup("", ExcludeOpt::No));
            EXPECT_EQ(progress.read(), oneMerge());
            expectNoTemporaries();
        }
    });
    EXPECT_EQ(status, 0);
}

TEST(MergeBackup, LeavesOptOutWhenForcedOrShared) {
    NEEDS_ROOT();
    int status = nstest::runInPrivateNamespace([] {
        (void)logger();
        BackupSite site;
        Booted b = site.bootWith("00000000000ba5e1");
        // Leaves opt out of the recorded views, since the commits checked against them carry none.
        auto before = viewsOf(b, {"etc", "usr"});
        ProgressPipe progress;
        auto forced = mergeBackup("", ExcludeOpt::Yes);
        ASSERT_TRUE(forced) << forced.error().text();
        EXPECT_EQ(progress.read(), twoMerges());
        interfaces::OSVersionState first = cacheRefs();
        // Both lists hold "opt": one keeps it out of the merge, the other out of the base
        // checkout. They are stored with the result, so a backup with other lists can't pick it
        // up.
        EXPECT_EQ(nstest::readFile(kCacheFile), expectedCache(b, "00000000000ba5e1", R"(["opt"])", first));
        // The lists go into both merges, so opt has to be missing from the cached commit as well
        // as from the final one.
        EXPECT_FALSE(hasTopDir(first.DataCommit, "opt"));
        EXPECT_FALSE(hasTopDir(forced->DataCommit, "opt"));
        // Shows that the listing works, since hasTopDir would also answer false for a commit that
        // it could not read.
        EXPECT_TRUE(hasTopDir(forced->DataCommit, "etc"));
        expectSameView(site, b, forced->DataCommit, before);

        // Shared by the configuration file (and the configuration key, true by default): the
        // same lists, so the cache of the forced backup serves.
        deploycfg::Config cfg;
        cfg.Upper = "default";
        // Has to stay the booted lower layer: it belongs to the cache key, and another value would
        // cause a miss for a different reason than the one tested.
        cfg.Lower = "00000000000ba5e1";
        cfg.OptSharedAcrossDeploys = true;
        // The next mergeBackup reads the booted configuration afresh, so rewriting the file is
        // enough and no new boot is needed.
        ASSERT_TRUE(deploycfg::Write(path::join(b.data.dir, kConfigName), cfg));
        auto shared = mergeBackup("", ExcludeOpt::No);
        ASSERT_TRUE(shared) << shared.error().text();
        // The key holds the resulting lists and not the reason for them: ExcludeOpt::Yes before
        // and the shared flag now both give ["opt"], so the first merge is reused.
        EXPECT_EQ(progress.read(), oneMerge());
        EXPECT_FALSE(hasTopDir(shared->DataCommit, "opt"));

        // Not shared: other lists, so a miss, and /opt is in the commits.
        cfg.OptSharedAcrossDeploys = false;
        ASSERT_TRUE(deploycfg::Write(path::join(b.data.dir, kConfigName), cfg));
        auto kept = mergeBackup("", ExcludeOpt::No);
        ASSERT_TRUE(kept) << kept.error().text();
        // The lists are now unset, which does not match the cached ["opt"], so the lower layer is
        // merged again, this time with opt.
        EXPECT_EQ(progress.read(), twoMerges());
        EXPECT_TRUE(hasTopDir(kept->DataCommit, "opt"));
        // Reads a file's content too, so that an empty opt directory in the commit would not pass.
        auto opt = ostree::Cat(std::string(kDataRepo), kept->DataCommit, {"/opt/app/b"});
        EXPECT_EQ(opt ? *opt : opt.error().text(), "b\n");
        expectNoTemporaries();
    });
    EXPECT_EQ(status, 0);
}

// Without a booted deployment to read, nothing is merged, written or left behind.
TEST(MergeBackup, FailsBeforeAnyMergeWithoutABootedDeployment) {
    NEEDS_ROOT();
    int status = nstest::runInPrivateNamespace([] {
        (void)logger();
        // bootWith is not called, so there is no booted configuration to find.
        BackupSite site;
        ProgressPipe progress;
        auto st = mergeBackup("", ExcludeOpt::No);
        ASSERT_FALSE(st);
        // mergeBackup passes this error on without a prefix of its own, so the text begins with
        // the step that failed.
        EXPECT_TRUE(st.error().text().starts_with("failed to get booted deploy config: ")) << st.error().text();
        EXPECT_EQ(progress.read(), "");
        // The run directory is made when a cache is saved; its absence shows that the backup
        // stopped before that.
        EXPECT_NE(::access(std::string(kRunDir).c_str(), F_OK), 0);
        expectNoTemporaries();
    });
    EXPECT_EQ(status, 0);
}

// A failed second merge takes its temporary checkout away and leaves the first merge and its
// cache, which the next backup of the boot reuses.
TEST(MergeBackup, FailedSecondMergeKeepsTheCache) {
    NEEDS_ROOT();
    int status = nstest::runInPrivateNamespace([] {
        (void)logger();
        BackupSite site("48m");
        Booted b = site.bootWith("00000000000ba5e1");
        const std::string big = path::join(b.upperDir(), "usr-upper/big");
        // 30 << 20 is 31457280 bytes. The file lies in the upper layer, which the first merge does
        // not read, so the shortage shows up in the second merge alone.
        ASSERT_TRUE(nstest::writeFile(big, std::string(30 << 20, 'x')));
        ProgressPipe progress;
        auto st = mergeBackup("", ExcludeOpt::No);
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().text().starts_with("failed to merge upper modify dirs (second merge): failed to check free space: "))
            << st.error().text();
        // The typed error must survive the added prefixes, so that a caller can recognise a full
        // disk without parsing the text.
        EXPECT_NE(as<errtypes::DiskFullError>(st.error()), nullptr);
        // The first merge reports all its stages; the second gets as far as stage 3, and the
        // free-space check then ends it.
        EXPECT_EQ(progress.read(), oneMerge() + testing::stages({1, 2, 3}));
        expectNoTemporaries();
        interfaces::OSVersionState first = cacheRefs();
        // The cache was saved before the second merge began, so its failure does not undo it.
        EXPECT_EQ(nstest::readFile(kCacheFile), expectedCache(b, "00000000000ba5e1", "null", first));

        // Removing the big file is the whole repair; the lower layer, and with it the cache key,
        // is unchanged.
        ASSERT_EQ(::unlink(big.c_str()), 0);
        auto again = mergeBackup("", ExcludeOpt::No);
        ASSERT_TRUE(again) << again.error().text();
        // One merge, not two: the retry starts from the commits that the failed backup left in the
        // cache.
        EXPECT_EQ(progress.read(), oneMerge());
        expectNoTemporaries();
    });
    EXPECT_EQ(status, 0);
}

// The cache is replaced through a new file beside it: a link in its place or in the place of
// its directory is never followed.
TEST(MergeBackup, NeverWritesTheCacheThroughALink) {
    NEEDS_ROOT();
    int status = nstest::runInPrivateNamespace([] {
        (void)logger();
        BackupSite site;
        Booted b = site.bootWith("00000000000ba5e1");
        ASSERT_TRUE(nstest::makeDirs("/tmp/elsewhere"));
        ASSERT_TRUE(nstest::writeFile("/tmp/victim", "victim\n"));
        // No backup has run yet, so the directory has to be made by hand before a link can be
        // placed in it.
        ASSERT_TRUE(nstest::makeDirs(std::string(kRunDir)));
        ASSERT_EQ(::symlink("/tmp/victim", kCacheFile.c_str()), 0);
        ProgressPipe progress;
        auto st = mergeBackup("", ExcludeOpt::No);
        ASSERT_TRUE(st) << st.error().text();
        // The text behind the link is no cache, so the lookup misses and both merges run, which
        // leads to the save under test.
        EXPECT_EQ(progress.read(), twoMerges());
        EXPECT_EQ(nstest::readFile("/tmp/victim"), "victim\n");
        struct stat sb {};
        // lstat looks at the name itself. stat would follow a surviving link and report the
        // regular file behind it.
        ASSERT_EQ(::lstat(kCacheFile.c_str(), &sb), 0);
        EXPECT_TRUE(S_ISREG(sb.st_mode));
        interfaces::OSVersionState first = cacheRefs();
        EXPECT_EQ(nstest::readFile(kCacheFile), expectedCache(b, "00000000000ba5e1", "null", first));

        // The directory itself a link: the save fails, nothing lands where it points.
        ASSERT_TRUE(file::removeAll(std::string(kRunDir)));
        ASSERT_EQ(::symlink("/tmp/elsewhere", std::string(kRunDir).c_str()), 0);
        auto viaLink = mergeBackup("", ExcludeOpt::No);
        ASSERT_FALSE(viaLink);
        EXPECT_EQ(viaLink.error().text(),
                  "failed to merge lower modify dirs (first merge): failed to save merge cache: failed to create cache "
                  "directory: open /run/vantrel: is a symbolic link, refused");
        // The target was empty at the start, so one entry here would mean that the save had gone
        // through the link.
        auto inside = file::readDir("/tmp/elsewhere");
        ASSERT_TRUE(inside);
        EXPECT_TRUE(inside->empty());
        // The first merge was made before the save was refused, and the second never started.
        EXPECT_EQ(progress.read(), oneMerge());
        // expectNoTemporaries is not used here: it would also look into the run directory, which
        // is now a link.
        EXPECT_EQ(testing::leftovers(std::string(kSysrootOstreeDir)), std::vector<std::string>{});
        EXPECT_EQ(testing::leftovers(std::string(kDataDir)), std::vector<std::string>{});
    });
    EXPECT_EQ(status, 0);
}

// A snapshot keeps the booted base commits, puts the modifications into the increment commit
// and sets the branch on the base in both repositories; /opt sharing plays no part.
TEST(MergeBackup, SnapshotBranchKeepsTheBaseAndCommitsTheIncrement) {
    NEEDS_ROOT();
    struct Case {
        const char* what;
        std::string lower;
        // When set, the test marks the booted system commit as incomplete before the backup runs.
        bool partialSystemCommit;
    } cases[] = {
        {"no lower layer", "", false},
        // The booted system commit is partial: the branch goes to its rebuilt replacement.
        {"a lower layer, the system commit partial", "00000000000ba5e1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a site of its own, so refs and marks from one can't reach the other. The
        // status is therefore checked inside the loop.
        int status = nstest::runInPrivateNamespace([&] {
            (void)logger();
            BackupSite site;
            deploycfg::Config shared;
            // Set together with ExcludeOpt::Yes below, so both grounds for leaving opt out hold at
            // once; the increment must contain /opt/app/b all the same.
            shared.OptSharedAcrossDeploys = true;
            Booted b = site.bootWith(c.lower, shared);
            if (c.partialSystemCommit) {
                ASSERT_TRUE(nstest::makeDirs(std::string(kSystemRepo) + "/state"));
                // OSTree takes a file named <commit>.commitpartial in the repository's state
                // directory as the mark of an incomplete commit. Its presence is what counts, so
                // it can be empty.
                ASSERT_TRUE(nstest::writeFile(std::string(kSystemRepo) + "/state/" + b.sys.commit + ".commitpartial", ""));
            }
            ProgressPipe progress;
            const std::string branch = "snapshot/0123abcd";
            auto st = mergeBackup(branch, ExcludeOpt::Yes);
            ASSERT_TRUE(st) << st.error().text();
            EXPECT_EQ(progress.read(), "");  // no merge
            EXPECT_EQ(st->DataCommit, b.data.commit);
            // A rebuilt commit has another ID, and the refs checked below must follow that one and
            // not the booted commit.
            if (c.partialSystemCommit) EXPECT_NE(st->SysCommit, b.sys.commit);
            else EXPECT_EQ(st->SysCommit, b.sys.commit);
            EXPECT_EQ(refIn(kSystemRepo, branch), st->SysCommit);
            EXPECT_EQ(refIn(kDataRepo, branch), st->DataCommit);
            // The increment has a ref of its own, here "snapshot/0123abcd-increment". It exists in
            // the data repository alone, since the system repository receives no modifications.
            EXPECT_EQ(refIn(kDataRepo, branch + "-increment"), st->DataIncrementCommit);
            EXPECT_FALSE(ostree::RefExists(std::string(kSystemRepo), branch + "-increment"));
            // No first merge takes place, so neither a cache ref nor a cache file may appear.
            EXPECT_FALSE(ostree::RefExists(std::string(kDataRepo), kCacheRef));
            EXPECT_NE(::access(kCacheFile.c_str(), F_OK), 0);

            // A path that can't be read gives "<missing>", which lets the lower.conf check below
            // expect absence by plain comparison.
            auto cat = [&](const std::string& p) {
                auto t = ostree::Cat(std::string(kDataRepo), st->DataIncrementCommit, {p});
                return t ? *t : std::string("<missing>");
            };
            EXPECT_EQ(cat("/etc/new.conf"), "new\n");
            EXPECT_EQ(cat("/usr/local/x"), "changed\n");
            EXPECT_EQ(cat("/opt/app/b"), "b\n");
            EXPECT_EQ(cat("/boot/vmlinuz-6.1"), "kernel");
            // Present just in the case with a lower layer, which shows that the increment gathers
            // both layers and not the upper one alone.
            EXPECT_EQ(cat("/etc/lower.conf"), c.lower.empty() ? "<missing>" : "lower\n");
            expectNoTemporaries();
            for (auto repo : {kDataRepo, kSystemRepo}) {
                // Checks the repositories as a whole after the backup, including the case where a
                // commit had been marked partial.
                auto f = testing::fsck(std::string(repo));
                EXPECT_TRUE(f) << f.error().text();
            }
        });
        EXPECT_EQ(status, 0);
    }
}

// The cache functions on their own: the exact file, its replacement, and what a reader makes
// of a file that is not a whole cache.
TEST(MergeCache, SavesWholeFilesAndReadsBrokenOnesAsMisses) {
    NEEDS_ROOT();
    int status = nstest::runInPrivateNamespace([] {
        (void)logger();
        BackupSite site;
        // The directory does not exist yet, so the save has to create it, and its mode can be
        // checked below.
        const std::string p = "/run/vantrel-test/merge-cache.json";
        mergeCache c;
        c.DataCommitID = std::string(64, 'a');
        c.Lower = "00000000000ba5e1";
        c.SkipDirs = std::vector<std::string>{"opt"};
        c.PruneCheckoutDirs = std::vector<std::string>{"opt"};
        c.OptLowerDir = "/x";
        c.Result.SysCommit = std::string(64, 'b');
        c.Result.DataCommit = std::string(64, 'c');
        // Written to the file as it is but cleared on loading: the text below contains "dropped",
        // while the loaded value must be empty.
        c.Result.DataIncrementCommit = "dropped";
        ASSERT_TRUE(saveMergeCache(p, c));
        const std::string want = std::string(R"({"DataCommitID":")") + std::string(64, 'a') +
                                 R"(","Lower":"00000000000ba5e1","SkipDirs":["opt"],"PruneCheckoutDirs":["opt"],"OptLowerDir":"/x",)" +
                                 R"("Result":{"SysCommit":")" + std::string(64, 'b') + R"(","DataCommit":")" +
                                 std::string(64, 'c') + R"(","DataIncrementCommit":"dropped"}})";
        EXPECT_EQ(nstest::readFile(p), want);
        struct stat sb {};
        ASSERT_EQ(::stat(p.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 07777, 0644u);
        ASSERT_EQ(::stat("/run/vantrel-test", &sb), 0);
        EXPECT_EQ(sb.st_mode & 07777, 0755u);
        // Replaced, not rewritten: the old inode keeps the old text for a reader that holds it.
        int held = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        // Changes one field, so the old and the new file can be told apart by content.
        c.Lower = "00000000000ba5e2";
        ASSERT_TRUE(saveMergeCache(p, c));
        // Zero-filled and read with one byte to spare, so the text is terminated when it is turned
        // into a string.
        char buf[1024] = {};
        ASSERT_GT(::pread(held, buf, sizeof buf - 1, 0), 0);
        ::close(held);
        // The descriptor still yields the first text after the second save. Rewriting in place
        // would have shown a reader the new text, or part of it.
        EXPECT_EQ(std::string(buf), want);
        auto loaded = loadMergeCache(p);
        ASSERT_TRUE(loaded) << loaded.error().text();
        EXPECT_EQ(loaded->Lower, "00000000000ba5e2");
        EXPECT_TRUE(loaded->Result.DataIncrementCommit.empty());
        // The new file first exists under another name beside the cache; after the replacement
        // nothing of it may remain.
        EXPECT_EQ(testing::leftovers("/run/vantrel-test"), std::vector<std::string>{});

        // Broken files: misses, each with the warning; a missing one without.
        for (std::string text : {want.substr(0, want.size() / 2), std::string(), std::string("\0\0\0\0", 4)}) {
            // PrintToString escapes the zero bytes of the third text, which would otherwise be
            // lost from the trace. That text is built with an explicit length of 4, since a plain
            // literal would end at its first zero.
            SCOPED_TRACE(::testing::PrintToString(text));
            // Written directly, because saveMergeCache can't produce a broken file.
            ASSERT_TRUE(nstest::writeFile(p, text));
            ot::LogCapture warnings("vantrel/admin");
            // The key agrees with the last cache saved, including the lower layer ending in e2, so
            // the miss comes from the unreadable file and not from a mismatch.
            EXPECT_FALSE(loadAndValidateMergeCache(p, std::string(64, 'a'), "00000000000ba5e2", c.SkipDirs, c.PruneCheckoutDirs, "/x"));
            EXPECT_TRUE(warnings.contains("failed to load merge cache: failed to unmarshal cache file: "))
                << ::testing::PrintToString(warnings.lines);
        }
        ASSERT_EQ(::unlink(p.c_str()), 0);
        // A second capture, started after the broken files are done, so their warnings do not
        // count against the missing one.
        ot::LogCapture warnings("vantrel/admin");
        EXPECT_FALSE(loadAndValidateMergeCache(p, std::string(64, 'a'), "00000000000ba5e2", c.SkipDirs, c.PruneCheckoutDirs, "/x"));
        EXPECT_EQ(warnings.lines, std::vector<std::string>{});
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vt::admin
