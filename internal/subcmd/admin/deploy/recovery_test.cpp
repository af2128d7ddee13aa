// Rebuilding missing or partial base commits from their deployment directories, on real bare
// repositories in a throwaway installation.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/subcmd/admin/deploy/mods_testing.h"
#include "internal/subcmd/admin/deploy/recovery.h"
#include "internal/subcmd/admin/deploy/sockets.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "pkg/base/strings.h"
#include "pkg/file/file.h"

namespace vt::admin {
namespace {

namespace ot = overlay::testing;
using testing::Deploy;
using testing::Site;

// The skip must expand in the test body itself: GTEST_SKIP returns from the enclosing function, so
// inside a helper it would leave only the helper and the test would go on.
#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

// FileObject and Dirtree leave the commit object readable and take away something it refers to,
// PartialMarker leaves every object in place, and CommitObject removes the commit itself. The
// expectations in the case table rest on this difference.
enum class Damage { FileObject, Dirtree, PartialMarker, CommitObject };
enum class Kind { System, Data };

// Loose objects are spread over directories named by the first two digits: checksum "ab12..." with
// extension "file" lies at objects/ab/12....file.
std::string objectPath(const std::string& repo, const std::string& csum, const std::string& ext) {
    return path::join(repo, "objects", csum.substr(0, 2), csum.substr(2) + "." + ext);
}

// The checksums of `ostree ls -C` of one path: {dirtree or content, dirmeta}.
std::vector<std::string> lsChecksums(const std::string& repo, const std::string& commit, const std::string& p) {
    // With -d ostree lists the directory itself and not its children, so the output is one line
    // for a file and for a directory alike.
    auto out = executil::getOutput(
        executil::Cmd{.path = "/usr/bin/ostree", .args = {"ls", "-C", "-d", "--repo=" + repo, commit, p}});
    if (!out) return {};
    auto f = strings::fields(*out);
    // A file line has mode, uid, gid, size, checksum and path, which makes six fields. A directory
    // line has seven, with the dirtree checksum at index 4 and the dirmeta checksum at index 5.
    if (f.size() < 6) return {};
    if (f[0][0] == 'd') return {std::string(f[4]), std::string(f[5])};
    return {std::string(f[4])};
}

// Breaks one thing in an otherwise complete repository. The object to delete is looked up through
// the commit, so the commit must still be readable when this is called.
void damage(const std::string& repo, const std::string& commit, Damage d) {
    switch (d) {
        case Damage::FileObject:
            ASSERT_EQ(::unlink(objectPath(repo, lsChecksums(repo, commit, "/etc/conf")[0], "file").c_str()), 0);
            break;
        case Damage::Dirtree:
            ASSERT_EQ(::unlink(objectPath(repo, lsChecksums(repo, commit, "/etc")[0], "dirtree").c_str()), 0);
            break;
        case Damage::PartialMarker:
            ASSERT_TRUE(nstest::makeDirs(path::join(repo, "state")));
            // The file's presence under this name is what marks the commit as partial, so it can
            // be empty.
            ASSERT_TRUE(nstest::writeFile(path::join(repo, "state", commit + ".commitpartial"), ""));
            break;
        case Damage::CommitObject: ASSERT_EQ(::unlink(objectPath(repo, commit, "commit").c_str()), 0); break;
    }
}

// On failure the error text is returned in place of the output, so that it appears in the messages
// of the expectations that search it.
std::string show(const std::string& repo, const std::string& commit) {
    auto out = executil::getOutput(executil::Cmd{.path = "/usr/bin/ostree", .args = {"show", "--repo=" + repo, commit}});
    return out ? *out : out.error().text();
}

// Three directories made from one commit: ".10" sorts before ".2" byte by byte and wins; the
// bare-name directory and (for data) one without "checkout" never count.
struct Candidates {
    std::string commit;
    std::string winner;  // deployment directory that must be committed
};

// Each directory gets its own marker file after checkout. The commit has none of them, so a marker
// found in a rebuilt commit tells which directory it was read from.
Candidates makeCandidates(Site& site, Kind kind) {
    std::vector<ot::Node> tree = {ot::file("etc/conf", "configuration\n"), ot::file("usr/bin/tool", "tool\n", 0755)};
    if (kind == Kind::System) {
        Deploy d2 = site.systemDeployment(tree, "2");
        std::string base = path::join(kSystemDeployDir, d2.commit);
        for (auto [dir, marker] : {std::pair{base + ".10", "only-in-10"}, {base, "only-in-bare"}, {d2.dir, "only-in-2"}}) {
            // d2.dir is in the list only to receive its marker, as it was checked out when the
            // deployment was made.
            if (dir != d2.dir && !ostree::CheckOutWithOptions(std::string(kSystemRepo), d2.commit, "", dir, {"-H"}))
                testing::die("check out");
            // The marker is a new file. Writing into a checked-out one could change the repository
            // object too, because -H makes hard links.
            nstest::writeFile(path::join(dir, marker), "x");
        }
        return {d2.commit, base + ".10"};
    }
    Deploy sys = site.systemDeployment({ot::dir("etc")});
    Deploy d2 = site.dataDeployment(tree, sys, "2");
    std::string base = path::join(kDataDir, d2.commit);
    for (auto [dir, marker] : {std::pair{base + ".10", "only-in-10"}, {base, "only-in-bare"}, {d2.dir, "only-in-2"}}) {
        // The bare-name directory gets a full checkout as well, so only its name can rule it out,
        // not a missing "checkout".
        if (dir != d2.dir) site.checkoutData(Deploy{d2.commit, "", dir});
        nstest::writeFile(path::join(dir, "checkout", marker), "x");
    }
    // ".1" sorts even before ".10", so this directory would win if the missing checkout did not
    // exclude it.
    nstest::makeDirs(base + ".1");  // no checkout
    // What a data rebuild must turn into committable entries.
    ot::build(base + ".10/checkout", {ot::sock("etc/run.sock"), ot::whiteout("usr/gone"), ot::blk("etc/disk", 7, 0)});
    return {d2.commit, base + ".10"};
}

// Recovery shows in the returned commit: the same ID means the commit was used as it stands,
// another ID means it was rebuilt. Each pairing of kind and damage tries both entry points,
// compares the IDs with the table, then inspects what was rebuilt.
TEST(Recovery, RebuildsFromTheDeploymentDirectory) {
    NEEDS_ROOT();
    struct Case {
        const char* what;
        Damage damage;
        bool ensureRebuilds;    // ostree show still finds a commit whose objects are missing
        bool checkoutRebuilds;  // a partial marker alone does not stop a checkout
    } cases[] = {
        {"deleted file object", Damage::FileObject, false, true},
        {"deleted dirtree", Damage::Dirtree, false, true},
        {"partial-commit marker", Damage::PartialMarker, true, false},
        {"missing commit", Damage::CommitObject, true, true},
    };
    for (Kind kind : {Kind::System, Kind::Data}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind == Kind::System ? "system: " : "data: ") + c.what);
            // Two kinds and four damages give eight runs, each with its own installation, so
            // damage from one cannot reach the next.
            int status = nstest::runInPrivateNamespace([&] {
                (void)logger();
                Site site;
                Candidates cand = makeCandidates(site, kind);
                std::string repo(kind == Kind::System ? kSystemRepo : kDataRepo);
                std::string layer = kind == Kind::System ? "system" : "data";
                // Taken once the markers and special files are in place, so the comparison at the
                // end sees only changes made by recovery.
                auto before = ot::snapshot(cand.winner);
                damage(repo, cand.commit, c.damage);

                auto ensured = kind == Kind::System ? ensureSystemCommitExists(cand.commit) : ensureDataCommitExists(cand.commit);
                ASSERT_TRUE(ensured) << ensured.error().text();
                EXPECT_EQ(*ensured != cand.commit, c.ensureRebuilds);

                // With -H ostree does not fall back to copying, and hard links cannot cross file
                // systems, so the destination has to share one with the repository.
                const std::string dest = kind == Kind::System ? "/sysroot/ostree/checkout-test" : "/persistent/ostree/checkout-test";
                // This asks for the damaged commit again, not for the one returned above, so the
                // checkout path must cope with the damage by itself.
                auto used = kind == Kind::System ? checkoutSystemWithFallback(cand.commit, dest, {"-H"})
                                                 : checkoutDataWithFallback(cand.commit, dest, {"-H"});
                ASSERT_TRUE(used) << used.error().text();
                EXPECT_EQ(*used != cand.commit, c.checkoutRebuilds);

                // An ID equal to the original was not rebuilt and has nothing to check. For a
                // missing commit both IDs differ and both are inspected.
                for (const std::string& rebuilt : {*ensured, *used}) {
                    if (rebuilt == cand.commit) continue;
                    std::string text = show(repo, rebuilt);
                    EXPECT_NE(text.find("Submit changes to " + layer + " layer (restore commit)"), std::string::npos) << text;
                    EXPECT_EQ(text.find("Parent:"), std::string::npos) << text;
                    auto ls = ostree::Ls(repo, rebuilt, "/");
                    ASSERT_TRUE(ls) << ls.error().text();
                    std::vector<std::string> names;
                    for (const auto& e : *ls) names.push_back(e.Path);
                    EXPECT_NE(std::find(names.begin(), names.end(), "/only-in-10"), names.end());
                    EXPECT_EQ(std::find(names.begin(), names.end(), "/only-in-2"), names.end());
                    EXPECT_EQ(std::find(names.begin(), names.end(), "/only-in-bare"), names.end());
                    if (kind == Kind::Data) {
                        EXPECT_EQ(*ostree::GetMetadataKey(repo, rebuilt, "orvane.format"), "1");
                        auto lost = ostree::Cat(repo, rebuilt, {"/" + std::string(kSocketLostRel)});
                        ASSERT_TRUE(lost) << lost.error().text();
                        // A socket cannot be stored in a commit, so it must turn up in the saved
                        // list, under its absolute name.
                        EXPECT_NE(lost->find("\"name\": \"/etc/run.sock\""), std::string::npos) << *lost;
                        auto usr = ostree::Ls(repo, rebuilt, "/usr");
                        ASSERT_TRUE(usr);
                        bool whiteout = false;
                        // The whiteout usr/gone has to appear in the commit as a file with the
                        // .ostree-wh. prefix.
                        for (const auto& e : *usr) whiteout = whiteout || e.Path == "/usr/.ostree-wh.gone";
                        EXPECT_TRUE(whiteout);
                        auto etc = ostree::Ls(repo, rebuilt, "/etc");
                        for (const auto& e : *etc) EXPECT_NE(e.Path, "/etc/disk");
                    }
                }
                // The marker reaches the destination only through a rebuilt commit. In the
                // partial-marker case the original is checked out, and the count is 0.
                EXPECT_EQ(ot::snapshot(dest).count("only-in-10"), c.checkoutRebuilds ? 1u : 0u);
                // The deployment directory read is never changed, and every object is intact
                // once the broken commit is gone.
                EXPECT_EQ(ot::snapshot(cand.winner), before);
                // The other damages leave the old commit in the repository with its missing object
                // or marker, which fsck would report, so only this case can pass.
                if (c.damage == Damage::CommitObject) {
                    auto f = testing::fsck(repo);
                    EXPECT_TRUE(f) << f.error().text();
                }
            });
            EXPECT_EQ(status, 0);
        }
    }
}

