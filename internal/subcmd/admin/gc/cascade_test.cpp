/*
 * Checks the deployment garbage collection end to end, by running it on an installation built in a
 * private namespace and then comparing the directories, repository refs, commits and log lines
 * left behind with what should remain. Full::build() sets up one mix of booted, listed, expired,
 * unlisted and broken deployments that most scenarios start from and then damage in their own way
 * before the run. LogCapture is created after that set-up, so the messages searched are those of
 * the run. The last two tests need no installation: they check how a configuration turns into
 * directory references and how those references are worded.
 */
#include "internal/subcmd/admin/gc/cascade.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/mount.h>
#include <unistd.h>

#include <functional>

#include "internal/subcmd/admin/gc/gc_testing.h"
#include "internal/subcmd/admin/gc/stale_refs.h"
#include "pkg/deployid/deployid.h"

namespace vt::admin {
namespace {

using testing::Deployment;
using testing::exists;
using testing::GcInstallation;
using testing::kernelDir;
using testing::layerDir;
using testing::LogCapture;
using testing::overlayDir;
using testing::sysDir;

// In Full these four are L1 live below A, L2 the upper of B, L3 used by nothing and L4 for B's
// /opt. ReferenceRules relies on L1 sorting before L2.
const std::string L1 = "a1a1a1a1a1a1a1a1", L2 = "b2b2b2b2b2b2b2b2", L3 = "c3c3c3c3c3c3c3c3", L4 = "d4d4d4d4d4d4d4d4";

// With optUpper and optLower left empty, /opt follows the main upper and lower: cfg("default", L1)
// also uses the opt directory of L1. Naming them splits /opt off, so cfg(L2, "none", L4, "none")
// takes usr and etc from L2 and opt from L4.
deploycfg::Config cfg(std::string upper, std::string lower, std::string optUpper = "", std::string optLower = "") {
    deploycfg::Config c;
    c.Upper = std::move(upper);
    c.Lower = std::move(lower);
    c.OptUpper = std::move(optUpper);
    c.OptLower = std::move(optLower);
    return c;
}

// One installation with every kind of thing the collection weighs:
//   A  booted, listed first: its own upper layers, layer L1 below (live and configured)
//   B  listed second: upper layer L2, lower "none", /opt upper layer L4, junk /opt lower
//   F  listed third, its checkout gone
//   C  expired: its own upper, B's own layers below ("default:<B>")
//   D  not listed: everything of it is unused
// and leftovers: layer L3 and "layer-" unused, trash, backups, junk names, stale refs.
struct Full {
    GcInstallation inst;
    Deployment a, b, c, d, f;
    // Read by build(), so a test has to change it before that call. With false A is still booted
    // and pinned but missing from the list, which gives it index -1 instead of 0.
    bool listA = true;

