#include "pkg/ostree/lib.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/executil/executil.h"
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

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Every entry of a tree: its path, type, mode, owner, content and whether it shares its inode
// with another name.
std::vector<std::string> describeTree(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st;
        EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
        std::string line = fs::relative(e.path(), root).string() + " " + std::to_string(st.st_mode) + " " +
                           std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
        if (S_ISREG(st.st_mode)) line += " " + testrepo::readFile(e.path().string()) + (st.st_nlink > 1 ? " linked" : "");
        if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(e.path()).string();
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The library's answers are the program's, on the same repository.
TEST_F(LibRepo, QueriesAnswerAsTheProgram) {
    for (const char* ref : {"a/b/x", "a/b/c/d", "a/bc/z", "deb-ostree/main", "deb-ostree/mainline"})
        ASSERT_TRUE(CreateRefForce(repo, commit, ref).has_value()) << ref;
    ASSERT_TRUE(CreateRefForce(repo, commit, "origin:a/b/r").has_value());

    const std::vector<std::string> revs = {"base", "a/b/x", "origin:a/b/r", "missing", "a/b", commit, std::string(64, '0')};
    for (const std::string& rev : revs) {
        SCOPED_TRACE(rev);
        EXPECT_EQ(lib::CommitExists(repo, rev), CommitExists(repo, rev));
        EXPECT_EQ(lib::RefExists(repo, rev), RefExists(repo, rev));
        auto want = GetCommitFromRef(repo, rev);
        auto got = lib::GetCommitFromRef(repo, rev);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (want) {
            EXPECT_EQ(*got, *want);
        }
    }
    const std::vector<std::string> prefixes = {"", "a", "a/b", "a/b/x", "a/bc", "deb-ostree/main", "missing", "origin:a", "origin:"};
    for (const std::string& prefix : prefixes) {
        SCOPED_TRACE(prefix);
        auto want = GetRefsWithPrefix(repo, prefix, FullNames::Yes);
        auto got = lib::ListRefs(repo, prefix);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (want) {
            EXPECT_EQ(*got, sorted(*want));
        }
    }
    EXPECT_FALSE(lib::CommitExists(tmp.path() + "/none", "base"));
    EXPECT_FALSE(lib::GetCommitFromRef(tmp.path() + "/none", "base").has_value());
}

// A deletion names a ref or a directory of refs, as the program's does: "a/b" takes "a/b/x"
// and "a/b/c/d" but not "a/bc/z", "deb-ostree/main" not "deb-ostree/mainline".
TEST_F(LibRepo, DeletionsTakeWhatThePrefixNames) {
    const std::vector<std::string> refs = {"a/b/x", "a/b/c/d", "a/bc/z", "deb-ostree/main", "deb-ostree/mainline"};
    for (const auto& ref : refs) ASSERT_TRUE(lib::CreateRefForce(repo, "base", ref).has_value()) << ref;
    ASSERT_TRUE(lib::CreateRefForce(repo, commit, "origin:a/b/r").has_value());
    EXPECT_EQ(GetCommitFromRef(repo, "a/b/c/d").value(), commit);

    ASSERT_TRUE(lib::DeleteRefs(repo, {"a/b", "deb-ostree/main", "missing", "origin:a/b"}).has_value());
    EXPECT_EQ(sorted(GetRefsWithPrefix(repo, "", FullNames::Yes).value()),
              (std::vector<std::string>{"a/bc/z", "base", "deb-ostree/mainline"}));

    auto missing = lib::CreateRefForce(repo, "nothing", "a/new");
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error().text(), HasSubstr("failed to resolve nothing: "));
    EXPECT_FALSE(RefExists(repo, "a/new"));
    EXPECT_FALSE(lib::CreateRefForce(repo, "base", "bad name").has_value());
}