TEST(Recovery, WithoutADeploymentOrForAnotherError) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        (void)logger();
        Site site;
        Deploy sys = site.systemDeployment({ot::file("etc/conf", "x")});
        Deploy data = site.dataDeployment({ot::file("etc/conf", "y")}, sys);
        // Both commits stay complete in their repositories, but no directory is left to rebuild
        // them from.
        ASSERT_TRUE(file::removeAll(data.dir));
        ASSERT_TRUE(file::removeAll(sys.dir));

        // Complete commits are returned as they are.
        EXPECT_EQ(*ensureSystemCommitExists(sys.commit), sys.commit);
        // The data commit has to be asked for here, while it is still complete, because the next
        // step deletes its commit object.
        EXPECT_EQ(*ensureDataCommitExists(data.commit), data.commit);

        damage(std::string(kDataRepo), data.commit, Damage::CommitObject);
        auto e = ensureDataCommitExists(data.commit);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().text(), "no data deploy directory found for commit " + data.commit);
        auto c = checkoutDataWithFallback(data.commit, "/persistent/x", {"-H"});
        ASSERT_FALSE(c);
        // The failure is of the kind that starts a recovery, yet with no directory to use the
        // caller gets an error that mentions no restored commit.
        EXPECT_TRUE(isCheckoutRecoverableError(c.error())) << c.error().text();
        EXPECT_EQ(c.error().text().find("restored"), std::string::npos) << c.error().text();

        // A checkout that fails for another reason is returned at once: no search, no rebuild.
        ASSERT_TRUE(nstest::writeFile("/sysroot/busy", "a file"));
        // Capturing starts only now, so warnings from the calls above cannot count against the
        // last check.
        ot::LogCapture warnings("vantrel/admin");
        // The system commit is complete, so the regular file standing at the destination is the
        // only reason for this checkout to fail.
        auto busy = checkoutSystemWithFallback(sys.commit, "/sysroot/busy", {"-H"});
        ASSERT_FALSE(busy);
        EXPECT_FALSE(isCheckoutRecoverableError(busy.error())) << busy.error().text();
        EXPECT_TRUE(warnings.lines.empty());

        // The system kind never consumes the deployment it commits.
        auto consume = restoreCommitFromDeploy(std::string(kSystemRepo), "system", "", "/sysroot/x", nullptr, sys.commit,
                                               {"--consume"});
        // This test never creates /sysroot/x, so the expected refusal cannot depend on reading the
        // directory.
        ASSERT_FALSE(consume);
        EXPECT_EQ(consume.error().text(),
                  "cannot commit system layer with --consume: commitDir /sysroot/x is the deploy checkout itself");
    });
}

}  // namespace
}  // namespace vt::admin
