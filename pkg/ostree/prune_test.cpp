#include "pkg/ostree/lib.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/executil/executil.h"
#include "pkg/mount/nstest/nstest.h"
#include "pkg/ostree/lib_testing.h"
#include "pkg/ostree/ostree.h"
#include "pkg/ostree/pull/testrepo.h"

namespace vt::ostree {
namespace {

namespace fs = std::filesystem;
using libtest::fsck;
using libtest::LibRepo;
using libtest::runOstree;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every object file of a repository, by its name below objects/.
std::vector<std::string> objectFiles(const std::string& repo) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(repo + "/objects"))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), repo + "/objects").string());
    std::sort(out.begin(), out.end());
    return out;
}

// Every path below a repository, sorted: objects, refs, state, deltas and caches.
std::vector<std::string> repoPaths(const std::string& repo) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(repo)) out.push_back(fs::relative(e.path(), repo).string());
    std::sort(out.begin(), out.end());
    return out;
}

// A prune keeps what a ref reaches (by a local ref, a remote's ref or as a parent) and takes the
// commits of deleted refs with their own objects, detached metadata, partial-commit marks, deltas
// and cached summaries, as the program's prune does on a copy of the same repository. The cases:
// a repository small enough for one task, one large enough for several, detached metadata left
// without its commit, and tombstones of pruned commits (a kind of object the library's sweep
// looks at itself), pruned twice; and damage: a ref whose commit object is gone, a reachable tree
// object that is gone (both prunes fail and remove nothing) and a partial commit kept by a ref.
TEST_F(LibRepo, PruneKeepsWhatTheProgramKeeps) {
    testrepo::writeFile(tree + "/usr/bin/other", "only in the second commit");
    for (int d = 0; d < 30; ++d)
        for (int f = 0; f < 50; ++f)
            testrepo::writeFile(tree + "/usr/share/many/d" + std::to_string(d) + "/f" + std::to_string(f),
                                "second " + std::to_string(d * 50 + f));
    std::string second = Commit(repo, "second", tree, {"--add-detached-metadata-string=note=goes"}).value();
    ASSERT_TRUE(runOstree({"static-delta", "generate", "--repo=" + repo, "--empty", "second"}).has_value());
    testrepo::writeFile(repo + "/state/" + second + ".commitpartial", "");
    fs::create_directories(repo + "/tmp/cache/summaries");
    testrepo::writeFile(repo + "/tmp/cache/summaries/gone.sig", "stale");
    fs::remove_all(tree + "/usr/share/many");
    testrepo::writeFile(tree + "/usr/bin/remote", "kept by a remote's ref");
    std::string byRemote = Commit(repo, "by-remote", tree).value();
    testrepo::writeFile(tree + "/usr/bin/parent", "kept as a parent");
    std::string parent = Commit(repo, "child", tree).value();
    testrepo::writeFile(tree + "/usr/bin/child", "the child");
    std::string child = Commit(repo, "child", tree).value();
    ASSERT_TRUE(lib::CreateRefForce(repo, commit, "keep/base").has_value());
    ASSERT_TRUE(lib::CreateRefForce(repo, byRemote, "origin:main").has_value());
    ASSERT_TRUE(lib::DeleteRefs(repo, {"base", "second", "by-remote"}).has_value());

    enum class Damage { None, CommitGone, TreeGone, Partial };
    struct Case {
        const char* name;
        int keptFiles;    // of a commit kept by a ref of its own
        bool orphanMeta;  // detached metadata of a commit whose object is gone
        bool tombstones;  // the repository keeps a tombstone of each pruned commit
        Damage damage = Damage::None;
    };
    const Case cases[] = {
        {"one task", 0, false, false},
        {"several tasks", 5000, false, false},
        {"detached metadata without its commit", 0, true, false},
        {"tombstones", 0, false, true},
        {"a ref's commit object gone", 0, false, false, Damage::CommitGone},
        {"a reachable tree object gone", 5000, false, false, Damage::TreeGone},
        {"a partial commit kept by a ref", 5000, false, false, Damage::Partial},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string w = tmp.path() + "/case" + std::to_string(n++);
        fs::copy(repo, w, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        if (c.keptFiles > 0) {
            std::string big = w + "-tree";
            for (int f = 0; f < c.keptFiles; ++f)
                testrepo::writeFile(big + "/d" + std::to_string(f % 50) + "/f" + std::to_string(f), "kept " + std::to_string(f));
            ASSERT_TRUE(Commit(w, "big", big).has_value());
        }
        if (c.orphanMeta) {
            testrepo::writeFile(tree + "/usr/bin/orphan", "of a commit that is gone");
            std::string orphan = Commit(w, "orphan", tree, {"--add-detached-metadata-string=note=left"}).value();
            fs::remove(tree + "/usr/bin/orphan");
            ASSERT_TRUE(lib::DeleteRefs(w, {"orphan"}).has_value());
            ASSERT_TRUE(fs::remove(w + "/objects/" + orphan.substr(0, 2) + "/" + orphan.substr(2) + ".commit"));
        }
        if (c.tombstones) {
            ASSERT_TRUE(runOstree({"config", "--repo=" + w, "set", "core.tombstone-commits", "true"}).has_value());
        }
        if (c.damage == Damage::CommitGone) {
            ASSERT_TRUE(fs::remove(w + "/objects/" + commit.substr(0, 2) + "/" + commit.substr(2) + ".commit"));
        }
        if (c.damage == Damage::TreeGone) {
            auto known = objectFiles(w);
            testrepo::writeFile(tree + "/usr/lib/lonely/f", "in a tree of its own");
            ASSERT_TRUE(Commit(w, "lonely", tree).has_value());
            fs::remove_all(tree + "/usr/lib/lonely");
            for (const auto& o : objectFiles(w)) {
                if (o.ends_with(".dirtree") && !std::binary_search(known.begin(), known.end(), o)) {
                    ASSERT_TRUE(fs::remove(w + "/objects/" + o));
                }
            }
        }
        if (c.damage == Damage::Partial) testrepo::writeFile(w + "/state/" + child + ".commitpartial", "");
        const bool fails = c.damage == Damage::TreeGone;
        size_t before = objectFiles(w).size();
        std::string byProgram = w + "-program";
        fs::copy(w, byProgram, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        for (int round = 0; round < (c.tombstones ? 2 : 1); ++round) {
            if (round == 1) {
                // The tombstones are what no ref reaches now.
                ASSERT_TRUE(lib::DeleteRefs(w, {"child"}).has_value());
                ASSERT_TRUE(lib::DeleteRefs(byProgram, {"child"}).has_value());
            }
            ASSERT_EQ(PruneRefsOnly(byProgram).has_value(), !fails);
            auto r = lib::PruneRefsOnly(w);
            ASSERT_EQ(r.has_value(), !fails) << (r ? "" : r.error().text());
            EXPECT_EQ(repoPaths(w), repoPaths(byProgram));
        }
        if (fails) {
            EXPECT_EQ(objectFiles(w).size(), before);
        }
        if (c.tombstones || c.damage != Damage::None) continue;
        EXPECT_TRUE(lib::CommitExists(w, commit));
        EXPECT_FALSE(lib::CommitExists(w, second));
        for (const auto& kept : {byRemote, parent, child}) EXPECT_TRUE(lib::CommitExists(w, kept)) << kept;
        EXPECT_LT(objectFiles(w).size() + 1500, before);
        auto checked = fsck(w);
        EXPECT_TRUE(checked.has_value()) << checked.error().text();
    }

    auto missing = lib::PruneRefsOnly(tmp.path() + "/none");
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error().text(), HasSubstr("failed to open repo"));
}

// A prune of this process forgets the links noted under every spelling of the repository's
// path: a trailing slash, a "." or a doubled slash in it, a link to it, a relative path.
TEST_F(LibRepo, APruneForgetsTheLinksUnderEverySpellingOfTheRepository) {
    const std::string link = tmp.path() + "/repo-link";
    ASSERT_EQ(::symlink(repo.c_str(), link.c_str()), 0);
    const std::string relative = fs::relative(repo).string();
    const std::vector<std::string> spellings = {repo + "/", tmp.path() + "/./repo", tmp.path() + "//repo", link, relative};
    int n = 0;
    for (const auto& spelling : spellings) {
        SCOPED_TRACE(spelling);
        const std::string dir = tmp.path() + "/spelled" + std::to_string(n++);
        ASSERT_TRUE(lib::CheckOutWithOptions(repo, "base", "", dir, {"-H"}).has_value());
        ASSERT_TRUE(lib::HasLinkedCheckout(repo, dir));
        EXPECT_TRUE(lib::HasLinkedCheckout(spelling, dir));
        ASSERT_TRUE(lib::PruneRefsOnly(spelling).has_value());
        EXPECT_FALSE(lib::HasLinkedCheckout(repo, dir));
    }
}

// Whether this process is traced: strace has attached to it.
bool traced() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.starts_with("TracerPid:")) return std::stoi(line.substr(10)) != 0;
    return false;
}

