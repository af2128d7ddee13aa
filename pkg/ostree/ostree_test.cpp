#include "pkg/ostree/ostree.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/fd.h"
#include "pkg/executil/executil.h"
#include "pkg/mount/nstest/nstest.h"
#include "pkg/ostree/glib.h"
#include "pkg/ostree/pull/testrepo.h"

namespace vt::ostree {
namespace {

namespace fs = std::filesystem;
using testrepo::mustRun;
using testrepo::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// A macro, not a function, because GTEST_SKIP returns from the function it is expanded in. In a
// helper it would leave only the helper and the test would go on.
#define SKIP_UNLESS_ROOT() \
    if (geteuid() != 0) GTEST_SKIP() << "needs root"

// The keys are paths relative to `dir`, and missing parent directories are created. Files that the
// map does not name stay as they are, so a second call with one entry gives a tree that differs in
// that entry alone.
void writeTree(const std::string& dir, const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) {
        fs::create_directories(fs::path(dir + "/" + name).parent_path());
        testrepo::writeFile(dir + "/" + name, content);
    }
}

// What fd 1 of a forked child received while `body` ran.
std::string stdoutOf(const std::function<void()>& body) {
    TempDir tmp;
    std::string out = tmp.path() + "/stdout";
    // Text still buffered in stdio would be copied by fork and flushed a second time by the child,
    // into the captured file. Flushing all streams first keeps the capture to what `body` causes.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The swap happens at descriptor level, so programs that `body` starts inherit the file as
        // their standard output too, not only this process's own printing.
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        // Runs in the child: changes to captured variables are lost to the parent, while changes
        // on disk stay. A failed EXPECT is likewise recorded only in the child's copy of the test,
        // so it travels back as exit status 1. HasFailure also counts a failure from before the
        // fork.
        body();
        // _exit does not flush stdio, so this has to be done by hand. It also skips exit handlers
        // and destructors, which keeps the child from running those of objects it shares by copy
        // with the parent, such as `tmp`.
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    EXPECT_EQ(nstest::waitStatus(pid), 0);
    return testrepo::readFile(out);
}

// Each test gets its own repository and tree, so refs and commits made by one are not seen by
// another. When SetUp skips or fails an assertion, gtest does not run the test body, and the
// bodies can rely on both paths being filled in.
class RealRepo : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNLESS_ROOT();
        repo = tmp.path() + "/repo";
        tree = tmp.path() + "/tree";
        // A bare repository keeps file objects in a form that can be hard-linked into a checkout,
        // which the `-H` checkout below depends on.
        ASSERT_TRUE(Init("bare", repo).has_value());
        writeTree(tree, {{"usr/bin/tool", "tool"}, {"etc/conf", "a=1\n"}});
    }

    TempDir tmp;
    std::string repo;
    std::string tree;
};

TEST_F(RealRepo, CommitResolveCheckOutAndRead) {
    EXPECT_TRUE(RepoInitialized(repo));
    auto id = Commit(repo, "deployment/0/booted", tree, {"--add-metadata-string=orvane.format=1", "--parent=none"});
    ASSERT_TRUE(id.has_value()) << id.error().text();
    EXPECT_EQ(id->size(), 64u);

    // The same question through two routes: GetCommitFromRef runs the program, GetCommit reads the
    // ref file itself. Both must name the checksum that Commit found in the program's output.
    EXPECT_EQ(GetCommitFromRef(repo, "deployment/0/booted").value(), *id);
    EXPECT_EQ(GetCommit(repo, "deployment/0/booted").value(), *id);
    EXPECT_EQ(GetCommit(repo, *id).value(), *id);
    EXPECT_TRUE(CommitExisted(repo, *id));
    EXPECT_TRUE(CommitExists(repo, *id));
    EXPECT_TRUE(RefExists(repo, "deployment/0/booted"));
    EXPECT_FALSE(RefExists(repo, "deployment/9"));
    EXPECT_FALSE(CommitExists(repo, "deployment/9"));
    EXPECT_EQ(IsPartialCommit(repo, *id).value(), false);
    EXPECT_EQ(GetMetadataKey(repo, *id, "orvane.format").value(), "1");
    // The trailing newline is part of the file, so Cat must hand it back, unlike the calls that
    // trim the program's answer to a single value.
    EXPECT_EQ(Cat(repo, *id, {"/etc/conf"}).value(), "a=1\n");

    std::string dest = tmp.path() + "/co";
    // With a subpath, that directory becomes the root of the checkout: /usr/bin/tool in the commit
    // lands at bin/tool under `dest`, without the usr level.
    auto co = CheckOutWithOptions(repo, *id, "/usr", dest, {"-H"});
    ASSERT_TRUE(co.has_value()) << co.error().text();
    EXPECT_EQ(testrepo::readFile(dest + "/bin/tool"), "tool");
    // The `-H` option links files to the repository's objects instead of copying them, so the file
    // has at least two names. This needs `dest` on the same filesystem as the repository, hence
    // both under `tmp`.
    EXPECT_GT(fs::hard_link_count(dest + "/bin/tool"), 1u);

    auto entries = Ls(repo, *id, "/usr/bin");
    ASSERT_TRUE(entries.has_value()) << entries.error().text();
    // Listing a directory gives the directory itself first and then its content, so one file in
    // /usr/bin makes two entries. The size 4 checked below is the length of "tool".
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_TRUE((*entries)[0].IsDir());
    EXPECT_EQ((*entries)[0].Path, "/usr/bin");
    EXPECT_FALSE((*entries)[1].IsDir());
    EXPECT_EQ((*entries)[1].Path, "/usr/bin/tool");
    EXPECT_EQ((*entries)[1].Size, 4u);
}