    // Returns void because the ASSERT macros need that. A failed ASSERT leaves just this function,
    // and the calling test carries on with a half-built installation, so the first failure
    // reported is the one to look at.
    void build() {
        a = inst.make('a', cfg("default", L1));
        b = inst.make('b', cfg(L2, "none", L4, "none"));
        f = inst.make('f');
        d = inst.make('d');
        for (const auto& l : {L1, L2, L3, L4}) inst.layer(l);
        // An empty ID yields the bare "layer-" directory, a name with the layer prefix but no
        // owner that could be referenced.
        ASSERT_TRUE(nstest::makeDirs(layerDir("")));
        // Has to come after B is made, since the configuration contains B's ID. It gives B's own
        // upper directories their sole referrer, because B itself runs on L2 and L4.
        c = inst.make('c', cfg("default", "default:" + b.id));
        ASSERT_TRUE(nstest::makeDirs(path::join(overlayDir(a.id), "foo")));
        ASSERT_TRUE(nstest::makeDirs(path::join(overlayDir(a.id), "usr-upper.bak")));
        ASSERT_TRUE(nstest::makeDirs(path::join(overlayDir(a.id), "x.trash")));
        // Of these two neighbours just old.bak is collected: a backup directly in the overlay root
        // goes, while usr-upper.bak inside A's overlay directory stays, as does an unknown name
        // like junkdir.
        ASSERT_TRUE(nstest::makeDirs(path::join(paths::kOverlayDataDir, "junkdir")));
        ASSERT_TRUE(nstest::makeDirs(path::join(paths::kOverlayDataDir, "old.bak")));
        ASSERT_TRUE(nstest::makeDirs(path::join(kSystemDeployDir, "notanid")));
        ASSERT_TRUE(nstest::makeDirs(path::join(paths::kBootImmutableDir, "notanid")));
        // The same junk name is put in three places with different outcomes: it goes from the
        // system deployments and the boot directory but stays here among the data deployments.
        ASSERT_TRUE(nstest::makeDirs(path::join(kDataDir, "notanid")));
        // Makes F invalid although the list names it. Its data directory is then removed, while
        // its kernels stay because they are judged by the list and not by the checkout.
        ASSERT_EQ(::system(("rm -rf " + f.checkout()).c_str()), 0);
        inst.bootLive(a, path::join(layerDir(L1), "usr"));
        std::vector<std::string> ids;
        if (listA) ids.push_back(a.id);
        ids.push_back(b.id);
        ids.push_back(f.id);
        inst.writeList(ids, c.id);
        // D is left out, so the refs given to it below are what still holds its commits. Once the
        // collection drops those refs, pruning can delete the commits.
        inst.pin({a, b, f}, &c);
        inst.ref(d, "deployment/1/booted");
        // Contrast to the ref above: with "1" in the middle the ref counts as a stale booted one
        // and goes, with "x" it does not fit that pattern and has to survive.
        inst.ref(b, "deployment/x/booted");
        inst.ref(d, std::string(kMergeCacheRef));
    }
};

// Uses EXPECT, so a wrong decision on one path does not hide the others; the message names the
// path and which way it went wrong.
void expectAll(const std::vector<std::string>& paths, bool present) {
    for (const auto& p : paths) EXPECT_EQ(exists(p), present) << p << (present ? " should stay" : " should go");
}

// Gives the whole listing as one string, which callers search by substring. An ID that is part of
// another ref's name would match too, so the refs looked for must be distinctive.
std::string refs(const std::string& repo) { return testing::run({"ostree", "refs", "--repo=" + repo}); }

// Proves that pruning did not take an object a remaining commit needs, which a look at the refs
// alone would not show.
void expectFsck(const std::string& repo) {
    executil::Cmd cmd{.path = "ostree", .args = {"fsck", "--repo=" + repo}};
    auto r = executil::run(cmd);
    EXPECT_TRUE(r) << repo << ": " << (r ? "" : r.error().text());
}

// The bodies write to fixed places such as /persistent, /sysroot and /boot and mount file systems
// there, so they must go through this helper. The outer test learns of trouble inside the body
// through the returned status, which is why it has to be checked here.
void inNamespace(const std::function<void()>& body) {
    int status = nstest::runInPrivateNamespace(body);
    EXPECT_EQ(status, 0);
}

// ReferenceRules also uses this fixture and is therefore skipped without root, although it touches
// no files. DescribeRefs is a plain TEST and runs for any user.
class Cascade : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running at all, so an unprivileged run never
        // reaches the code that writes to system paths.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    }
};

// The reference case the other scenarios vary: what stays and what goes here is the outcome with a
// readable list and readable configurations. A new kind of leftover is best added to Full and to
// one of the two path lists below.
TEST_F(Cascade, RemovesExactlyWhatNothingReferences) {
    inNamespace([] {
                  Full s;
                  s.build();
                  LogCapture log;
                  ASSERT_TRUE(gcDeployCascade(DryRun::No));
                  const auto &a = s.a, &b = s.b, &c = s.c, &d = s.d, &f = s.f;
                  SCOPED_TRACE(log.all());
                  // F appears here with its kernels alone, since its data and system deployments
                  // go. B's usr, etc and opt uppers are here because of C, whereas its var-upper
                  // belongs to B whatever the configuration says.
                  expectAll({a.dir(), b.dir(), c.dir(), sysDir(a), sysDir(b), sysDir(c),
                             // kernels of the listed, the booted and the expired deployment
                             kernelDir(a), kernelDir(b), kernelDir(f), kernelDir(c),
                             std::string(paths::kBootRepo),
                             // own layers in use: A's by A, B's by C (default:<B>), C's by C
                             path::join(overlayDir(a.id), "usr-upper"), path::join(overlayDir(a.id), "etc-upper"),
                             path::join(overlayDir(a.id), "opt-upper"), path::join(overlayDir(a.id), "usr-work"),
                             path::join(overlayDir(b.id), "usr-upper"), path::join(overlayDir(b.id), "etc-upper"),
                             path::join(overlayDir(b.id), "opt-upper"), path::join(overlayDir(b.id), "var-upper"),
                             path::join(overlayDir(c.id), "usr-upper"), path::join(overlayDir(c.id), "opt-upper"),
                             // layers by the parts they are used for
                             path::join(layerDir(L1), "usr"), path::join(layerDir(L1), "etc"),
                             // A's configured /opt lower follows its lower layer
                             path::join(layerDir(L1), "opt"), path::join(layerDir(L2), "usr"), path::join(layerDir(L2), "etc"),
                             path::join(layerDir(L4), "opt"),
                             // names the collection never touches
                             path::join(overlayDir(a.id), "foo"), path::join(overlayDir(a.id), "usr-upper.bak"),
                             path::join(paths::kOverlayDataDir, "junkdir"), path::join(kDataDir, "notanid")},
                            true);
                  // Layers are trimmed part by part. B takes /opt from L4, so L2 loses opt and
                  // keeps usr and etc, while L4 loses usr and etc and keeps opt. L3 has no
                  // reference to any part and goes as a whole.
                  expectAll({d.dir(), f.dir(), sysDir(d), sysDir(f), kernelDir(d), overlayDir(d.id),
                             path::join(layerDir(L2), "opt"),
                             path::join(layerDir(L4), "usr"), path::join(layerDir(L4), "etc"), layerDir(L3), layerDir(""),
                             path::join(overlayDir(a.id), "x.trash"), path::join(paths::kOverlayDataDir, "old.bak"),
                             path::join(kSystemDeployDir, "notanid"), path::join(paths::kBootImmutableDir, "notanid")},
                            false);
                  EXPECT_TRUE(log.has("Remove invalid data deploy: " + f.id));
                  EXPECT_TRUE(log.has("Remove unused data deploy: " + d.id));
                  EXPECT_TRUE(log.hasPart("unknown subdir in deploy overlay " + a.id + ": foo, skipping"));
                  // The referrer is C and not the owner B: the message has to tell why a directory
                  // stays that its own deployment does not use.
                  EXPECT_TRUE(log.has("keep deploy " + b.id + " overlay subdir usr-upper: referenced by " + c.id +
                                      " (expired)"));
                  EXPECT_TRUE(log.has("keep deploy " + a.id + " overlay subdir usr-upper: referenced by " + a.id +
                                      " (booted, index 0)"));
                  // Refs: the stale booted ref and the merge-cache ref go, the others stay.
                  for (const std::string repo : {std::string(kDataRepo), std::string(kSystemRepo)}) {
                      // Both repositories must end up with the same set of refs, so one set of
                      // checks serves for both.
                      std::string r = refs(repo);
                      EXPECT_EQ(r.find("deployment/1/booted"), std::string::npos) << r;
                      EXPECT_EQ(r.find(kMergeCacheRef), std::string::npos) << r;
                      EXPECT_NE(r.find("deployment/x/booted"), std::string::npos) << r;
                      EXPECT_NE(r.find("deployment/0/expired"), std::string::npos) << r;
                      expectFsck(repo);
                  }
                  std::string bootRefs = refs(std::string(paths::kBootRepo));
                  // Boot refs follow the kernel directories: D's goes along with its directory,
                  // and the ref of the expired C stays because C can still be booted from its
                  // kernels.
                  EXPECT_EQ(bootRefs.find("boot/" + d.id), std::string::npos) << bootRefs;
                  EXPECT_NE(bootRefs.find("boot/" + c.id), std::string::npos) << bootRefs;
                  expectFsck(std::string(paths::kBootRepo));
                  // D's commits had no ref left: pruned; the others stay.
                  EXPECT_FALSE(ostree::CommitExists(std::string(kDataRepo), d.dataCommit));
                  EXPECT_FALSE(ostree::CommitExists(std::string(kSystemRepo), d.sysCommit));
                  EXPECT_TRUE(ostree::CommitExists(std::string(kDataRepo), c.dataCommit));
                  EXPECT_TRUE(ostree::CommitExists(std::string(kSystemRepo), a.sysCommit));
              });
}

// What a dry run of a refs-only prune says of the repository: "No unreachable objects" or the
// count it would delete.
std::string unreachable(const std::string& repo) {
    // With --no-prune ostree only counts what it would delete, so the check itself cannot remove
    // the objects the test is about.
    std::string out = testing::run({"ostree", "prune", "--repo=" + repo, "--refs-only", "--no-prune"});
    // Drops the first line of the output and keeps the verdict after it. Without a line break
    // find() gives npos, npos + 1 wraps to 0, and the whole output is returned.
    return out.substr(out.find('\n') + 1);
}

// Inside a prune scope the collections remove their files and refs at once but leave the
// prunes to the end of the outermost scope, which prunes each repository once and leaves what
// the last collection's prune would have left: every kept commit complete, nothing unreachable.
TEST_F(Cascade, CollectionsInAPruneScopePruneEachRepositoryOnceAtItsEnd) {
    inNamespace([] {
                  Full s;
                  s.build();
                  const std::vector<std::string> repos = {std::string(kDataRepo), std::string(kSystemRepo),
                                                          std::string(paths::kBootRepo)};
                  LogCapture log;
                  {
                      // The extra block matters: the prunes happen when this object is destroyed,
                      // so checks before the closing brace see the waiting state and checks after
                      // it the pruned one.
                      PruneScope outer;
                      ASSERT_TRUE(gcDeployCascade(DryRun::No));
                      EXPECT_FALSE(exists(s.d.dir()));
                      {
                          // Ending a nested scope must not prune. The second collection also
                          // requests prunes for repositories already waiting, which is how the
                          // count of one further down gets its meaning.
                          PruneScope inner;
                          ASSERT_TRUE(gcDeployCascade(DryRun::No));
                      }
                      // D's commits have no ref left but are still there.
                      EXPECT_TRUE(ostree::CommitExists(std::string(kDataRepo), s.d.dataCommit));
                      EXPECT_TRUE(ostree::CommitExists(std::string(kSystemRepo), s.d.sysCommit));
                      // Run while the outer scope is open: the refs are already gone, so all three
                      // repositories must report objects to delete. Otherwise the same check after
                      // the scope would prove nothing.
                      for (const auto& repo : repos) EXPECT_NE(unreachable(repo), "No unreachable objects\n") << repo;
                      EXPECT_FALSE(log.has("Remove unreachable commits in repo: " + std::string(kDataRepo)));
                  }
                  SCOPED_TRACE(log.all());
                  for (const auto& repo : repos) {
                      EXPECT_EQ(unreachable(repo), "No unreachable objects\n") << repo;
                      expectFsck(repo);
                      // Two collections ran, yet one prune per repository is expected, so requests
                      // for the same path are merged. Matching the end of the line allows for a
                      // prefix before the message and makes the repository path match to its last
                      // character.
                      EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                                              [&](const std::string& l) {
                                                  return l.ends_with("Remove unreachable commits in repo: " + repo);
                                              }),
                                1)
                          << repo;
                  }
                  EXPECT_FALSE(ostree::CommitExists(std::string(kDataRepo), s.d.dataCommit));
                  EXPECT_TRUE(ostree::CommitExists(std::string(kDataRepo), s.c.dataCommit));
                  EXPECT_TRUE(ostree::CommitExists(std::string(kSystemRepo), s.a.sysCommit));

                  // Outside a scope nothing waits.
                  EXPECT_FALSE(deferPrune(std::string(kDataRepo), [](const std::string&, const Error&) {}));
                  {
                      PruneScope scope;
                      // True means the request was taken over by the scope and the caller must not
                      // prune itself. The path is not looked at until the scope ends, so a failure
                      // cannot be returned here and reaches the callback instead, whose warning is
                      // checked after the block.
                      EXPECT_TRUE(deferPrune("/nonexistent/repo", [&](const std::string& repo, const Error& e) {
                          logger().warningf("test warning for %s: %s", repo, e);
                      }));
                  }
                  EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [](const std::string& l) {
                      return l.find("test warning for /nonexistent/repo: failed to open repo /nonexistent/repo") !=
                             std::string::npos;
                  })) << log.all();
              });
}