// The entries only one of two sorted lists holds, marked "+" (only the first) or "-".
std::vector<std::string> differences(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    std::vector<std::string> extra, missing, out;
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
    for (const auto& e : extra) out.push_back("+" + e);
    for (const auto& m : missing) out.push_back("-" + m);
    return out;
}

// lib::PruneRefsOnly of the repository in a child that strace kills at its n-th removal of a
// file, before the removal: the child's status (0: it ran to its end with no n-th removal; 3:
// strace never attached).
int pruneKilledAtRemoval(const std::string& repo, int n) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        for (int i = 0; i < 10000 && !traced(); ++i) ::usleep(1000);
        if (!traced()) ::_exit(3);
        ::usleep(20000);  // strace stops the child and starts tracing its calls just after it attaches
        ::_exit(lib::PruneRefsOnly(repo) ? 0 : 1);
    }
    // What strace exits with says nothing: the child's status tells how the prune ended.
    (void)executil::run(executil::Cmd{
        .path = "/usr/bin/strace",
        .args = {"-f", "-qq", "-o", "/dev/null", "-e", "trace=unlinkat", "-e",
                 "inject=unlinkat:signal=SIGKILL:when=" + std::to_string(n), "-p", std::to_string(pid)}});
    return nstest::waitStatus(pid);
}