TEST_F(RealRepo, OrphanCommitMovesNoRef) {
    // An empty branch name selects an orphan commit: the commit object is stored, but no ref leads
    // to it. The empty ref map shows that nothing was created under some default name.
    auto id = Commit(repo, "", tree);
    ASSERT_TRUE(id.has_value()) << id.error().text();
    EXPECT_TRUE(CommitExisted(repo, *id));
    EXPECT_EQ(GetRefsWithRevision(repo, "").value(), (std::map<std::string, std::string>{}));
}

TEST_F(RealRepo, RefsAreCreatedListedRenamedAndDeleted) {
    std::string a = Commit(repo, "deployment/0/booted", tree).value();
    // Changes the content so that `b` is sure to differ from `a`. Two commits of the same tree
    // within one second could have equal checksums, and the maps below could then not tell which
    // commit a ref names.
    writeTree(tree, {{"etc/conf", "a=2\n"}});
    std::string b = Commit(repo, "snapshot/x", tree).value();

    ASSERT_TRUE(CreateRef(repo, "deployment/0/booted", "deployment/1/expired").has_value());
    // Plain creation refuses a name that is taken, even when given a valid checksum; the forced
    // form on the next step moves the ref from `a` to `b`. The listing after it proves the move.
    EXPECT_FALSE(CreateRef(repo, b, "deployment/1/expired").has_value()) << "exists already";
    ASSERT_TRUE(CreateRefForce(repo, b, "deployment/1/expired").has_value());

    EXPECT_EQ(GetRefsWithRevision(repo, "deployment").value(),
              (std::map<std::string, std::string>{{"deployment/0/booted", a}, {"deployment/1/expired", b}}));
    EXPECT_EQ(GetRefsWithRevision(repo, "").value(),
              (std::map<std::string, std::string>{
                  {"deployment/0/booted", a}, {"deployment/1/expired", b}, {"snapshot/x", b}}));
    // The program lists in hash order.
    EXPECT_THAT(GetRefsWithPrefix(repo, "deployment", FullNames::Yes).value(),
                UnorderedElementsAre("deployment/0/booted", "deployment/1/expired"));
    // Relative names lose the prefix and the slash after it: "deployment/0/booted" becomes
    // "0/booted". With an empty prefix there is nothing to cut, so the next check sees full names
    // despite FullNames::No.
    EXPECT_THAT(GetRefsWithPrefix(repo, "deployment", FullNames::No).value(),
                UnorderedElementsAre("0/booted", "1/expired"));
    EXPECT_THAT(GetRefsWithPrefix(repo, "", FullNames::No).value(),
                UnorderedElementsAre("deployment/0/booted", "deployment/1/expired", "snapshot/x"));

    ASSERT_TRUE(RenameRef(repo, "snapshot/x", "snapshot/y").has_value());
    EXPECT_FALSE(RefExists(repo, "snapshot/x"));
    EXPECT_EQ(GetCommitFromRef(repo, "snapshot/y").value(), b);

    // With a missing source the creation step fails, and the error says so in its first words. The
    // target must not exist afterwards.
    auto failed = RenameRef(repo, "snapshot/missing", "snapshot/z");
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().text(), StartsWith("failed to create ref: failed to execute ostree refs --create command: "
                                                  "command { /usr/bin/ostree --repo="));
    EXPECT_FALSE(RefExists(repo, "snapshot/z"));

    ASSERT_TRUE(DeleteRefs(repo, {"deployment/0/booted", "deployment/1/expired"}).has_value());
    ASSERT_TRUE(DeleteRef(repo, "snapshot/y").has_value());
    EXPECT_EQ(GetRefsWithRevision(repo, "").value(), (std::map<std::string, std::string>{}));
}

TEST_F(RealRepo, PruneRemovesUnreachedObjectsWithoutPrinting) {
    std::string keep = Commit(repo, "keep", tree).value();
    // Adds a file that only the second commit holds. Once the "drop" ref is deleted, nothing
    // reaches that commit, while "keep" still protects the first one and the objects it uses.
    writeTree(tree, {{"big", std::string(4096, 'x')}});
    std::string drop = Commit(repo, "drop", tree, {"--parent=none"}).value();
    ASSERT_TRUE(DeleteRef(repo, "drop").has_value());

    // Pruning happens in the forked child, but its effect is on disk, so the parent can check the
    // two commits afterwards. The empty capture shows that the program's report is not passed on
    // to standard output.
    std::string printed = stdoutOf([&] { EXPECT_TRUE(PruneRefsOnly(repo).has_value()); });
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(CommitExisted(repo, drop));
    EXPECT_TRUE(CommitExisted(repo, keep));
}