// A deploy that ended between committing the new kernels and checking them out left a boot
// ref without a directory: the collection deletes it and prunes its kernels; the ref of a
// listed deployment whose directory is missing stays (the directory is restored from it).
TEST_F(Cascade, BootRefWithoutDirectoryGoesUnlessItsDeploymentIsKept) {
    inNamespace([] {
                  Full s;
                  s.build();
                  // Made after build(), so E is neither in the list nor pinned. Removing its two
                  // directories next leaves the boot ref as the trace of it that the collection
                  // has to find.
                  Deployment e = s.inst.make('e');
                  ASSERT_EQ(::system(("rm -rf " + kernelDir(e) + " " + e.dir()).c_str()), 0);
                  // B is in the same state as E as far as the boot directory goes. Being listed is
                  // the difference that has to save its ref.
                  ASSERT_EQ(::system(("rm -rf " + kernelDir(s.b)).c_str()), 0);
                  // Resolved before the collection, because afterwards the ref is gone and the
                  // commit could no longer be found by name. The trailing line break is stripped
                  // below since CommitExists() needs the bare checksum.
                  std::string kernelsOfE = testing::run({"ostree", "rev-parse", "--repo=" + std::string(paths::kBootRepo),
                                                         "boot/" + e.id});
                  while (!kernelsOfE.empty() && kernelsOfE.back() == '\n') kernelsOfE.pop_back();
                  {
                      LogCapture log;
                      // Runs on the same state as the real collection below. It must leave the ref
                      // in place, or the real run would have nothing to delete.
                      ASSERT_TRUE(gcDeployCascade(DryRun::Yes));
                      EXPECT_TRUE(log.has("[dry-run] would delete ref boot/" + e.id + " in boot repo")) << log.all();
                      EXPECT_NE(refs(std::string(paths::kBootRepo)).find("boot/" + e.id), std::string::npos);
                  }
                  LogCapture log;
                  ASSERT_TRUE(gcDeployCascade(DryRun::No));
                  SCOPED_TRACE(log.all());
                  EXPECT_TRUE(log.has("Delete ref boot/" + e.id + " in boot repo"));
                  std::string bootRefs = refs(std::string(paths::kBootRepo));
                  EXPECT_EQ(bootRefs.find("boot/" + e.id), std::string::npos) << bootRefs;
                  EXPECT_NE(bootRefs.find("boot/" + s.b.id), std::string::npos) << bootRefs;
                  EXPECT_NE(bootRefs.find("boot/" + s.a.id), std::string::npos) << bootRefs;
                  EXPECT_FALSE(ostree::CommitExists(std::string(paths::kBootRepo), kernelsOfE));
                  expectFsck(std::string(paths::kBootRepo));
              });
}