// A prune killed before each of its removals in turn, as a kill lands: every commit left is
// whole or marked partial, so the repository checks sound and keeps its refs, and the next prune
// leaves what an undisturbed one leaves (a partial commit's mark aside). The commits no ref
// reaches: a chain of two with trees, files and detached metadata of their own, and one marked
// partial that lacks one of its trees (as an interrupted pull leaves it); what the refs reach is
// walked here, or by the library where a ref names a partial commit too.
TEST_F(LibRepo, APruneKilledAtAnyRemovalLeavesEveryCommitWhole) {
    std::vector<std::string> gone;
    for (int c = 0; c < 2; ++c) {
        for (int d = 0; d < 3; ++d)
            testrepo::writeFile(tree + "/usr/share/gone/d" + std::to_string(d) + "/f" + std::to_string(c),
                                "gone " + std::to_string(c) + std::to_string(d));
        gone.push_back(Commit(repo, "gone", tree, {"--add-detached-metadata-string=note=goes"}).value());
    }
    fs::remove_all(tree + "/usr/share/gone");
    for (int d = 0; d < 3; ++d) testrepo::writeFile(tree + "/usr/lib/partial/d" + std::to_string(d) + "/f", "partial " + std::to_string(d));
    auto known = objectFiles(repo);
    std::string partial = Commit(repo, "partial", tree).value();
    fs::remove_all(tree + "/usr/lib/partial");
    for (const auto& o : objectFiles(repo)) {
        if (o.ends_with(".dirtree") && !std::binary_search(known.begin(), known.end(), o)) {
            ASSERT_TRUE(fs::remove(repo + "/objects/" + o));
            break;
        }
    }
    testrepo::writeFile(repo + "/state/" + partial + ".commitpartial", "");
    ASSERT_TRUE(lib::DeleteRefs(repo, {"gone", "partial"}).has_value());
    ASSERT_TRUE(fsck(repo).has_value());

    for (bool libraryWalk : {false, true}) {
        SCOPED_TRACE(libraryWalk ? "the library's walk" : "the walk of this process");
        std::string base = tmp.path() + "/base" + std::to_string(libraryWalk);
        fs::copy(repo, base, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        if (libraryWalk) {
            testrepo::writeFile(tree + "/usr/bin/pulled", "of a commit a ref names while it is partial");
            std::string kept = Commit(base, "pulling", tree).value();
            fs::remove(tree + "/usr/bin/pulled");
            testrepo::writeFile(base + "/state/" + kept + ".commitpartial", "");
        }
        const auto refs = lib::ListRefs(base, "").value();
        std::string undisturbed = base + "-undisturbed";
        fs::copy(base, undisturbed, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        ASSERT_TRUE(lib::PruneRefsOnly(undisturbed).has_value());
        for (const auto& c : gone) ASSERT_FALSE(lib::CommitExists(undisturbed, c));
        ASSERT_FALSE(lib::CommitExists(undisturbed, partial));

        int n = 1;
        for (;; ++n) {
            SCOPED_TRACE("killed at removal " + std::to_string(n));
            ASSERT_LT(n, 100) << "the prune never ran to its end";
            std::string r = base + "-" + std::to_string(n);
            fs::copy(base, r, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            int status = pruneKilledAtRemoval(r, n);
            if (status == 0) break;  // no removal left to kill at
            ASSERT_EQ(status, 128 + SIGKILL);
            auto sound = fsck(r);
            EXPECT_TRUE(sound.has_value()) << sound.error().text();
            EXPECT_EQ(lib::ListRefs(r, "").value(), refs);
            auto again = lib::PruneRefsOnly(r);
            ASSERT_TRUE(again.has_value()) << again.error().text();
            // A kill between the removal of the partial commit and that of its mark leaves the
            // mark, which names no object of the repository.
            auto diff = differences(repoPaths(r), repoPaths(undisturbed));
            std::erase(diff, "+state/" + partial + ".commitpartial");
            EXPECT_THAT(diff, ElementsAre());
            fs::remove_all(r);
        }
        EXPECT_GT(n, 10);
    }
}

}  // namespace
}  // namespace vt::ostree