TEST_F(RealRepo, PullLocalShowsProgressAndNamesRemoteRefs) {
    Commit(repo, "pkg/a", tree).value();
    std::string dst = tmp.path() + "/dst";
    ASSERT_TRUE(Init("archive", dst).has_value());
    mustRun({"ostree", "remote", "add", "--repo=" + dst, "--no-gpg-verify", "origin", "file://" + repo});

    // The capture must hold something here, the opposite of pruning, because PullLocal lets the
    // program write to our standard output. The wording of the progress is left unchecked.
    std::string printed = stdoutOf([&] {
        auto r = PullLocal(dst, repo, "origin", {"pkg/a"});
        EXPECT_TRUE(r.has_value()) << r.error().text();
    });
    EXPECT_NE(printed, "");
    // Naming a remote stores the pulled ref as "origin:pkg/a" and not as the local branch "pkg/a".
    // The "origin:" part stays in the name even with FullNames::No, since it is the remote and not
    // a path prefix.
    EXPECT_THAT(GetRefsWithPrefix(dst, "origin:", FullNames::No).value(), ElementsAre("origin:pkg/a"));
    EXPECT_TRUE(UpdateSummary(dst).has_value());
    EXPECT_TRUE(fs::exists(dst + "/summary"));
}

TEST_F(RealRepo, ConfigAndRemotes) {
    ASSERT_TRUE(SetConfig(repo, "core", "min-free-space-percent", "0").has_value());
    EXPECT_EQ(GetConfig(repo, "core", "min-free-space-percent").value(), "0");

    // These URLs are only written to the configuration and listed again; nothing in this test
    // fetches from them.
    mustRun({"ostree", "remote", "add", "--repo=" + repo, "--no-gpg-verify", "origin", "http://127.0.0.1:1/a"});
    mustRun({"ostree", "remote", "add", "--repo=" + repo, "--no-gpg-verify", "other", "http://127.0.0.1:1/b"});
    // The group carries its inner quotes, matching the section that `remote add` wrote. A group
    // spelled differently would make a new section, and the remote listing below would still show
    // the old URL.
    ASSERT_TRUE(SetConfig(repo, "remote \"origin\"", "url", "http://127.0.0.1:2/c").has_value());
    EXPECT_EQ(GetConfig(repo, "remote \"origin\"", "url").value(), "http://127.0.0.1:2/c");
    EXPECT_THAT(GetRemotes(repo).value(), ElementsAre("origin", "other"));
    EXPECT_EQ(GetRemotesWithURL(repo).value(),
              (std::map<std::string, std::string>{{"origin", "http://127.0.0.1:2/c"}, {"other", "http://127.0.0.1:1/b"}}));

    // The blanks and the tab around the name are trimmed before the program sees it; "other" is
    // the remote that goes.
    ASSERT_TRUE(DeleteRemote(repo, "  other \t").has_value());
    EXPECT_THAT(GetRemotes(repo).value(), ElementsAre("origin"));

    auto missing = GetConfig(repo, "core", "no-such-key");
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error().text(), StartsWith("failed to execute ostree config get command: command { "));
    // The readable prefix is a wrapper around the exit error. Callers can still reach the
    // ExitError through it and look at the status, so wrapping must not flatten it to text.
    EXPECT_NE(as<executil::ExitError>(missing.error()), nullptr);

    // An empty input holds no key, so the import fails. This error begins with the command itself,
    // without the "failed to execute" words that the config and ref calls put in front.
    UniqueFd notAKey = openFd("/dev/null", O_RDONLY).value();
    auto noKey = RemoteGpgImport(repo, notAKey.get(), "origin");
    ASSERT_FALSE(noKey.has_value());
    EXPECT_THAT(noKey.error().text(), StartsWith("command { /usr/bin/ostree remote gpg-import --repo "));
}

TEST_F(RealRepo, FailuresCarryTheCommandAndItsStderr) {
    // The missing directory makes the program itself fail, so the message can be checked in full:
    // the operation, the exact command line, the exit status and the start of what it wrote to
    // stderr.
    auto r = Commit(repo, "b", tmp.path() + "/no-such-dir");
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text(), StartsWith("failed to execute ostree commit command: command { /usr/bin/ostree commit --repo=" +
                                             repo + " --tree=dir=" + tmp.path() + "/no-such-dir --branch=b } failed, "
                                             "error: exit status 1, stderr: "));
    auto co = CheckOutWithOptions(repo, "no-such-ref", "", tmp.path() + "/co");
    ASSERT_FALSE(co.has_value());
    EXPECT_THAT(co.error().text(), StartsWith("failed to execute ostree checkout command: command { "));
    auto refs = GetRefsWithRevision(tmp.path() + "/not-a-repo", "");
    ASSERT_FALSE(refs.has_value());
    EXPECT_THAT(refs.error().text(), StartsWith("failed to run command ostree refs: "));
}