// A checkout gives the tree the program's gives, hard-linked or copied, with the passthrough
// whiteouts kept as files.
TEST_F(LibRepo, CheckoutsMatchTheProgram) {
    struct Case {
        const char* name;
        std::string subpath;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {"hard links", "", {"-H"}},
        {"hard links and passthrough whiteouts", "", {"-H", "--process-passthrough-whiteouts"}},
        {"copies of a subpath", "/etc", {"-C", "--process-passthrough-whiteouts"}},
        {"the default mode", "/usr", {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string want = tmp.path() + "/want" + std::to_string(n), got = tmp.path() + "/got" + std::to_string(n);
        ++n;
        ASSERT_TRUE(CheckOutWithOptions(repo, "base", c.subpath, want, c.options).has_value());
        auto r = lib::CheckOutWithOptions(repo, "base", c.subpath, got, c.options);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(describeTree(got), describeTree(want));
    }
    // An existing destination and a missing commit fail as the program's do.
    EXPECT_FALSE(lib::CheckOutWithOptions(repo, "base", "", tmp.path() + "/got0", {"-H"}).has_value());
    EXPECT_FALSE(lib::CheckOutWithOptions(repo, "nothing", "", tmp.path() + "/none", {"-H"}).has_value());
}

// The subject line and the given metadata keys of a commit as the program shows them.
std::string showCommit(const std::string& repo, const std::string& rev) {
    std::string out = "subject:";
    std::string cmd = "ostree show --repo=" + repo + " " + rev + " | sed -n 4p";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    for (const char* key : {"orvane.format", "ostree.ref-binding"}) {
        auto v = GetMetadataKey(repo, rev, key);
        out += std::string(" ") + key + "=" + (v ? *v : "(none)");
    }
    return out;
}

// A commit made in process holds the tree, subject, metadata, binding and ref the program's
// holds, consumes its directory as the program's does, and leaves a commit that a hard-linked
// checkout reuses.
TEST_F(LibRepo, CommitsMatchTheProgram) {
    struct Case {
        const char* name;
        std::string branch;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {"orphan, consumed, with metadata", "",
         {"--subject=Submit changes", "--link-checkout-speedup", "--consume", "--parent=none",
          "--add-metadata-string=orvane.format=1"}},
        {"on a branch", "boot/x.0", {"--subject=/boot", "--link-checkout-speedup", "--parent=none"}},
    };
    // A file of another commit linked into the checkout is an object the checkout did not link.
    testrepo::writeFile(tree + "/usr/bin/other", "of another commit");
    ASSERT_TRUE(Commit(repo, "other", tree).has_value());
    std::string other = tmp.path() + "/other";
    ASSERT_TRUE(lib::CheckOutWithOptions(repo, "other", "", other, {"-H"}).has_value());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string a = tmp.path() + "/ca" + std::to_string(n), b = tmp.path() + "/cb" + std::to_string(n);
        ++n;
        for (const auto& d : {a, b}) {
            ASSERT_TRUE(lib::CheckOutWithOptions(repo, "base", "", d, {"-H"}).has_value());
            EXPECT_TRUE(lib::HasLinkedCheckout(repo, d));
            testrepo::writeFile(d + "/usr/bin/new", "new " + c.branch);
            fs::remove(d + "/etc/conf");
            ASSERT_EQ(::symlink("tool", (d + "/usr/bin/alias").c_str()), 0);
            ASSERT_EQ(::link((other + "/usr/bin/other").c_str(), (d + "/usr/bin/linked").c_str()), 0);
        }
        std::string wantRepo = tmp.path() + "/want-repo" + std::to_string(n);
        fs::copy(repo, wantRepo, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        auto want = Commit(wantRepo, c.branch, a, c.options);
        ASSERT_TRUE(want.has_value()) << want.error().text();
        auto got = lib::Commit(repo, c.branch, b, c.options);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_FALSE(lib::HasLinkedCheckout(repo, b));
        EXPECT_EQ(showCommit(repo, *got), showCommit(wantRepo, *want));
        EXPECT_EQ(fs::exists(b), fs::exists(a));
        if (!c.branch.empty()) {
            EXPECT_EQ(lib::GetCommitFromRef(repo, c.branch).value(), *got);
        }
        std::string ga = tmp.path() + "/ga" + std::to_string(n), gb = tmp.path() + "/gb" + std::to_string(n);
        ASSERT_TRUE(CheckOutWithOptions(wantRepo, *want, "", ga, {"-H"}).has_value());
        ASSERT_TRUE(CheckOutWithOptions(repo, *got, "", gb, {"-H"}).has_value());
        EXPECT_EQ(describeTree(gb), describeTree(ga));
    }
    auto missing = lib::Commit(repo, "", tmp.path() + "/none", {"--subject=x", "--parent=none"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error().text(), HasSubstr("failed to execute ostree commit command: "));
}

// The entries of a repository's tmp directory that a transaction stages its objects in.
std::vector<std::string> stagingDirs(const std::string& repo) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(repo + "/tmp"))
        if (e.path().filename().string().starts_with("staging-")) out.push_back(e.path().filename().string());
    return sorted(out);
}

// Where each move of an `ostree commit` into REPO put what it moved, in their order: the staged
// objects ("1d/c37d...commit") and then the ref ("killed"). The objects go in the order the
// staging directory lists them, which follows their names: the commit's checksum, and so its
// time, decides which of them go before the commit.
std::vector<std::string> commitMoves(const std::string& repo, const std::string& trace, const std::vector<std::string>& commitArgs) {
    std::vector<std::string> args = {"-f", "-o", trace, "-e", "trace=renameat,renameat2", "/usr/bin/ostree", "commit", "--repo=" + repo};
    args.insert(args.end(), commitArgs.begin(), commitArgs.end());
    auto run = executil::run(executil::Cmd{.path = "/usr/bin/strace", .args = args});
    EXPECT_TRUE(run.has_value()) << run.error().text();
    std::vector<std::string> moves;
    std::istringstream lines(testrepo::readFile(trace));
    // One line opens each call, finished or not: "2131 renameat(12, "c37d...commit", 4, "1d/c37d...commit") = 0".
    for (std::string line; std::getline(lines, line);) {
        if (line.find("renameat(") == std::string::npos && line.find("renameat2(") == std::string::npos) continue;
        std::vector<std::string> quoted;
        for (size_t q = line.find('"'); q != std::string::npos; q = line.find('"', q + 1)) {
            size_t end = line.find('"', q + 1);
            if (end == std::string::npos) break;
            quoted.push_back(line.substr(q + 1, end - q - 1));
            q = end;
        }
        moves.push_back(quoted.size() >= 2 ? quoted[1] : "");
    }
    return moves;
}

bool isObjectPath(const std::string& p) {
    return p.size() > 3 && p[2] == '/' &&
           (p.ends_with(".commit") || p.ends_with(".dirtree") || p.ends_with(".dirmeta") || p.ends_with(".file"));
}

// A hard-link checkout whose commit lost its ref and was pruned still holds the inodes that
// were its objects: a commit of it afterwards must read those files and write them as objects
// again (each prune, the library's and the program's, forgets the checkout's links), so that
// the new commit is complete. Checkouts that copy, take a part of a tree or are told not to note
// nothing.
TEST_F(LibRepo, ACheckoutPrunedUnderItIsCommittedInFull) {
    struct Case {
        const char* name;
        std::function<Result<void>(const std::string&)> prune;
    };
    const std::vector<Case> cases = {
        {"library", [](const std::string& r) { return lib::PruneRefsOnly(r); }},
        {"program", [](const std::string& r) { return PruneRefsOnly(r); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = tmp.path() + "/pruned" + std::to_string(n++);
        testrepo::writeFile(tree + "/usr/bin/tool", std::string("only in ") + c.name);
        std::string only = Commit(repo, "only", tree).value();
        ASSERT_TRUE(lib::CheckOutWithOptions(repo, only, "", dir, {"-H"}).has_value());
        ASSERT_TRUE(lib::HasLinkedCheckout(repo, dir));
        ASSERT_TRUE(lib::DeleteRefs(repo, {"only"}).has_value());
        ASSERT_TRUE(c.prune(repo).has_value());
        EXPECT_FALSE(lib::CommitExists(repo, only));
        EXPECT_FALSE(lib::HasLinkedCheckout(repo, dir));
        std::vector<std::string> want = describeTree(dir);
        auto got = lib::Commit(repo, "", dir, {"--subject=again", "--link-checkout-speedup", "--parent=none"});
        ASSERT_TRUE(got.has_value()) << got.error().text();
        auto checked = fsck(repo);
        EXPECT_TRUE(checked.has_value()) << checked.error().text();
        std::string again = dir + "-again";
        ASSERT_TRUE(lib::CheckOutWithOptions(repo, *got, "", again, {"-C"}).has_value());
        std::vector<std::string> back = describeTree(again);
        for (auto& l : want)
            if (l.ends_with(" linked")) l.resize(l.size() - 7);
        EXPECT_EQ(back, want);
    }
    ASSERT_TRUE(lib::CheckOutWithOptions(repo, "base", "", tmp.path() + "/copied", {"-C"}).has_value());
    EXPECT_FALSE(lib::HasLinkedCheckout(repo, tmp.path() + "/copied"));
    ASSERT_TRUE(lib::CheckOutWithOptions(repo, "base", "/etc", tmp.path() + "/part", {"-H"}).has_value());
    EXPECT_FALSE(lib::HasLinkedCheckout(repo, tmp.path() + "/part"));
    ASSERT_TRUE(lib::CheckOutWithOptions(repo, "base", "", tmp.path() + "/unnoted", {"-H"}, lib::NoteLinks::No).has_value());
    EXPECT_FALSE(lib::HasLinkedCheckout(repo, tmp.path() + "/unnoted"));
}

// The lines of describeTree of a tree as a copy of it shows them: no entry shares its inode.
std::vector<std::string> unlinked(std::vector<std::string> lines) {
    for (auto& l : lines)
        if (l.ends_with(" linked")) l.resize(l.size() - 7);
    return lines;
}

// The links a hard-link checkout noted may name objects that are gone when the tree is
// committed: another process pruned them, or this process under another spelling of the
// repository's path; and the checkout's files may since have been replaced by new ones that got
// the freed inode numbers (where the file system reuses them, as ext4 does). The commit takes
// only the links that still are their objects and reads every other file, so that its tree is
// whole and holds the files' bytes.
TEST_F(LibRepo, ACommitTakesNoLinkToAnObjectPrunedSince) {
    enum class Prune { Program, OwnWithTrailingSlash };
    struct Case {
        const char* name;
        Prune prune;
        bool replace;  // every file of the checkout replaced by a new one after the prune
    };
    const Case cases[] = {
        {"another process prunes", Prune::Program, false},
        {"another process prunes, the files are replaced", Prune::Program, true},
        {"this process prunes under another spelling, the files are replaced", Prune::OwnWithTrailingSlash, true},
    };
    constexpr int kFiles = 30;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string r = tmp.path() + "/r" + std::to_string(n), src = r + "-src", dir = r + "-linked";
        ++n;
        ASSERT_TRUE(Init("bare", r).has_value());
        for (int i = 0; i < kFiles; ++i)
            testrepo::writeFile(src + "/d/f" + std::to_string(i),
                                std::string("old ") + c.name + " " + std::to_string(i));
        std::string only = Commit(r, "only", src).value();
        ASSERT_TRUE(lib::CheckOutWithOptions(r, only, "", dir, {"-H"}).has_value());
        testrepo::writeFile(dir + "/d/added", "added after the checkout");
        if (c.prune == Prune::Program) {
            ASSERT_TRUE(runOstree({"refs", "--repo=" + r, "--delete", "only"}).has_value());
            ASSERT_TRUE(runOstree({"prune", "--repo=" + r, "--refs-only"}).has_value());
        } else {
            ASSERT_TRUE(lib::DeleteRefs(r, {"only"}).has_value());
            ASSERT_TRUE(lib::PruneRefsOnly(r + "/").has_value());
            EXPECT_FALSE(lib::HasLinkedCheckout(r, dir));
        }
        ASSERT_FALSE(lib::CommitExists(r, only));
        if (c.replace) {
            for (int i = 0; i < kFiles; ++i) {
                const std::string f = dir + "/d/f" + std::to_string(i);
                ASSERT_TRUE(fs::remove(f));
                testrepo::writeFile(f, "new " + std::to_string(i));
            }
        }
        const std::vector<std::string> want = unlinked(describeTree(dir));
        auto got = lib::Commit(r, "", dir, {"--subject=after", "--link-checkout-speedup", "--parent=none"});
        ASSERT_TRUE(got.has_value()) << got.error().text();
        auto checked = fsck(r);
        EXPECT_TRUE(checked.has_value()) << checked.error().text();
        const std::string back = r + "-back";
        auto out = lib::CheckOutWithOptions(r, *got, "", back, {"-C"});
        EXPECT_TRUE(out.has_value()) << out.error().text();
        if (out) {
            EXPECT_EQ(describeTree(back), want);
        }
    }
}

// A noted link that still is its object is taken as that object without reading the file (the
// speed a deploy's commit relies on): a file written in place after the checkout, its object
// with it, keeps the checksum it was checked out with. The repository holds enough other
// objects that a stat of every object would cost more than reading the checkout's few files.
TEST_F(LibRepo, ANotedLinkStillInPlaceIsTakenUnread) {
    const std::string padding = tmp.path() + "/padding";
    for (int i = 0; i < 100; ++i)
        testrepo::writeFile(padding + "/f" + std::to_string(i), "padding " + std::to_string(i));
    ASSERT_TRUE(Commit(repo, "padding", padding).has_value());
    auto checksumOf = [&](const std::string& rev, const std::string& path) {
        auto ls = testrepo::mustRun({"ostree", "ls", "--repo=" + repo, "-C", rev, path});
        std::vector<std::string> fields;
        std::istringstream in(ls.out);
        for (std::string f; in >> f;) fields.push_back(f);
        return fields.size() > 4 ? fields[4] : std::string();
    };
    const std::string dir = tmp.path() + "/in-place";
    ASSERT_TRUE(lib::CheckOutWithOptions(repo, "base", "", dir, {"-H"}).has_value());
    {
        std::ofstream f(dir + "/etc/conf", std::ios::in | std::ios::out);
        f << "b=2\n";
    }
    struct stat st;
    ASSERT_EQ(::stat((dir + "/etc/conf").c_str(), &st), 0);
    ASSERT_GT(st.st_nlink, 1u);
    auto got = lib::Commit(repo, "", dir, {"--subject=unread", "--link-checkout-speedup", "--parent=none"});
    ASSERT_TRUE(got.has_value()) << got.error().text();
    const std::string was = checksumOf("base", "/etc/conf");
    ASSERT_EQ(was.size(), 64u);
    EXPECT_EQ(checksumOf(*got, "/etc/conf"), was);
}

// A commit killed at each move of its staged objects, as a kill or a power cut lands: the
// repository may hold the new commit without the objects it names. Finishing makes it sound
// again with every ref as it was, whether the staging directory is of this boot (its objects
// are moved in) or of an earlier one (they go, with what no ref reaches).
TEST_F(LibRepo, InterruptedTransactionIsFinishedOrDropped) {
    std::string next = tmp.path() + "/next";
    for (int i = 0; i < 5; ++i) testrepo::writeFile(next + "/d" + std::to_string(i) + "/f", "new " + std::to_string(i));
    auto none = lib::FinishInterruptedTransaction(repo);
    ASSERT_TRUE(none.has_value()) << none.error().text();
    EXPECT_FALSE(*none);

    // A commit whose object is moved after every object it names leaves no kill that breaks the
    // repository: the commit's time is chosen so that objects follow it, and every kill between
    // the commit's move and the last object's must leave a repository that fails its check.
    std::vector<std::string> commitArgs;
    int commitMove = 0, lastObjectMove = 0;
    for (long t = 1700000000;; ++t) {
        ASSERT_LT(t, 1700000100) << "no commit time moves the commit before the objects it names";
        std::string probe = tmp.path() + "/probe";
        fs::remove_all(probe);
        fs::copy(repo, probe, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        commitArgs = {"--branch=killed", "--subject=next", "--parent=none", "--timestamp=@" + std::to_string(t),
                      "--tree=dir=" + next};
        auto moves = commitMoves(probe, tmp.path() + "/moves", commitArgs);
        commitMove = lastObjectMove = 0;
        for (int i = 0; i < static_cast<int>(moves.size()); ++i) {
            if (!isObjectPath(moves[i])) continue;
            lastObjectMove = i + 1;
            if (moves[i].ends_with(".commit")) commitMove = i + 1;
        }
        ASSERT_GT(commitMove, 0) << "the commit was never moved";
        if (commitMove < lastObjectMove) break;
    }

    for (bool earlierBoot : {false, true}) {
        int corrupt = 0, n = 1;
        for (;; ++n) {
            SCOPED_TRACE(std::string(earlierBoot ? "earlier boot" : "this boot") + ", killed at move " + std::to_string(n));
            ASSERT_LT(n, 60) << "the commit never ran to its end";
            std::string r = tmp.path() + "/r" + std::to_string(earlierBoot) + "-" + std::to_string(n);
            fs::copy(repo, r, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            std::vector<std::string> args = {"-f", "-o", "/dev/null", "-e", "trace=renameat,renameat2", "-e",
                                             "inject=renameat,renameat2:signal=SIGKILL:when=" + std::to_string(n),
                                             "/usr/bin/ostree", "commit", "--repo=" + r};
            args.insert(args.end(), commitArgs.begin(), commitArgs.end());
            auto run = executil::run(executil::Cmd{.path = "/usr/bin/strace", .args = args});
            if (run) break;  // no move left to kill at
            auto left = stagingDirs(r);
            if (left.empty()) {
                // Killed after the last move: nothing is left to finish.
                auto done = lib::FinishInterruptedTransaction(r);
                ASSERT_TRUE(done.has_value()) << done.error().text();
                EXPECT_FALSE(*done);
                EXPECT_TRUE(fsck(r).has_value());
                fs::remove_all(r);
                continue;
            }
            if (earlierBoot) {
                // A reboot in between: the staging directory and its lock name another boot.
                for (const auto& name : left) {
                    std::string renamed = "staging-00000000-0000-0000-0000-000000000000" + name.substr(name.find('-', 8 + 36));
                    fs::rename(r + "/tmp/" + name, r + "/tmp/" + renamed);
                }
            }
            std::string copy = r + "-copy";
            fs::copy(r, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            // Killed at move N, the moves before it are done.
            const bool broken = !fsck(copy).has_value();
            EXPECT_EQ(broken, n > commitMove && n <= lastObjectMove);
            corrupt += broken;

            auto done = lib::FinishInterruptedTransaction(r);
            ASSERT_TRUE(done.has_value()) << done.error().text();
            EXPECT_TRUE(*done);
            auto sound = fsck(r);
            EXPECT_TRUE(sound.has_value()) << sound.error().text();
            EXPECT_TRUE(stagingDirs(r).empty());
            EXPECT_EQ(lib::GetCommitFromRef(r, "base").value(), commit);
            // A kill after the last object's move may leave the ref written: it names a whole commit.
            if (lib::RefExists(r, "killed")) {
                EXPECT_TRUE(lib::CheckOutWithOptions(r, "killed", "", r + "-killed", {"-H"}).has_value());
            }
            std::string out = r + "-checkout";
            EXPECT_TRUE(lib::CheckOutWithOptions(r, "base", "", out, {"-H"}).has_value());
            // What this boot staged is whole again: the next commit of the same tree reuses it.
            auto again = lib::Commit(r, "killed", next, {"--subject=next", "--parent=none"});
            ASSERT_TRUE(again.has_value()) << again.error().text();
            EXPECT_TRUE(fsck(r).has_value());
            auto second = lib::FinishInterruptedTransaction(r);
            ASSERT_TRUE(second.has_value());
            EXPECT_FALSE(*second);
            fs::remove_all(r);
            fs::remove_all(copy);
        }
        // The kills did leave repositories that fail their check.
        EXPECT_GT(corrupt, 0) << (earlierBoot ? "earlier boot" : "this boot");
        EXPECT_GT(n, 5);
    }
}

}  // namespace
}  // namespace vt::ostree