TEST_F(Cascade, DryRunLogsTheRemovalsAndChangesNothing) {
    inNamespace([] {
                  Full s;
                  s.build();
                  const std::vector<std::string> roots = {"/persistent", "/sysroot", "/boot"};
                  // Taken over all three roots, so a change outside the directories the log
                  // mentions is noticed as well. The refs are compared in addition, through
                  // ostree's own listing.
                  auto before = testing::treeOf(roots);
                  std::string refsBefore = refs(std::string(kDataRepo)) + refs(std::string(kSystemRepo)) +
                                           refs(std::string(paths::kBootRepo));
                  LogCapture log;
                  // Goes through the debug report instead of calling the cascade directly, so the
                  // stale clean-up and the legacy upper directories are also covered by the check
                  // that nothing changes.
                  ASSERT_TRUE(dryRunGC());
                  EXPECT_EQ(testing::treeOf(roots), before);
                  EXPECT_EQ(refs(std::string(kDataRepo)) + refs(std::string(kSystemRepo)) +
                                refs(std::string(paths::kBootRepo)),
                            refsBefore);
                  SCOPED_TRACE(log.all());
                  // Whole messages are compared, so rewording one in the collection means changing
                  // it here. They are the same decisions as in the real run: for example L4 loses
                  // usr because B uses just its opt.
                  for (const std::string& line : std::vector<std::string>
                       {"Starting GC deploy cascade (dryRun=true)",
                        "[dry-run] would clean stale booted and merge cache refs before pruning",
                        "[dry-run] would remove unused immutable boot dir: " + s.d.id,
                        "[dry-run] would delete ref boot/" + s.d.id + " in boot repo",
                        "[dry-run] would prune refs in boot repo",
                        "[dry-run] would remove unused data deploy: " + s.d.id,
                        "[dry-run] would remove invalid data deploy: " + s.f.id,
                        "[dry-run] would remove deploy " + s.d.id + " overlay subdir usr-upper",
                        "[dry-run] would remove layer " + L4 + " subdir usr",
                        "[dry-run] would remove unused layer " + L3 + " (no references)",
                        "[dry-run] would remove trash dir: " + path::join(overlayDir(s.a.id), "x.trash"),
                        "[dry-run] would remove unused backup dir: " + path::join(paths::kOverlayDataDir, "old.bak"),
                        "[dry-run] would remove unused system deploy: " + s.d.sysID,
                        "[dry-run] would prune unreachable commits in system repo: /sysroot/ostree/repo",
                        "[dry-run] would prune unreachable commits in data repo: /persistent/ostree/repo"})
                      EXPECT_TRUE(log.has(line)) << line;
                  EXPECT_FALSE(log.hasPart("[dry-run] would remove unused immutable boot dir: " + s.c.id));
              });
}