TEST_F(RealRepo, FileChecksResolveLocalBranchesOnly) {
    std::string id = Commit(repo, "a/b", tree).value();
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(CommitExisted(repo, upper)) << "object files are named in lower case";
    // One digit short, 63 instead of 64, is no checksum, whatever objects exist.
    EXPECT_FALSE(CommitExisted(repo, id.substr(1)));

    // A ref file that starts with blank lines.
    testrepo::writeFile(repo + "/refs/heads/padded", "\n  \n " + id + " \nrest\n");
    // The first non-blank line counts and is trimmed: the two blank lines are passed over, " id "
    // gives the checksum, and "rest" is ignored.
    EXPECT_EQ(GetCommit(repo, "padded").value(), id);
    testrepo::writeFile(repo + "/refs/heads/blank", "\n \n");
    // With only blank lines there is nothing to quote, so the message ends early. The next case
    // has a line that is no checksum, and the message quotes it.
    EXPECT_EQ(GetCommit(repo, "blank").error().text(), "commit error, no commit found");
    testrepo::writeFile(repo + "/refs/heads/bogus", "abc\n");
    EXPECT_EQ(GetCommit(repo, "bogus").error().text(), "commit error, no commit found, output: abc");

    // Has the form of a checksum but no commit object, so it is tried as a branch name next. That
    // is why the error speaks of a path under refs/heads.
    std::string absent(64, 'a');
    EXPECT_EQ(GetCommit(repo, absent).error().text(), "failed to access ref: " + absent + ", stat " + repo +
                                                          "/refs/heads/" + absent + ": no such file or directory");

    // Remote refs are not local branches.
    fs::create_directories(repo + "/refs/remotes/origin");
    testrepo::writeFile(repo + "/refs/remotes/origin/r", id + "\n");
    EXPECT_FALSE(GetCommit(repo, "origin:r").has_value());

    // A ref name is checked by the library's rule before any file is read: none of these may
    // read the file beside the repository (its first line would show in the error).
    testrepo::writeFile(repo + "/../secret", "topsecret\n");
    // The "sub" directory has to exist for the second name to lead anywhere, because the system
    // resolves each ".." step by step. From refs/heads/sub four steps up reach the directory that
    // holds the repository, and from refs/heads three do, so both names would really arrive at the
    // file written above.
    fs::create_directories(repo + "/refs/heads/sub");
    // The remaining names each break one rule: a leading slash, an empty component, a "."
    // component, a trailing slash and the empty name.
    for (const std::string bad : {"../../../secret", "sub/../../../../secret", "/abs", "a//b", "./x", "a/", ""}) {
        SCOPED_TRACE(bad);
        auto c = GetCommit(repo, bad);
        ASSERT_FALSE(c.has_value());
        EXPECT_THAT(c.error().text(), StartsWith("invalid ref name "));
        EXPECT_EQ(c.error().text().find("topsecret"), std::string::npos);
        auto p = IsPartialCommit(repo, bad);
        ASSERT_FALSE(p.has_value());
        EXPECT_THAT(p.error().text(), StartsWith("failed to resolve ref or commit: invalid ref name "));
    }
    // A ref file that is no regular file fails at once.
    ASSERT_EQ(::mkfifo((repo + "/refs/heads/fifo").c_str(), 0644), 0);
    // Opening a FIFO for reading normally waits for a writer, and none comes here. If the file
    // type were no longer checked in time, this test would hang instead of failing.
    EXPECT_FALSE(GetCommit(repo, "fifo").has_value());

    auto partial = IsPartialCommit(repo, "nothing");
    ASSERT_FALSE(partial.has_value());
    EXPECT_THAT(partial.error().text(), StartsWith("failed to resolve ref or commit: failed to access ref: nothing, "));
    // The marker is named after the checksum and its existence is enough, so an empty file will
    // do. The query then uses the branch name, which must be resolved to the checksum before the
    // marker can be found.
    testrepo::writeFile(repo + "/state/" + id + ".commitpartial", "");
    EXPECT_EQ(IsPartialCommit(repo, "a/b").value(), true);

    // The repository is checked before the revision, so even a well-formed checksum gets this
    // message.
    EXPECT_EQ(GetCommit(tmp.path() + "/missing", id).error().text(), "repo not initialized");
}

TEST(RepoInitialized, AnyOfTheRepositoryEntries) {
    TempDir tmp;
    EXPECT_FALSE(RepoInitialized(tmp.path() + "/missing"));
    EXPECT_FALSE(RepoInitialized(tmp.path()));
    for (const char* entry : {"config", "extensions", "objects", "refs"}) {
        SCOPED_TRACE(entry);
        std::string dir = tmp.path() + "/" + entry + "-repo";
        // Each entry is made as a directory, including "config", which is a file in a real
        // repository. Existence of one entry is all that is asked, not its type and not the other
        // entries.
        fs::create_directories(dir + "/" + entry);
        EXPECT_TRUE(RepoInitialized(dir));
    }
}

// --- exact argument vectors and rare outputs, through a recording stand-in ---

class Recorder {
public:
    explicit Recorder(std::string dir) : dir_(std::move(dir)) { ::setenv("OSTREE_RECORDER_DIR", dir_.c_str(), 1); }

