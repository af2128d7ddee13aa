/*
 * Tests the conversion commands end to end: a helper program next to the test binary runs them,
 * and the real ostree, dpkg-deb and fakeroot build the input and inspect the result. Packages are
 * built with an owner, mode, link and long name that a careless conversion would lose, and the
 * tests look for these in the commits. The two fixtures prepare a source repository for merges and
 * a set of small commits for removals. The argument parser is called directly. Tests that need
 * root, FUSE or a reachable build directory skip themselves.
 */
#include "internal/subcmd/deb2ostree/deb2ostree.h"

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pkg/debtree/debtreefs.h"
#include "pkg/debtree/testutil.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::deb2ostree {
namespace {

using namespace vt::debtree::testing;

const std::string kOstree = "/usr/bin/ostree";

struct CliResult {
    bool ok;
    std::string out;  // standard output and standard error together
};

// Runs the helper program that carries the command tree. A missing status stands for an
// unsuccessful end, so `ok` means that the command succeeded.
CliResult cli(const std::vector<std::string>& args) {
    auto r = runCombined(nstest::selfDir() + "/deb2ostree-testcli", args);
    return {r.status.has_value(), r.output};
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Cuts newlines and spaces from the end only, so that a command's output can be compared as a
// value.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Splits into lines and drops empty ones: "a\n\nb" gives "a" and "b". The last line counts even
// without a newline.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // Treating the end of the text as a newline moves pos past the size, which ends the loop.
        if (nl == std::string::npos) nl = text.size();
        if (nl > pos) out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

// Sorted, so that tests can compare the whole list without depending on ostree's order. An empty
// repository gives an empty list.
std::vector<std::string> refsOf(const std::string& repo) {
    auto l = lines(run(kOstree, {"refs", "--repo=" + repo}));
    std::sort(l.begin(), l.end());
    return l;
}

// The commit checksum a ref points to; two equal results mean that the branch was not committed
// anew.
std::string revParse(const std::string& repo, const std::string& ref) {
    return trimmed(run(kOstree, {"rev-parse", "--repo=" + repo, ref}));
}

// The line of `ostree ls` for one path of a commit: type and mode, owner, group.
std::string lsLine(const std::string& repo, const std::string& ref, const std::string& path) {
    // The size and path that follow in the output are left out, so a result looks like "-02755 0
    // 42".
    std::string out = run(kOstree, {"ls", "--repo=" + repo, ref, path});
    std::string mode, uid, gid;
    std::istringstream in(out);
    in >> mode >> uid >> gid;
    return mode + " " + uid + " " + gid;
}

// Builds a .deb with dpkg-deb inside a fakeroot session that gives usr/bin/chage to group 42
// with the set-group-ID bit.
std::string buildDeb(const std::string& dir, const std::string& name, const std::string& version,
                     const std::string& arch, const std::string& extraControl = "") {
    // The tree's name holds the package name and architecture but not the version. A second build
    // of the same pair in one directory would find the symlink in place and fail the check below,
    // so each pair is built once per directory.
    std::string tree = dir + "/tree-" + name + "-" + arch;
    writeFile(tree + "/DEBIAN/control", controlText(name, version, arch, extraControl));
    writeFile(tree + "/usr/bin/chage", "#!/bin/sh\n", 0755);
    writeFile(tree + "/usr/share/doc/" + name + "/empty", "");
    // 110 characters exceed the 100-byte name field of a tar header, so the name needs tar's
    // long-name handling on the way through.
    writeFile(tree + "/usr/share/" + name + "/" + std::string(110, 'l'), "long\n");
    EXPECT_EQ(::symlink("../bin", (tree + "/usr/share/bin").c_str()), 0);
    std::string deb = dir + "/" + name + "_" + version + "_" + arch + ".deb";
    // The chown comes before the chmod because changing the owner or group can clear the
    // set-group-ID bit. Both run in one fakeroot session with dpkg-deb, which is how the archive
    // records group 42 without real privileges.
    std::string script = "chown 0:42 '" + tree + "/usr/bin/chage' && chmod 2755 '" + tree +
                         "/usr/bin/chage' && /usr/bin/dpkg-deb -b '" + tree + "' '" + deb + "' >/dev/null";
    run("/usr/bin/fakeroot", {"--", "/bin/sh", "-c", script});
    return deb;
}

// Passes if some line is a timestamp followed by exactly `text`. The stamp "dddd/dd/dd dd:dd:dd "
// is 10 + 1 + 8 + 1 = 20 characters, hence substr(20); the pattern is checked first, so the line
// is long enough for it.
void expectLogLine(const std::string& out, const std::string& text) {
    for (const auto& l : lines(out)) {
        if (RE2::FullMatch(l, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))") && l.substr(20) == text) return;
    }
    ADD_FAILURE() << "no log line " << text << " in:\n" << out;
}

TEST(PkgSpec, Table) {
    struct Case {
        std::string arg, name, arch, version;
    };
    // The last two rows fix which separator wins: the first '=' and the first ':' split, and later
    // ones stay in the version or the architecture.
    for (const Case& c : std::vector<Case>{{"foo=1.0", "foo", "", "1.0"},
                                           {"foo", "foo", "", ""},
                                           {"foo:amd64=1.0", "foo", "amd64", "1.0"},
                                           {"foo:amd64", "foo", "amd64", ""},
                                           {"a=b=c", "a", "", "b=c"},
                                           {"a:b:c=1:2", "a", "b:c", "1:2"}}) {
        SCOPED_TRACE(c.arg);
        PkgSpec s = parsePkgSpec(c.arg);
        EXPECT_EQ(s.name, c.name);
        EXPECT_EQ(s.arch, c.arch);
        EXPECT_EQ(s.version, c.version);
    }
}

// Wrong counts are refused before a handler runs, so the paths given here need not exist. The
// whole output is compared, which also shows that the handler's "cmd:" line was not logged.
TEST(ConversionCommands, ArgumentCounts) {
    auto r = cli({"import", "only-one"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "Error: accepts 2 arg(s), received 1\n");
    r = cli({"merge", "a", "b", "c"});
    EXPECT_EQ(r.out, "Error: accepts 2 arg(s), received 3\n");
    r = cli({"remove", "src", "a", "b", "c"});
    EXPECT_EQ(r.out, "Error: accepts between 1 and 2 arg(s), received 3\n");
    r = cli({"remove", "pkg"});
    EXPECT_EQ(r.out, "Error: accepts 1 arg(s), received 0\n");
}

// Three imports of one package: the first creates the repository and the branch, the second must
// leave the commit alone, and the third replaces it by force.
TEST(PackageImport, CommitsOwnersSkipsAgainAndReplacesWithForce) {
    TempDir tmp;
    std::string pool = tmp / "pool";
    mkdirs(pool);
    std::string deb = buildDeb(pool, "foo", "1:1.0-1", "amd64");
    std::string repo = tmp / "repo";
    // The epoch's colon can't stand in a ref and is written as _x3a.
    const std::string ref = "stable/foo/1_x3a1.0-1/amd64";

    auto r = cli({"import", "--codename", "stable", deb, repo});
    ASSERT_TRUE(r.ok) << r.out;
    expectLogLine(r.out, "cmd: deb2ostree import --codename stable --force false --enable-hook false");
    expectLogLine(r.out, "package info: foo 1:1.0-1 amd64");
    expectLogLine(r.out, "commit " + deb + " to ostree: " + ref);
    expectLogLine(r.out, "Import done");
    EXPECT_TRUE(contains(readFile(repo + "/config"), "mode=archive"));
    EXPECT_EQ(refsOf(repo), std::vector<std::string>{ref});
    // The package's own owner, group and set-group-ID bit, not root:root.
    EXPECT_EQ(lsLine(repo, ref, "/usr/bin/chage"), "-02755 0 42");
    // The other entries belong to root although the package may have been built by an ordinary
    // user; the fakeroot session supplies that as well.
    EXPECT_EQ(lsLine(repo, ref, "/DEBIAN/control"), "-00644 0 0");
    EXPECT_EQ(lsLine(repo, ref, "/usr/share/bin"), "l00777 0 0");
    EXPECT_EQ(lsLine(repo, ref, "/usr/share/foo/" + std::string(110, 'l')), "-00644 0 0");
    // The command succeeds only if the commit carries the key, so this checks that sizes were
    // generated.
    EXPECT_TRUE(runCombined(kOstree, {"show", "--repo=" + repo, "--print-metadata-key=ostree.sizes", ref})
                    .status.has_value());
    // access returns 0 for an existing path, so "not 0" means that the work directory is gone.
    EXPECT_NE(::access((pool + "/deb-unpack").c_str(), F_OK), 0);
    std::string first = revParse(repo, ref);

    r = cli({"import", "--codename", "stable", deb, repo});
    ASSERT_TRUE(r.ok) << r.out;
    expectLogLine(r.out, "Package already existed, skip");
    // A skipped import returns before the last log line; a repeated "Import done" would mean that
    // the package was converted again.
    EXPECT_FALSE(contains(r.out, "Import done"));
    // An unchanged checksum shows that the branch was not committed a second time.
    EXPECT_EQ(revParse(repo, ref), first);

    r = cli({"import", "--codename", "stable", "--force", deb, repo});
    ASSERT_TRUE(r.ok) << r.out;
    expectLogLine(r.out, "cmd: deb2ostree import --codename stable --force true --enable-hook false");
    expectLogLine(r.out, "Remove package: " + ref);
    EXPECT_EQ(refsOf(repo), std::vector<std::string>{ref});
    // "ref^" names the parent commit, so it must fail to resolve.
    EXPECT_FALSE(runCombined(kOstree, {"rev-parse", "--repo=" + repo, ref + "^"}).status.has_value())
        << "a forced import has no parent";
    EXPECT_EQ(lsLine(repo, ref, "/usr/bin/chage"), "-02755 0 42");
}

// Runs the import as user 65534 to show that owners survive without real root rights. The test
// itself needs root to switch users through setpriv.
TEST(PackageImport, KeepsOwnersWhenNotRoot) {
    if (!isRoot()) GTEST_SKIP() << "needs root to run the import as another user";
    std::vector<std::string> asNobody{"--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<std::string> probe = asNobody;
    // A build directory closed to that user would make the import fail for an unrelated reason, so
    // the probe checks that the helper can be executed and skips the test otherwise.
    probe.insert(probe.end(), {"/usr/bin/test", "-x", nstest::selfDir() + "/deb2ostree-testcli"});
    if (!runCombined("/usr/bin/setpriv", probe).status.has_value()) GTEST_SKIP() << "the build is out of reach of nobody";
    TempDir tmp;
    // The other user must be able to create both the repository and the work directory next to the
    // .deb.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
    std::string deb = buildDeb(tmp.path(), "nr", "1.0", "amd64");
    std::string repo = tmp / "repo";
    // Unpacked and committed by an ordinary user: the fakeroot session alone knows the owners.
    std::vector<std::string> args = asNobody;
    args.insert(args.end(), {nstest::selfDir() + "/deb2ostree-testcli", "import", "--codename", "stable", deb, repo});
    auto r = runCombined("/usr/bin/setpriv", args);
    ASSERT_TRUE(r.status.has_value()) << r.output;
    // Group 42 can come from the saved fakeroot state alone, as the files on disk belong to user
    // 65534.
    EXPECT_EQ(lsLine(repo, "stable/nr/1.0/amd64", "/usr/bin/chage"), "-02755 0 42");
    EXPECT_EQ(lsLine(repo, "stable/nr/1.0/amd64", "/usr/share/doc/nr/empty"), "-00644 0 0");
}

// Two failures at different depths: a file whose header can't be read, and one that fails while it
// is unpacked.
TEST(PackageImport, Failures) {
    TempDir tmp;
    std::string pool = tmp / "pool";
    writeFile(pool + "/bogus.deb", "not an archive");
    // The header is read first, so this import ends before the repository is made.
    auto r = cli({"import", "--codename", "stable", pool + "/bogus.deb", tmp / "repo"});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(contains(r.out, "Error: failed to get deb info: dpkg-deb error: command { /usr/bin/dpkg-deb -f ")) << r.out;

    // Readable header fields, a data member cut short: the unpack fails and leaves nothing.
    std::string deb = buildDeb(pool, "cut", "1", "all");
    std::string bytes = readFile(deb);
    // In a .deb the data member comes last, so cutting 200 bytes from the end damages it and
    // leaves the control member readable. The import thus passes the header check and fails in the
    // unpack.
    writeFile(deb, bytes.substr(0, bytes.size() - 200));
    r = cli({"import", "--codename", "stable", deb, tmp / "repo"});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(contains(r.out, "Error: failed to import package: error unpacking deb: error unpacking deb file: "))
        << r.out;
    // The guard in convert has removed the partly unpacked tree with the work directory.
    EXPECT_NE(::access((pool + "/deb-unpack").c_str(), F_OK), 0);
    // The repository does exist here, since it is initialised before the conversion, but it has no
    // branch.
    EXPECT_TRUE(refsOf(tmp / "repo").empty());
}

// A work directory that this run did not make is neither used nor removed: a link in its place
// would lead the unpack into the link's target and the clean-up would delete that.
TEST(PackageImport, ExistingWorkDirectoryIsRefusedAndKept) {
    TempDir tmp;
    std::string pool = tmp / "pool";
    mkdirs(pool);
    std::string deb = buildDeb(pool, "bar", "2.0", "all");
    writeFile(pool + "/deb-unpack/stale/file", "old");
    auto r = cli({"import", "--codename", "stable", deb, tmp / "repo"});
    EXPECT_FALSE(r.ok);
    // mkdir fails with "file exists" for whatever is at the path, and that error goes to the user
    // with the path in it.
    EXPECT_TRUE(contains(r.out, "Error: failed to import package: error creating directory: mkdir " + pool +
                                    "/deb-unpack: file exists"))
        << r.out;
    EXPECT_EQ(readFile(pool + "/deb-unpack/stale/file"), "old");

    // The work directory's place taken by a link to a directory with a tree of the package's
    // name in it: nothing is written into it, nothing is deleted from it.
    std::string victim = tmp / "victim";
    // The directory bears the name that the unpack would use, bar_2.0_all, so following the link
    // would both write into it and delete it.
    writeFile(victim + "/bar_2.0_all/keep", "mine");
    ASSERT_EQ(::system(("rm -rf '" + pool + "/deb-unpack'").c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), (pool + "/deb-unpack").c_str()), 0);
    r = cli({"import", "--codename", "stable", deb, tmp / "repo"});
    EXPECT_FALSE(r.ok);
    // The kept file rules out the clean-up, and the missing usr below rules out the unpack.
    EXPECT_EQ(readFile(victim + "/bar_2.0_all/keep"), "mine");
    EXPECT_NE(::access((victim + "/bar_2.0_all/usr").c_str(), F_OK), 0);
    EXPECT_TRUE(refsOf(tmp / "repo").empty());

    // Without it, the work directory is private while it lives and gone afterwards.
    ASSERT_EQ(::unlink((pool + "/deb-unpack").c_str()), 0);
    r = cli({"import", "--codename", "stable", deb, tmp / "repo"});
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_NE(::access((pool + "/deb-unpack").c_str(), F_OK), 0);
    EXPECT_EQ(refsOf(tmp / "repo"), std::vector<std::string>{"stable/bar/2.0/all"});
}

// A .deb whose path reads as an option reaches dpkg-deb as a path all the same.
TEST(PackageImport, PathThatLooksLikeAnOption) {
    TempDir tmp;
    std::string pool = tmp / "pool";
    mkdirs(pool);
    std::string deb = buildDeb(pool, "dash", "1", "all");
    // The package is built under its normal name and renamed, as the name matters just to the
    // import.
    ASSERT_EQ(::rename(deb.c_str(), (pool + "/-dash_1_all.deb").c_str()), 0);
    // The helper runs inside the pool with a relative name, so that the argument itself starts
    // with a dash; an absolute path would not. The "--" gets it past the helper's own flags, and
    // the import has to get it past dpkg-deb's.
    auto r = executil::combinedOutput(
        executil::Cmd{.path = nstest::selfDir() + "/deb2ostree-testcli",
                      .args = {"import", "--codename", "stable", "--", "-dash_1_all.deb", tmp / "repo"},
                      .env = {},
                      .dir = pool});
    ASSERT_TRUE(r.status.has_value()) << r.output;
    EXPECT_EQ(refsOf(tmp / "repo"), std::vector<std::string>{"stable/dash/1/all"});
}

// Covers a missing hook directory, a hook that changes the tree, hooks left switched off and a
// hook that fails. The hook path is fixed in the code, so the test covers /var/lib with a tmpfs in
// a private mount namespace and the machine's own hooks are not touched.
TEST(PackageImport, Hooks) {
    if (!isRoot()) GTEST_SKIP() << "needs root for a private hook directory";
    TempDir tmp;
    std::string pool = tmp / "pool";
    mkdirs(pool);
    std::string deb = buildDeb(pool, "hooked", "1", "all");
    std::string repo = tmp / "repo";
    nstest::runInPrivateNamespace([&] {
        // Without the hook directory the import goes on.
        ASSERT_TRUE(nstest::mountTmpfs("/var/lib"));
        // Each import uses a codename of its own, so that it makes a new branch and is not skipped
        // as already present.
        auto r = cli({"import", "--codename", "nohook", "--enable-hook", deb, repo});
        ASSERT_TRUE(r.ok) << r.out;
        expectLogLine(r.out, "Failed to stat /var/lib/morlisk/hooks: stat /var/lib/morlisk/hooks: no such file or directory");

        mkdirs("/var/lib/morlisk/hooks");
        // The hook prints its argument and leaves a file in the tree: the first shows that it gets
        // the unpack directory, the second that it runs before the commit.
        writeFile("/var/lib/morlisk/hooks/10-mark", "#!/bin/sh\necho marked \"$1\"\necho yes > \"$1/usr/share/hook-mark\"\n", 0755);
        r = cli({"import", "--codename", "stable", "--enable-hook", deb, repo});
        ASSERT_TRUE(r.ok) << r.out;
        EXPECT_TRUE(contains(r.out, "marked " + pool + "/deb-unpack/hooked_1_all\n")) << r.out;
        // The file made by the hook can be read from the commit.
        EXPECT_EQ(run(kOstree, {"cat", "--repo=" + repo, "stable/hooked/1/all", "/usr/share/hook-mark"}), "yes\n");
        // Without the switch no hook runs.
        r = cli({"import", "--codename", "plain", deb, repo});
        ASSERT_TRUE(r.ok) << r.out;
        EXPECT_FALSE(runCombined(kOstree, {"cat", "--repo=" + repo, "plain/hooked/1/all", "/usr/share/hook-mark"})
                         .status.has_value());

        // Added beside the first hook, whose success must not hide this one's failure.
        writeFile("/var/lib/morlisk/hooks/20-fail", "#!/bin/sh\necho refusing\nexit 3\n", 0755);
        r = cli({"import", "--codename", "failing", "--enable-hook", deb, repo});
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(contains(r.out, "Error: failed to import package: hook failed: ")) << r.out;
        EXPECT_TRUE(contains(r.out, "refusing")) << r.out;
        // rfind with position 0 matches at the start alone, so 0 would mean a ref of the failed
        // codename. The hook fails before the commit, so there must be none.
        for (const auto& ref : refsOf(repo)) EXPECT_NE(ref.rfind("failing/", 0), 0u) << ref;
        EXPECT_NE(::access((pool + "/deb-unpack").c_str(), F_OK), 0);
    });
}

// Gives each merge test a source repository with two stable branches, foo 1.0 for amd64 and libx++
// 2.0 for all, and helpers to make destinations and pull from them.
class PackageMergeTest : public ::testing::Test {
protected:
    void SetUp() override {
        mkdirs(tmp / "pool");
        src = tmp / "src";
        ASSERT_TRUE(cli({"import", "--codename", "stable", buildDeb(tmp / "pool", "foo", "1.0", "amd64"), src}).ok);
        // The plus signs need escaping in a ref, so a merge has to decode the name and encode it
        // again: libx++ appears as libx_x2b_x2b.
        ASSERT_TRUE(cli({"import", "--codename", "stable", buildDeb(tmp / "pool", "libx++", "2.0", "all"), src}).ok);
    }
    // Makes an empty archive repository under the test's directory and returns its path. A name
    // must be used once per test.
    std::string newRepo(const std::string& name) {
        std::string r = tmp / name;
        run(kOstree, {"init", "--mode=archive", "--repo=" + r});
        return r;
    }
    // A real pull of the ref from the repository as a remote.
    void expectPullable(const std::string& repo, const std::string& ref) {
        // Every pull gets a fresh repository, so nothing fetched earlier can help it. The counter
        // serves both pulls: the first call makes client-0 and local-1, the second client-2 and
        // local-3.
        std::string client = newRepo("client-" + std::to_string(clients++));
        // The test commits are unsigned, hence no GPG check. The remote is reached by a file URL,
        // which takes the normal pull path.
        run(kOstree, {"remote", "add", "--repo=" + client, "--no-gpg-verify", "origin", "file://" + repo});
        // This pull fails if the commit is bound to a branch name other than `ref`, which is what
        // a bare rename would cause.
        auto r = runCombined(kOstree, {"pull", "--repo=" + client, "origin", ref});
        ASSERT_TRUE(r.status.has_value()) << r.output;
        EXPECT_EQ(lsLine(client, "origin:" + ref, "/usr/bin/chage"), "-02755 0 42");
        // pull-local goes another way into a repository, so it is checked too.
        r = runCombined(kOstree, {"pull-local", "--repo=" + newRepo("local-" + std::to_string(clients++)), repo, ref});
        EXPECT_TRUE(r.status.has_value()) << r.output;
    }

    TempDir tmp;
    std::string src;
    int clients = 0;
};

// Merges twice more after the first time, without and with force, to cover the copied, skipped and
// replaced outcomes.
TEST_F(PackageMergeTest, UnderAnotherCodenameGivesPullableBranches) {
    std::string dest = newRepo("dest");
    auto r = cli({"merge", "--from-codename", "stable", "--to-codename", "beige", src, dest});
    ASSERT_TRUE(r.ok) << r.out;
    expectLogLine(r.out, "cmd: deb2ostree merge --from-codename stable --to-codename beige --force false");
    expectLogLine(r.out, "Need merge 2 refs from " + src + " to " + dest);
    expectLogLine(r.out, "Merge completed:");
    expectLogLine(r.out, "  - Total refs: 2");
    expectLogLine(r.out, "  - Merged refs: 2");
    expectLogLine(r.out, "  - Skipped refs: 0");
    // The full list also shows that no tmp-remote refs are left behind.
    EXPECT_EQ(refsOf(dest), (std::vector<std::string>{"beige/foo/1.0/amd64", "beige/libx_x2b_x2b/2.0/all"}));
    expectPullable(dest, "beige/foo/1.0/amd64");
    expectPullable(dest, "beige/libx_x2b_x2b/2.0/all");
    // The commit made for the new name must carry the sizes again, as they are metadata of the
    // commit and not of the tree.
    EXPECT_TRUE(runCombined(kOstree, {"show", "--repo=" + dest, "--print-metadata-key=ostree.sizes",
                                      "beige/foo/1.0/amd64"})
                    .status.has_value());

    // Again without force: both targets exist and keep their commits.
    std::string before = revParse(dest, "beige/foo/1.0/amd64");
    r = cli({"merge", "--from-codename", "stable", "--to-codename", "beige", src, dest});
    ASSERT_TRUE(r.ok) << r.out;
    expectLogLine(r.out, "  - Merged refs: 0");
    expectLogLine(r.out, "  - Skipped refs: 2");
    EXPECT_EQ(revParse(dest, "beige/foo/1.0/amd64"), before);
    // Skipped branches lose their temporary refs too; otherwise there would be four refs and not
    // two.
    EXPECT_EQ(refsOf(dest).size(), 2u);

    r = cli({"merge", "--from-codename", "stable", "--to-codename", "beige", "--force", src, dest});
    ASSERT_TRUE(r.ok) << r.out;
    expectLogLine(r.out, "  - Merged refs: 2");
    EXPECT_EQ(refsOf(dest), (std::vector<std::string>{"beige/foo/1.0/amd64", "beige/libx_x2b_x2b/2.0/all"}));
    // A replaced branch has to be as pullable as a fresh one.
    expectPullable(dest, "beige/foo/1.0/amd64");
}

// With equal codenames the branches are renamed out of the temporary remote and not committed
// again.
TEST_F(PackageMergeTest, SameCodenameKeepsNamesAndCommits) {
    std::string dest = newRepo("dest");
    // Leftovers of an interrupted merge go first.
    run(kOstree, {"pull-local", "--repo=" + dest, "--remote", "tmp-remote", src, "stable/foo/1.0/amd64"});
    auto r = cli({"merge", "--from-codename", "stable", "--to-codename", "stable", src, dest});
    ASSERT_TRUE(r.ok) << r.out;
    expectLogLine(r.out, "  - Total refs: 2");
    // The ref left over in tmp-remote is gone as well.
    EXPECT_EQ(refsOf(dest), (std::vector<std::string>{"stable/foo/1.0/amd64", "stable/libx_x2b_x2b/2.0/all"}));
    // Equal checksums show that the very same commit was taken over.
    EXPECT_EQ(revParse(dest, "stable/foo/1.0/amd64"), revParse(src, "stable/foo/1.0/amd64"));
    expectPullable(dest, "stable/foo/1.0/amd64");

    // A codename without branches: nothing to merge, still a summary.
    r = cli({"merge", "--from-codename", "none", src, dest});
    ASSERT_TRUE(r.ok) << r.out;
    expectLogLine(r.out, "Need merge 0 refs from " + src + " to " + dest);
    expectLogLine(r.out, "  - Total refs: 0");
    // access returns -1 for a missing file, so this check demands that the summary exists.
    EXPECT_NE(::access((dest + "/summary").c_str(), F_OK), -1);
}

// The whole road: a .deb becomes a package branch, the branch is checked out, and the
// checkout read through the package filesystem is a .deb that dpkg installs with the
// package's owners and modes.
TEST(PackageRoundTrip, ImportCheckoutMountInstall) {
    // Without root the checkout could not give chage to group 42.
    if (!isRoot()) GTEST_SKIP() << "checking out with owners and mounting FUSE need root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    TempDir tmp;
    mkdirs(tmp / "pool");
    std::string deb = buildDeb(tmp / "pool", "round", "3.1-2", "amd64");
    std::string repo = tmp / "repo";
    ASSERT_TRUE(cli({"import", "--codename", "stable", deb, repo}).ok);
    std::string packages = tmp / "packages";
    mkdirs(packages);
    // The checkout is a directory with the name of a .deb; the package filesystem shows it as an
    // archive file of that name.
    std::string tree = packages + "/round_3.1-2_amd64.deb";
    run(kOstree, {"checkout", "--repo=" + repo, "stable/round/3.1-2/amd64", tree});
    std::string mnt = tmp / "archives";
    mkdirs(mnt);
    // The mount stays in a private namespace, so it is not seen outside it.
    nstest::runInPrivateNamespace([&] {
        auto mounted = debtree::MountDebTreeFS(debtree::NewDebTreeFS(packages), mnt);
        ASSERT_TRUE(mounted.has_value()) << mounted.error().text();
        std::string virt = mnt + "/round_3.1-2_amd64.deb";
        // dpkg-deb reads the mounted file as an ordinary archive, control member first.
        EXPECT_EQ(run("/usr/bin/dpkg-deb", {"-f", virt, "Package", "Version"}), "Package: round\nVersion: 3.1-2\n");
        std::string listing = run("/usr/bin/dpkg-deb", {"-c", virt});
        EXPECT_TRUE(contains(listing, "-rwxr-sr-x 0/42")) << listing;
        // The original's contents, entry for entry (the original's times and names aside).
        std::string original = run("/usr/bin/dpkg-deb", {"-c", deb});
        // The number of entries is compared, since the times differ between the two listings.
        EXPECT_EQ(lines(listing).size(), lines(original).size()) << listing << original;
        std::string root = tmp / "root";
        // dpkg needs these directories and a status file, empty here, to work on a root that was
        // never set up.
        for (const char* d : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/var/lib/dpkg/triggers"}) {
            mkdirs(root + d);
        }
        writeFile(root + "/var/lib/dpkg/status", "");
        // The options keep the run inside the temporary root, without a log file, without syncing
        // to disk and without a chroot for scripts.
        auto inst = runCombined("/usr/bin/dpkg", {"--root=" + root, "--log=/dev/null", "--force-script-chrootless",
                                                  "--force-unsafe-io", "-i", virt});
        EXPECT_TRUE(inst.status.has_value()) << inst.output;
        struct stat st {};
        ASSERT_EQ(::stat((root + "/usr/bin/chage").c_str(), &st), 0);
        // The mask keeps the permission bits with set-user-ID, set-group-ID and sticky; 02755 is
        // what buildDeb set.
        EXPECT_EQ(st.st_mode & 07777, 02755u);
        EXPECT_EQ(st.st_gid, 42u);
        EXPECT_EQ(readFile(root + "/usr/share/round/" + std::string(110, 'l')), "long\n");
        // lstat looks at the link itself; stat would follow it to the directory.
        ASSERT_EQ(::lstat((root + "/usr/share/bin").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        std::string status = readFile(root + "/var/lib/dpkg/status");
        EXPECT_TRUE(contains(status, "Package: round\nStatus: install ok installed")) << status;
        // Unmounted before the namespace ends, and a failure to do so fails the test.
        ASSERT_TRUE((*mounted)->Unmount().has_value());
    });
}

// Prepares six refs for the removal tests: three of foo in stable, one each of bar and baz, and
// one of foo in another codename that must survive.
class PackageRemoveTest : public ::testing::Test {
protected:
    void SetUp() override {
        repo = tmp / "repo";
        run(kOstree, {"init", "--mode=archive", "--repo=" + repo});
        add("stable/foo/1.0/amd64", "Package: foo\n");
        add("stable/foo/1.0/i386", "Package: foo\n");
        add("stable/foo/2.0/amd64", "Package: foo\n");
        // bar and baz name a source that differs from their package name; baz adds a version in
        // brackets, which changes the text that is compared.
        add("stable/bar/1.0/amd64", "Package: bar\nSource: foo\n");
        add("stable/baz/1.0/all", "Package: baz\nSource: foo (1.0)\n");
        add("other/foo/1.0/amd64", "Package: foo\n");
    }
    // Commits a tree with nothing but a control file, which is enough for a removal. The counter
    // gives every commit a directory of its own, so no files carry over.
    void add(const std::string& ref, const std::string& control) {
        std::string dir = tmp / ("tree" + std::to_string(n++));
        writeFile(dir + "/DEBIAN/control", control);
        run(kOstree, {"commit", "--repo=" + repo, "--branch=" + ref, "--tree=dir=" + dir});
    }
    std::vector<std::string> all() { return refsOf(repo); }
    // Counts the refs that begin with the prefix; the closing slash in the callers' prefixes keeps
    // foo from matching a longer name.
    size_t countPrefix(const std::string& prefix) {
        auto refs = all();
        return static_cast<size_t>(std::count_if(refs.begin(), refs.end(),
                                                 [&](const std::string& r) { return r.rfind(prefix, 0) == 0; }));
    }

    TempDir tmp;
    std::string repo;
    int n = 0;
};

// Goes from a full specification to a bare name to one without a match. The six refs become five,
// then four, and the last call changes nothing.
TEST_F(PackageRemoveTest, Package) {
    auto r = cli({"remove", "pkg", "--repo", repo, "--codename", "stable", "foo:amd64=1.0"});
    ASSERT_TRUE(r.ok) << r.out;
    expectLogLine(r.out, "cmd: deb2ostree remove pkg --repo " + repo + " --codename stable foo:amd64=1.0");
    expectLogLine(r.out, "Removing ref stable/foo/1.0/amd64");
    EXPECT_EQ(countPrefix("stable/foo/"), 2u);
    EXPECT_EQ(countPrefix("other/foo/"), 1u);

    // A bare name still matches two branches, foo 1.0 for i386 and 2.0 for amd64, but one call
    // removes one.
    r = cli({"remove", "pkg", "--repo", repo, "--codename", "stable", "foo"});
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_EQ(countPrefix("stable/foo/"), 1u);

    r = cli({"remove", "pkg", "--repo", repo, "--codename", "stable", "nothere=1"});
    ASSERT_TRUE(r.ok) << r.out;
    expectLogLine(r.out, "Package nothere=1 not found");
    // 6 - 2 = 4: the call for an unknown package succeeded without removing anything.
    EXPECT_EQ(all().size(), 4u);
}

// foo=1.0 exists for amd64 and i386. One of the two goes, and the test does not say which; version
// 2.0 is not matched.
TEST_F(PackageRemoveTest, OneArchitectureOfAVersion) {
    auto r = cli({"remove", "pkg", "--repo", repo, "--codename", "stable", "foo=1.0"});
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_EQ(countPrefix("stable/foo/1.0/"), 1u);
    EXPECT_EQ(countPrefix("stable/foo/2.0/"), 1u);
}

// Removes by source and version, then by source alone, then an unknown source, then from a
// repository that does not exist.
TEST_F(PackageRemoveTest, Source) {
    auto r = cli({"remove", "src", "--repo", repo, "--codename", "stable", "foo", "1.0"});
    ASSERT_TRUE(r.ok) << r.out;
    expectLogLine(r.out, "cmd: deb2ostree remove src --repo " + repo + " --codename stable foo 1.0");
    // Both foo 1.0 branches go, as their control files name no source and the package name counts,
    // and bar goes because its source is foo.
    EXPECT_EQ(all(), (std::vector<std::string>{"other/foo/1.0/amd64", "stable/baz/1.0/all", "stable/foo/2.0/amd64"}));

    // Without a version, foo 2.0 is matched as well.
    r = cli({"remove", "src", "--repo", repo, "--codename", "stable", "foo"});
    ASSERT_TRUE(r.ok) << r.out;
    expectLogLine(r.out, "Removing ref stable/foo/2.0/amd64");
    // "foo (1.0)" names no source "foo".
    EXPECT_EQ(all(), (std::vector<std::string>{"other/foo/1.0/amd64", "stable/baz/1.0/all"}));

    r = cli({"remove", "src", "--repo", repo, "--codename", "stable", "nope"});
    ASSERT_TRUE(r.ok) << r.out;
    expectLogLine(r.out, "Source nope not found");

    // A missing repository is an error, unlike a source without branches, which ends in success.
    r = cli({"remove", "src", "--repo", tmp / "no-repo", "--codename", "stable", "foo"});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(contains(r.out, "Error: query refs error: failed to get refs: ")) << r.out;
}

}  // namespace
}  // namespace vt::deb2ostree