// A kept deployment that cannot be read might boot from anything: the removals that depend on
// its references wait for a run that can read it.
TEST_F(Cascade, UnreadableKeptDeploymentSparesLayersAndSystemDeployments) {
    struct Case {
        const char* name;
        std::function<void(Full&)> breakIt;
        // A function and not a string, because the deployment IDs do not exist until build() has
        // run inside the namespace.
        std::function<std::string(Full&)> who;
    };
    const std::vector<Case> cases = {
        {"config of a listed deployment",
         [](Full& s) {
             ASSERT_EQ(::unlink(path::join(s.b.dir(), kConfigName).c_str()), 0);
             // A directory in place of the file makes reading fail even for root, whom missing
             // permission bits would not stop.
             ASSERT_TRUE(nstest::makeDirs(path::join(s.b.dir(), kConfigName)));
         },
         [](Full& s) { return s.b.id; }},
        {"ostree-parent of the expired deployment",
         [](Full& s) { ASSERT_EQ(::unlink(path::join(s.c.checkout(), deployid::kOstreeParentFile).c_str()), 0); },
         [](Full& s) { return s.c.id; }},
        {"config of the booted deployment",
         [](Full& s) {
             ASSERT_EQ(::unlink(path::join(s.a.dir(), kConfigName).c_str()), 0);
             ASSERT_TRUE(nstest::makeDirs(path::join(s.a.dir(), kConfigName)));
         },
         [](Full& s) { return s.a.id; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new namespace and installation for each case, since both the damage and the collection
        // change the files for good.
        inNamespace([&] {
                      Full s;
                      s.build();
                      c.breakIt(s);
                      LogCapture log;
                      ASSERT_TRUE(gcDeployCascade(DryRun::No));
                      SCOPED_TRACE(log.all());
                      EXPECT_TRUE(log.hasPart("skip removing overlay subdirs, layers and system deploys"));
                      EXPECT_TRUE(log.hasPart(c.who(s)));
                      // In the first test all of D's and L3's directories and L4's usr are
                      // removed. They stay here because the deployment that cannot be read might
                      // refer to any of them.
                      expectAll({layerDir(L3), path::join(layerDir(L4), "usr"), path::join(overlayDir(s.d.id), "usr-upper"),
                                 sysDir(s.d), sysDir(s.a), path::join(overlayDir(s.a.id), "usr-upper")},
                                true);
                      // What needs no references still goes.
                      expectAll({s.d.dir(), kernelDir(s.d), path::join(overlayDir(s.a.id), "x.trash")}, false);
                  });
    }
}

// A missing list while other deployments lie beside the booted one: the list was lost, and the
// collection removes nothing. Once only the booted deployment's data is left, an empty list
// keeps only what the booted deployment uses.
TEST_F(Cascade, MissingListBesideOtherDeploymentsRemovesNothing) {
    inNamespace([] {
                  Full s;
                  s.build();
                  ASSERT_EQ(::unlink(std::string(kStatusListFile).c_str()), 0);
                  // The refusal has to come back as an error. A success that removed nothing would
                  // look to the caller like a finished clean-up.
                  auto lost = gcDeployCascade(DryRun::No);
                  ASSERT_FALSE(lost);
                  EXPECT_NE(lost.error().text().find("failed to read admin status: damaged status list "
                                                     "/persistent/ostree/data/status.list: it names no deployment"),
                            std::string::npos)
                      << lost.error().text();
                  // D is included although no list ever named it: without a list it cannot be told
                  // from a deployment that was lost from it.
                  expectAll({s.a.dir(), s.b.dir(), s.c.dir(), s.d.dir(), sysDir(s.b), sysDir(s.c), kernelDir(s.b),
                             kernelDir(s.c), overlayDir(s.b.id), layerDir(L2)},
                            true);

                  // Leaves A as the one deployment on disk, and the still missing list now counts
                  // as empty. The "notanid" directory is still there too, so a name that is no
                  // deployment ID does not count as a sign of a lost list.
                  for (const auto& d : {s.b, s.c, s.d, s.f}) std::filesystem::remove_all(d.dir());
                  LogCapture log;
                  ASSERT_TRUE(gcDeployCascade(DryRun::No));
                  SCOPED_TRACE(log.all());
                  EXPECT_TRUE(log.has("Current booted data deploy ID " + s.a.id +
                                      " is not in the deploy list, append to avoid unexpected behavior"));
                  expectAll({s.a.dir(), sysDir(s.a), kernelDir(s.a), path::join(overlayDir(s.a.id), "usr-upper"),
                             path::join(layerDir(L1), "usr")},
                            true);
                  // B's overlay directory goes completely this time: the reference from C that
                  // protected it in the first test vanished with C.
                  expectAll({sysDir(s.b), sysDir(s.c), kernelDir(s.b), kernelDir(s.c), overlayDir(s.b.id), layerDir(L2)},
                            false);
              });
}

TEST_F(Cascade, UnlistedBootedDeploymentStaysEverywhere) {
    inNamespace([] {
                  Full s;
                  // Must precede build(), which writes the list. The collection then has to add A
                  // by itself, and "hidden" in the message below is the wording for its index of
                  // -1.
                  s.listA = false;
                  s.build();
                  LogCapture log;
                  ASSERT_TRUE(gcDeployCascade(DryRun::No));
                  SCOPED_TRACE(log.all());
                  expectAll({s.a.dir(), sysDir(s.a), kernelDir(s.a), path::join(overlayDir(s.a.id), "usr-upper"),
                             path::join(overlayDir(s.a.id), "etc-upper"), path::join(layerDir(L1), "usr")},
                            true);
                  EXPECT_TRUE(log.has("keep deploy " + s.a.id + " overlay subdir usr-upper: referenced by " + s.a.id +
                                      " (booted, hidden)"));
              });
}

// Whatever is mounted inside something the collection removes belongs to another file system
// (or, for a bind mount, to another place): it stays with all it holds.
TEST_F(Cascade, MountPointsInsideRemovedTreesAreLeftAlone) {
    inNamespace([] {
                  Full s;
                  s.build();
                  const std::string tmpfsAt = path::join(layerDir(L3), "usr", "mnt");
                  ASSERT_TRUE(nstest::mountTmpfs(tmpfsAt));
                  ASSERT_TRUE(nstest::writeFile(path::join(tmpfsAt, "precious"), "x"));
                  // A bind mount shows its parent's device number.
                  ASSERT_TRUE(nstest::makeDirs("/tmp/bindsrc"));
                  ASSERT_TRUE(nstest::writeFile("/tmp/bindsrc/keep", "y"));
                  // Two levels below the directory to be removed, so the collection has to search
                  // the whole tree for mounts and keep the parents leading to one, while siblings
                  // such as "changed" still go.
                  const std::string bindAt = path::join(overlayDir(s.d.id), "usr-upper", "deep", "bind");
                  ASSERT_TRUE(nstest::makeDirs(bindAt));
                  ASSERT_TRUE(nstest::bindMount("/tmp/bindsrc", bindAt, false));
                  // A whole unused layer that is itself a mount point.
                  const std::string layer5 = layerDir("e5e5e5e5e5e5e5e5");
                  ASSERT_TRUE(nstest::mountTmpfs(layer5));
                  ASSERT_TRUE(nstest::makeDirs(path::join(layer5, "usr")));
                  ASSERT_TRUE(nstest::writeFile(path::join(layer5, "usr", "f"), "z"));
                  LogCapture log;
                  ASSERT_TRUE(gcDeployCascade(DryRun::No));
                  SCOPED_TRACE(log.all());
                  // The source under /tmp is checked as well, because deleting through a bind
                  // mount would empty the original place.
                  expectAll({path::join(tmpfsAt, "precious"), "/tmp/bindsrc/keep", path::join(bindAt, "keep"),
                             path::join(layer5, "usr", "f")},
                            true);
                  // The rest of those trees went.
                  expectAll({path::join(layerDir(L3), "etc"), path::join(overlayDir(s.d.id), "usr-upper", "changed"),
                             path::join(overlayDir(s.d.id), "etc-upper")},
                            false);
                  EXPECT_TRUE(log.hasPart("holds the mount point " + tmpfsAt + ", left in place"));
                  EXPECT_TRUE(log.hasPart("holds the mount point " + bindAt + ", left in place"));
                  EXPECT_TRUE(log.hasPart(layer5 + " is a mount point, left in place"));
                  // MNT_DETACH takes the mount out of the tree at once, even if something still
                  // has a file open in it.
                  ASSERT_EQ(::umount2(bindAt.c_str(), MNT_DETACH), 0);
              });
}

// The running system's layers stay even when its live references cannot be worked out: here
// the /opt overlay's upper directory is no layer the collection knows, so the booted
// configuration keeps its configured references, which name none of the live /usr layers.
TEST_F(Cascade, LiveOverlayDirectoriesStayWhateverTheReferencesSay) {
    inNamespace([] {
        GcInstallation inst;
        auto a = inst.make('a');
        auto b = inst.make('b');
        inst.layer(L3);
        ASSERT_TRUE(nstest::makeDirs("/tmp/odd-opt-upper"));
        // B runs on A's own /usr layer below layer L3; A is not listed.
        inst.bootLive(b, path::join(overlayDir(a.id), "usr-upper"), "", path::join(layerDir(L3), "usr"),
                      "/tmp/odd-opt-upper");
        // With A unlisted and B's configuration not naming them, neither L3 nor A's usr-upper has
        // a referrer. That they survive is down to the check against the directories the running
        // overlays use.
        inst.writeList({b.id}, "");
        LogCapture log;
        ASSERT_TRUE(gcDeployCascade(DryRun::No));
        SCOPED_TRACE(log.all());
        EXPECT_TRUE(log.hasPart("failed to get booted deploy detail: "));
        // A's usr-upper stays although A's data deployment is removed below: the two are decided
        // separately, and just the directories in live use are spared, not the whole of A.
        expectAll({path::join(layerDir(L3), "usr", "f"), path::join(overlayDir(a.id), "usr-upper", "changed"),
                   path::join(overlayDir(b.id), "usr-work")},
                  true);
        // What the running system does not use still goes.
        expectAll({a.dir(), path::join(overlayDir(a.id), "etc-upper")}, false);
        EXPECT_TRUE(log.hasPart("keep " + layerDir(L3) + ": the running system uses "));
    });
}

TEST_F(Cascade, ReferenceRules) {
    // Has the full form of a deployment ID, a 64-digit hash and a number, so "default:" followed
    // by it is accepted. "default:nope" lacks that form and yields no reference.
    const std::string X = std::string(64, 'e') + ".3";
    struct Case {
        const char* name;
        deploycfg::Config cfg;
        std::vector<std::string> deployRefs;  // "owner/sub"
        std::vector<std::string> layerRefs;
    };
    const std::string work = "usr-work etc-work opt-work var-work var-upper";
    // What a deployment refers to under its own ID whatever its configuration is: the four work
    // directories and var-upper. The junk case below shows it, where nothing else is left.
    auto own = [](const std::string& id) {
        std::vector<std::string> v;
        for (auto s : {"etc-work", "opt-work", "usr-work", "var-upper", "var-work"}) v.push_back(id + "/" + s);
        return v;
    };
    const std::string D = std::string(64, 'd') + ".0";
    // Sorts after merging because the test compares whole vectors, and the extra entries may
    // belong before some of the fixed ones, as etc-upper does before etc-work.
    auto with = [&](std::vector<std::string> extra) {
        auto v = own(D);
        v.insert(v.end(), extra.begin(), extra.end());
        std::sort(v.begin(), v.end());
        return v;
    };
    // In the /opt case L1 provides etc and usr, L2 just opt, and "default" as the /opt lower adds
    // D's own opt-upper but not its usr-upper. In the second case the uppers belong to X while the
    // work directories remain D's.
    const std::vector<Case> cases = {
        {"default over none", cfg("default", "none"), with({D + "/etc-upper", D + "/opt-upper", D + "/usr-upper"}), {}},
        {"default:<ID> below a layer", cfg(L1, "default:" + X),
         with({X + "/etc-upper", X + "/opt-upper", X + "/usr-upper"}), {L1 + "/etc", L1 + "/opt", L1 + "/usr"}},
        {"separate /opt references", cfg(L1, "none", L2, "default"), with({D + "/opt-upper"}),
         {L1 + "/etc", L1 + "/usr", L2 + "/opt"}},
        {"junk, empty and bad default:", cfg("", "zz-junk!", "default:", "default:nope"), with({}), {}},
        {"upper case hex layer ID", cfg("ABCDEF12", "none"), with({}), {"ABCDEF12/etc", "ABCDEF12/opt", "ABCDEF12/usr"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        overlayDirRefs r = collectAllRefs(D, c.cfg);
        std::vector<std::string> deploys, layers;
        for (const auto& [o, subs] : r.deploys.table())
            for (const auto& [sname, who] : subs) {
                // The referrer is D even for entries owned by X: owner and referrer are different
                // roles, and the collection reads one deployment's configuration at a time.
                EXPECT_EQ(who, std::set<std::string>{D});
                deploys.push_back(o + "/" + sname);
            }
        for (const auto& [o, subs] : r.layers.table())
            for (const auto& [sname, who] : subs) layers.push_back(o + "/" + sname);
        std::sort(deploys.begin(), deploys.end());
        EXPECT_EQ(deploys, c.deployRefs);
        // Not sorted first, unlike the deployments: the table is made of std::map, so it already
        // yields owners and then subdirectories in order. The expected lists must be written in
        // that order.
        EXPECT_EQ(layers, c.layerRefs);
    }
    (void)work;
}

TEST(DescribeRefs, TagsAndOrder) {
    EXPECT_EQ(describeDeployRef("A", true, 0, true), "A (booted, index 0)");
    EXPECT_EQ(describeDeployRef("A", true, -1, true), "A (booted, hidden)");
    EXPECT_EQ(describeDeployRef("C", false, -2, true), "C (expired)");
    // With indexKnown false the index is ignored, so the 0 given here must not turn into "index
    // 0".
    EXPECT_EQ(describeDeployRef("Z", false, 0, false), "Z");
    deployIndexTable index{{"b", 1}, {"c", -2}};
    // A deployment missing from the table gets no index, so "a" is merely "booted". The order is
    // that of the IDs in the set; sorting by index would put c with -2 before b with 1.
    EXPECT_EQ(describeRefSources({"c", "b", "a"}, index, "a"), "a (booted), b (index 1), c (expired)");
}

}  // namespace
}  // namespace vt::admin