    // Forgets earlier calls; every next call answers with this output and status.
    void answer(const std::string& out, int status = 0, const std::string& err = "") {
        // Removes the recorded calls as well as the old answer, so numbering starts again at 1 and
        // calls() sees only what follows. Per-call files such as "2.exit" go too and must be
        // written after this call.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        testrepo::writeFile(dir_ + "/out", out);
        testrepo::writeFile(dir_ + "/err", err);
        testrepo::writeFile(dir_ + "/exit", std::to_string(status));
    }

    // Gives one vector per run in call order, reading 1.args, 2.args and so on up to the first
    // missing number. Each line is one argument, so blanks and empty arguments survive, but an
    // argument with a newline in it would read back as two.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        for (int n = 1; fs::exists(dir_ + "/" + std::to_string(n) + ".args"); ++n) {
            std::istringstream in(testrepo::readFile(dir_ + "/" + std::to_string(n) + ".args"));
            std::vector<std::string> args;
            for (std::string line; std::getline(in, line);) args.push_back(line);
            out.push_back(args);
        }
        return out;
    }

private:
    std::string dir_;
};

// Runs `body` with the stand-in bound over the ostree program in a private mount namespace.
void withRecorder(const std::function<void(Recorder&)>& body) {
    // The ASSERT lines here and in the lambda only leave the function they stand in, but that is
    // enough: `body` is then not called, so it cannot run against the installed program when the
    // bind mount fails.
    const char* src = std::getenv("VT_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    std::string standin = std::string(src) + "/tests/standins/ostree-recorder";
    TempDir tmp;
    nstest::runInPrivateNamespace([&] {
        ASSERT_TRUE(nstest::bindMount(standin, std::string(kOstreeBin), true));
        Recorder rec(tmp.path() + "/rec");
        body(rec);
    });
}

using Args = std::vector<std::string>;

TEST(ArgumentVectors, EveryOperation) {
    SKIP_UNLESS_ROOT();
    withRecorder([](Recorder& rec) {
        // One answer that suits every reader in the table. Commit needs a line that is a checksum;
        // the tree and remote-URL readers skip a line with a single field and succeed with an
        // empty result.
        const std::string sum(64, 'c');
        // `want` lists the runs expected from one call, without the program's own name. Most calls
        // make one run; RenameRef makes two, creation first and deletion second.
        struct Case {
            const char* name;
            std::function<bool()> call;
            std::vector<Args> want;
        };
        // The vectors are compared exactly, including the place and spelling of the repository
        // option, which differ between operations. Empty values drop their option: no branch gives
        // --orphan, and an empty key, remote or subpath adds nothing. "x y" and the quoted group
        // show that blanks never split an argument.
        std::vector<Case> cases{
            {"Init", [] { return Init("bare", "/r").has_value(); }, {{"init", "--mode=bare", "--repo=/r"}}},
            {"Commit branch", [] { return Commit("/r", "boot/x", "/t", {"--parent=none", "--consume"}).has_value(); },
             {{"commit", "--repo=/r", "--tree=dir=/t", "--branch=boot/x", "--parent=none", "--consume"}}},
            {"Commit orphan", [] { return Commit("/r", "", "/t").has_value(); },
             {{"commit", "--repo=/r", "--tree=dir=/t", "--orphan"}}},
            {"CommitWithGpgSign plain", [] { return CommitWithGpgSign("/r", "b", "/t", "", "", {"-s", "x y"}).has_value(); },
             {{"commit", "--repo=/r", "--tree=dir=/t", "--branch=b", "-s", "x y"}}},
            {"CommitWithGpgSign signed",
             [] { return CommitWithGpgSign("/r", "", "/t", "KEY", "/home/g", {"-o"}).has_value(); },
             {{"commit", "--repo=/r", "--tree=dir=/t", "--orphan", "--gpg-sign=KEY", "--gpg-homedir=/home/g", "-o"}}},
            {"PullLocal remote", [] { return PullLocal("/r", "/s", "origin", {"a", "b"}).has_value(); },
             {{"pull-local", "--repo=/r", "--remote", "origin", "/s", "a", "b"}}},
            {"PullLocal plain", [] { return PullLocal("/r", "/s", "", {"a"}).has_value(); },
             {{"pull-local", "--repo=/r", "/s", "a"}}},
            {"CheckOut subpath", [] { return CheckOutWithOptions("/r", "rev", "/usr", "/d", {"-H", "--union"}).has_value(); },
             {{"checkout", "--repo=/r", "--subpath=/usr", "-H", "--union", "rev", "/d"}}},
            {"CheckOut plain", [] { return CheckOutWithOptions("/r", "rev", "", "/d").has_value(); },
             {{"checkout", "--repo=/r", "rev", "/d"}}},
            {"Cat", [] { return Cat("/r", "rev", {"/a", "/b"}).has_value(); }, {{"--repo=/r", "cat", "rev", "/a", "/b"}}},
            {"CommitExists", [] { return CommitExists("/r", "rev"); }, {{"--repo=/r", "show", "rev"}}},
            {"GetCommitFromRef", [] { return GetCommitFromRef("/r", "ref").has_value(); },
             {{"rev-parse", "--repo=/r", "ref"}}},
            {"CreateRef", [] { return CreateRef("/r", "old", "new").has_value(); },
             {{"--repo=/r", "refs", "--create=new", "old"}}},
            {"CreateRefForce", [] { return CreateRefForce("/r", "old", "new").has_value(); },
             {{"--repo=/r", "refs", "--force", "--create=new", "old"}}},
            {"RefExists", [] { return RefExists("/r", "ref"); }, {{"--repo=/r", "rev-parse", "ref"}}},
            {"DeleteRefs", [] { return DeleteRefs("/r", {"a", "b"}).has_value(); },
             {{"refs", "--repo", "/r", "--delete", "a", "b"}}},
            {"DeleteRef", [] { return DeleteRef("/r", "a").has_value(); }, {{"refs", "--repo", "/r", "--delete", "a"}}},
            {"RenameRef", [] { return RenameRef("/r", "old", "new").has_value(); },
             {{"--repo=/r", "refs", "--create=new", "old"}, {"refs", "--repo", "/r", "--delete", "old"}}},
            {"PruneRefsOnly", [] { return PruneRefsOnly("/r").has_value(); }, {{"--repo=/r", "prune", "--refs-only"}}},
            {"GetRefsWithPrefix bare", [] { return GetRefsWithPrefix("/r", "", FullNames::No).has_value(); },
             {{"refs", "--repo", "/r"}}},
            {"GetRefsWithPrefix list", [] { return GetRefsWithPrefix("/r", "boot", FullNames::Yes).has_value(); },
             {{"refs", "--repo", "/r", "--list", "boot"}}},
            {"GetRefsWithPrefix relative", [] { return GetRefsWithPrefix("/r", "origin:", FullNames::No).has_value(); },
             {{"refs", "--repo", "/r", "origin:"}}},
            {"UpdateSummary", [] { return UpdateSummary("/r").has_value(); }, {{"summary", "--repo", "/r", "--update"}}},
            {"SetConfig", [] { return SetConfig("/r", "remote \"a b\"", "url", "http://x").has_value(); },
             {{"--repo=/r", "config", "set", "--group=remote \"a b\"", "url", "http://x"}}},
            {"GetConfig", [] { return GetConfig("/r", "core", "mode").has_value(); },
             {{"--repo=/r", "config", "get", "--group=core", "mode"}}},
            {"GetRemotes", [] { return GetRemotes("/r").has_value(); }, {{"remote", "list", "--repo", "/r"}}},
            {"GetRemotesWithURL", [] { return GetRemotesWithURL("/r").has_value(); },
             {{"--repo=/r", "remote", "list", "--show-urls"}}},
            {"DeleteRemote", [] { return DeleteRemote("/r", " x ").has_value(); },
             {{"--repo=/r", "remote", "delete", "x"}}},
            {"RemoteGpgImport", [] { return RemoteGpgImport("/r", 0, "origin").has_value(); },
             {{"remote", "gpg-import", "--repo", "/r", "--stdin", "origin"}}},
            {"GetMetadataKey", [] { return GetMetadataKey("/r", "rev", "orvane.format").has_value(); },
             {{"--repo=/r", "show", "--print-metadata-key=orvane.format", "rev"}}},
            {"LsRaw", [] { return LsRaw("/r", "rev", "/usr").has_value(); }, {{"--repo=/r", "ls", "rev", "/usr"}}},
            {"Ls", [] { return Ls("/r", "rev", "/usr").has_value(); }, {{"--repo=/r", "ls", "rev", "/usr"}}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Clears the previous case's record, so the comparison covers this case's runs only.
            rec.answer(sum + "\n");
            EXPECT_TRUE(c.call());
            EXPECT_EQ(rec.calls(), c.want);
        }
    });
}

TEST(ExitStatus, FailuresByRunMode) {
    SKIP_UNLESS_ROOT();
    withRecorder([](Recorder& rec) {
        rec.answer("", 1, "error: boom\n");
        // For the yes-or-no queries a failing program simply means false; the stderr text is
        // dropped.
        EXPECT_FALSE(CommitExists("/r", "x"));
        EXPECT_FALSE(RefExists("/r", "x"));

        auto init = Init("bare", "/r");
        ASSERT_FALSE(init.has_value());
        EXPECT_EQ(init.error().text(),
                  "command { /usr/bin/ostree init --mode=bare --repo=/r } failed, error: exit status 1, stderr: error: boom\n");

        auto prune = PruneRefsOnly("/r");
        EXPECT_EQ(prune.error().text(),
                  "failed to execute ostree prune --refs-only command: command { /usr/bin/ostree --repo=/r prune "
                  "--refs-only } failed, error: exit status 1, stderr: error: boom\n");
        ASSERT_NE(as<executil::ExitError>(prune.error()), nullptr);
        EXPECT_EQ(as<executil::ExitError>(prune.error())->state.exitCode, 1);

        auto rename = RenameRef("/r", "a", "b");
        EXPECT_THAT(rename.error().text(), StartsWith("failed to create ref: failed to execute ostree refs --create command: "));
        // Five calls so far made one run each: the two queries, Init, PruneRefsOnly and RenameRef.
        // A sixth record would mean that RenameRef went on to delete the old ref although the new
        // one was not created.
        EXPECT_EQ(rec.calls().size(), 5u) << "no deletion after a failed creation";

        rec.answer("", 0);
        testrepo::writeFile(fs::path(std::getenv("OSTREE_RECORDER_DIR")).string() + "/2.exit", "4");
        auto del = RenameRef("/r", "a", "b");
        EXPECT_EQ(del.error().text(), "failed to execute ostree refs --delete command: command { /usr/bin/ostree refs "
                                      "--repo /r --delete a } failed, error: exit status 4, no stderr");

        // The terminal run's error is the bare ending of the process.
        rec.answer("", 3, "secret prompt\n");
        // With the terminal passed through, stderr is not collected, so the prompt text must not
        // turn up in the message. The error underneath is a ProcessState here, not the ExitError
        // of the captured runs.
        auto signed_ = CommitWithGpgSign("/r", "b", "/t", "KEY", "", {});
        EXPECT_EQ(signed_.error().text(), "failed to execute ostree commit command: exit status 3");
        EXPECT_EQ(as<executil::ProcessState>(signed_.error())->exitCode, 3);

        // A blank remote name runs nothing.
        rec.answer("");
        // The refusal quotes the name as it was given, blanks included, and not the trimmed form.
        EXPECT_EQ(DeleteRemote("/r", " \t ").error().text(), "invalid remote name:  \t ");
        EXPECT_EQ(DeleteRemote("/r", "").error().text(), "invalid remote name: ");
        EXPECT_TRUE(rec.calls().empty());
    });
}

TEST(OutputParsing, CommitChecksum) {
    SKIP_UNLESS_ROOT();
    withRecorder([](Recorder& rec) {
        const std::string good = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF";
        // As long as a checksum, but the last character is "g", so only the check of each digit
        // can reject it.
        const std::string nonHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg";
        struct Case {
            std::string out;
            std::string want;  // empty: no checksum
        };
        // In the second case the blank line and the non-hexadecimal line are passed over, and the
        // good line is found after trimming its tab and blanks. In the third, the only candidate
        // has 63 digits, so the call fails although the program exited with 0.
        for (const Case& c : std::vector<Case>{
                 {good + "\n", good},
                 {"\n  " + nonHex + "\n\t" + good + "  \nlater\n", good},
                 {"Content Written: 3\n" + good.substr(1) + "\n", ""},
                 {"", ""},
             }) {
            SCOPED_TRACE(c.out);
            rec.answer(c.out);
            auto id = Commit("/r", "b", "/t");
            if (c.want.empty()) {
                ASSERT_FALSE(id.has_value());
                EXPECT_EQ(id.error().text(), "commit error, no commit found, output: " + c.out);
            } else {
                EXPECT_EQ(id.value(), c.want);
            }
        }
    });
}

TEST(OutputParsing, Listings) {
    SKIP_UNLESS_ROOT();
    withRecorder([](Recorder& rec) {
        // Ref lines keep their surrounding blanks and only blank lines are dropped, whereas the
        // remote names in the next step are trimmed.
        rec.answer("  a/b  \n\n   \nc\n");
        EXPECT_THAT(GetRefsWithPrefix("/r", "", FullNames::No).value(), ElementsAre("  a/b  ", "c"));

        rec.answer("\n origin \n\nother\n");
        EXPECT_THAT(GetRemotes("/r").value(), ElementsAre("origin", "other"));

        // The first two fields are the name and the URL, and "extra" is ignored. "lonely" has no
        // URL and is left out. The name "a" appears twice, and the later line wins.
        rec.answer("\n  a http://one extra\nlonely\nb http://two\na http://three\n\n");
        EXPECT_EQ(GetRemotesWithURL("/r").value(),
                  (std::map<std::string, std::string>{{"a", "http://three"}, {"b", "http://two"}}));

        rec.answer(" rev-parse-output \n");
        EXPECT_EQ(GetCommitFromRef("/r", "x").value(), "rev-parse-output");
        rec.answer("\t0\n");
        EXPECT_EQ(GetConfig("/r", "core", "x").value(), "0");

        struct Meta {
            std::string out, want;
        };
        // Surrounding blanks go first, then the quotes at the ends. The doubled quote inside
        // "it''s" stays as printed, nothing is unescaped, and a value without quotes passes
        // through.
        for (const Meta& m : std::vector<Meta>{{"'abc'\n", "abc"}, {"''\n", ""}, {"  'it''s'  ", "it''s"}, {"plain", "plain"}}) {
            SCOPED_TRACE(m.out);
            rec.answer(m.out);
            EXPECT_EQ(GetMetadataKey("/r", "rev", "k").value(), m.want);
        }

        // File content comes back byte for byte, with the control character and the final newline.
        rec.answer("abc\x01\n");
        EXPECT_EQ(Cat("/r", "rev", {"/f"}).value(), "abc\x01\n");
    });
}

TEST(OutputParsing, TreeListing) {
    SKIP_UNLESS_ROOT();
    withRecorder([](Recorder& rec) {
        // Runs of blanks count as one separator. The second line has only four fields and is
        // skipped, so four lines give three entries. The path is the fifth field alone, which cuts
        // the link target " -> lib" away. The last size is the largest 64-bit unsigned value.
        rec.answer("d00755 0 0      0 /usr\n"
                   "-00644 0 0 4\n"
                   "l00777 1000 -5 7 /usr/lib64 -> lib\n"
                   "-00644 0 0 18446744073709551615 /usr/big\n");
        auto entries = Ls("/r", "rev", "/usr");
        ASSERT_TRUE(entries.has_value()) << entries.error().text();
        ASSERT_EQ(entries->size(), 3u);
        EXPECT_TRUE((*entries)[0].IsDir());
        EXPECT_EQ((*entries)[1].TypeMode, "l00777");
        EXPECT_EQ((*entries)[1].UID, 1000);
        EXPECT_EQ((*entries)[1].GID, -5);
        EXPECT_EQ((*entries)[1].Size, 7u);
        EXPECT_EQ((*entries)[1].Path, "/usr/lib64");
        EXPECT_EQ((*entries)[2].Size, 18446744073709551615u);
        // An entry without a type is no directory; IsDir must test for the empty string before it
        // looks at the first character.
        EXPECT_FALSE(LsEntry{}.IsDir());

        struct Bad {
            std::string line, err;
        };
        // The IDs are signed 64-bit, so 9223372036854775808 is one too many; sizes are unsigned,
        // so "-1" is a syntax error and 18446744073709551616 is out of range.
        for (const Bad& b : std::vector<Bad>{
                 {"d00755 root 0 0 /usr", "strconv.Atoi: parsing \"root\": invalid syntax"},
                 {"d00755 0 9223372036854775808 0 /usr", "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
                 {"-00644 0 0 -1 /f", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
                 {"-00644 0 0 18446744073709551616 /f", "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
             }) {
            SCOPED_TRACE(b.line);
            // A good line comes first on purpose: one bad number fails the whole listing, and the
            // entries read before it are not returned.
            rec.answer("d00755 0 0 0 /ok\n" + b.line + "\n");
            auto r = Ls("/r", "rev", "/");
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text(), b.err);
        }

        rec.answer("", 1, "error: No such file\n");
        EXPECT_THAT(Ls("/r", "rev", "/x").error().text(),
                    StartsWith("failed to execute ostree ls command: command { /usr/bin/ostree --repo=/r ls rev /x } failed"));
    });
}

TEST(Glib, AGErrorKeepsItsDomainAndCode) {
    GError* err = nullptr;
    glib::GObjectPtr<GFile> file(g_file_new_for_path("/nonexistent/vt-glib-test"));
    // The file does not exist, so GLib returns no stream and sets `err`, which gives the test a
    // genuine GError to convert.
    glib::GObjectPtr<GFileInputStream> in(g_file_read(file.get(), nullptr, &err));
    ASSERT_FALSE(in);
    Error e = Error::wrap("failed to read", glib::takeGError(err));
    auto* g = as<glib::GlibError>(e);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->domain, G_IO_ERROR);
    EXPECT_EQ(g->code, G_IO_ERROR_NOT_FOUND);
    EXPECT_TRUE(glib::isGError(e, G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
    // Domain and code must both match; the right domain with another code is not enough. Both
    // calls are given the wrapped error, so the search goes through the wrapper, while text()
    // shows only the outer words and GLib's message needs unwrap().
    EXPECT_FALSE(glib::isGError(e, G_IO_ERROR, G_IO_ERROR_EXISTS));
    EXPECT_EQ(e.text(), "failed to read");
    EXPECT_THAT(e.unwrap().text(), ::testing::HasSubstr("/nonexistent/vt-glib-test"));

    // A call that fails without an error still gives one.
    Error none = glib::takeGError(nullptr);
    EXPECT_EQ(none.text(), "unknown error");
    // Without a GError there is no domain or code to keep, so the result is a plain error and not
    // a GlibError with made-up values.
    EXPECT_EQ(as<glib::GlibError>(none), nullptr);
}

TEST(Glib, OwnersReleaseWhatTheyHold) {
    // A floating variant is sunk, so the owner holds the only reference.
    glib::VariantPtr v = glib::sink(g_variant_new_string("x"));
    ASSERT_TRUE(v);
    EXPECT_FALSE(g_variant_is_floating(v.get()));
    // Null must pass through as an empty owner, so the result of a call that may give no variant
    // can be sunk directly.
    glib::VariantPtr none = glib::sink(nullptr);
    EXPECT_FALSE(none);

    glib::BytesPtr b(g_bytes_new("abc", 3));
    EXPECT_EQ(g_bytes_get_size(b.get()), 3u);
    // The array and the table below are created with free functions, so releasing the container
    // also frees the strings added to it. The test frees nothing by hand.
    glib::PtrArrayPtr a(g_ptr_array_new_with_free_func(g_free));
    g_ptr_array_add(a.get(), g_strdup("x"));
    glib::HashTablePtr t(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(t.get(), g_strdup("k"), g_strdup("v"));
    glib::CharPtr c(g_strdup("text"));
    EXPECT_STREQ(c.get(), "text");
    glib::GErrorPtr e(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "failed"));
    EXPECT_EQ(e->code, G_IO_ERROR_FAILED);
    // The sanitizer build reports anything these owners leak.
}

}  // namespace
}  // namespace vt::ostree
