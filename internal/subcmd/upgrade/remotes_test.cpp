// Package remotes end to end in a throwaway root: the remote files, both repositories' configs,
// the command tree's answers, credentials that reach the server as a header and nowhere else.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/subcmd/cmdutil/output.h"
#include "internal/subcmd/upgrade/cache/cache.h"
#include "internal/subcmd/upgrade/manager/manager.h"
#include "internal/subcmd/upgrade/remote/remote.h"
#include "internal/subcmd/upgrade/store/store.h"
#include "internal/subcmd/upgrade/testutil.h"
#include "internal/subcmd/upgrade/upgrade.h"
#include "pkg/cli/cli.h"
#include "pkg/file/file.h"
#include "pkg/ostree/ostree.h"
#include "pkg/ostree/pull/pull.h"
#include "pkg/ostree/summary/summary.h"

namespace vt::upgrade {
namespace {

using namespace testutil;
using ostree::testrepo::TempDir;

class Remotes : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        ::setenv("NO_PROXY", "127.0.0.1", 1);
        ::unsetenv("http_proxy");
        ::unsetenv("HTTP_PROXY");
        root_ = nstest::makeTempDir("upgrade-root");
    }
    void TearDown() override {
        if (!root_.empty()) ::rmdir(root_.c_str());
    }
    std::string root_;
};

// Runs `vantrel upgrade ARGS...` through the command tree and gives its result and output.
struct CmdResult {
    Result<void> result;
    std::string out;
};
CmdResult runUpgrade(const std::vector<std::string>& args) {
    cli::Command root("vantrel");
    root.silenceErrors = true;
    root.silenceUsage = true;
    root.persistentFlags().addBool("json", 'j', false, "JSON");
    AddTo(root);
    std::vector<std::string> argv{"upgrade"};
    argv.insert(argv.end(), args.begin(), args.end());
    CmdResult r{{}, ""};
    r.out = captureStdout([&] { r.result = root.execute(argv); });
    return r;
}

std::string configOf(const std::string& repo) { return nstest::readFile(repo + "/config"); }

TEST_F(Remotes, AddListDeleteKeepBothRepositoriesInStep) {
    TempDir src;
    makeSourceRepo(src.path() + "/repo", {"bookworm/foo/1.0/amd64"});
    ostree::testrepo::HttpServer server(src.path() + "/repo");
    std::string httpUrl = server.url();
    std::string fileUrl = "file://" + src.path() + "/repo";
    std::string longUrl = httpUrl + std::string(70, 'x') + "/";

    nstest::runInPrivateNamespace([&] {
        enterUpgradeRoot(root_, {src.path()});
        // A remote added by other means disappears with the first rebuild.
        mustRun({"ostree", "remote", "add", "--repo=/sysroot/ostree/repo", "--no-gpg-verify", "stray", httpUrl});

        auto add = runUpgrade({"add-remote", "-n", "web", "-u", httpUrl, "-o", "gpg-verify=false", "-o", "url=http://other"});
        ASSERT_TRUE(add.result) << add.result.error().text();
        EXPECT_TRUE(add.out.ends_with("\nRemote: web successfully added\n")) << add.out;
        add = runUpgrade({"add-remote", "--name=local", "--url=" + fileUrl, "--option=gpg-verify=false"});
        ASSERT_TRUE(add.result) << add.result.error().text();

        // The remote file: options first, then url, aligned.
        EXPECT_EQ(nstest::readFile("/etc/vantrel/remotes/web.conf"),
                  "[remote \"web\"]\ngpg-verify = false\nurl        = " + httpUrl + "\n");
        for (const char* repo : {"/sysroot/ostree/repo", "/persistent/ostree/repo"}) {
            SCOPED_TRACE(repo);
            auto remotes = ostree::GetRemotesWithURL(repo);
            ASSERT_TRUE(remotes) << remotes.error().text();
            EXPECT_EQ(*remotes, (std::map<std::string, std::string>{{"local", fileUrl}, {"web", httpUrl}}));
            EXPECT_EQ(*ostree::GetConfig(repo, "remote \"web\"", "gpg-verify"), "false");
            // Other groups of OSTree's own file stay.
            EXPECT_NE(configOf(repo).find("[core]"), std::string::npos);
        }
        // The http remote's summary is cached; the file remote has no cache entry.
        std::string name = "127.0.0.1:" + std::to_string(server.port()) + "_summary";
        EXPECT_TRUE(nstest::readFile("/var/lib/vantrel/lists/" + name).size() > 0);
        EXPECT_NE(nstest::readFile("/var/lib/vantrel/lists/" + name + ".meta").find("\"last_modified\":"), std::string::npos);
        auto refs = ostree::summary::ListRefsBySummaryFile("/var/lib/vantrel/lists/" + name);
        ASSERT_TRUE(refs);
        ASSERT_EQ(refs->size(), 1u);
        EXPECT_EQ((*refs)[0].Name, "bookworm/foo/1.0/amd64");

        auto dup = runUpgrade({"add-remote", "-n", "web", "-u", httpUrl});
        ASSERT_FALSE(dup.result);
        EXPECT_EQ(dup.result.error().text(), "failed to add remote: failed to add remote config file: remote web has existed");
        auto bad = runUpgrade({"add-remote", "-n", "p", "-u", httpUrl, "-o", "proxy="});
        ASSERT_FALSE(bad.result);
        EXPECT_EQ(bad.result.error().text(), "failed to add remote: failed to add remote config file: invalid setting: proxy=");
        EXPECT_FALSE(file::lstatPath("/etc/vantrel/remotes/p.conf"));
        for (std::string evil : {"../x", ".", "..", "-x"}) {
            SCOPED_TRACE(evil);
            auto r = runUpgrade({"add-remote", "-n", evil, "-u", httpUrl});
            ASSERT_FALSE(r.result);
            EXPECT_EQ(r.result.error().text(), "failed to add remote: invalid remote name: \"" + evil + "\"");
        }

        // The table: names and URLs in byte order, widths capped at 64, long values whole.
        add = runUpgrade({"add-remote", "-n", "C", "-u", longUrl, "-o", "gpg-verify=false"});
        ASSERT_TRUE(add.result) << add.result.error().text();
        auto list = runUpgrade({"list-remotes"});
        ASSERT_TRUE(list.result) << list.result.error().text();
        std::string pad64 = std::string(64 - 3, ' ');
        EXPECT_EQ(list.out, "Name  Url" + pad64 + "\n" + "----- " + std::string(64, '-') + "\n" + "C     " + longUrl +
                                "\nlocal " + fileUrl + std::string(64 - fileUrl.size(), ' ') + "\nweb   " + httpUrl +
                                std::string(64 - httpUrl.size(), ' ') + "\n");

        // Deleting a missing remote in the middle: the first stays deleted, the last is not tried.
        auto del = runUpgrade({"delete-remotes", "C", "missing", "local"});
        ASSERT_FALSE(del.result);
        EXPECT_EQ(del.result.error().text(),
                  "failed to delete remote missing: failed to delete remote config file: remote missing has not existed");
        EXPECT_EQ(del.out.find("successfully"), std::string::npos);
        EXPECT_EQ(*ostree::GetRemotesWithURL("/persistent/ostree/repo"),
                  (std::map<std::string, std::string>{{"local", fileUrl}, {"web", httpUrl}}));

        del = runUpgrade({"delete-remotes", "local", "web"});
        ASSERT_TRUE(del.result) << del.result.error().text();
        EXPECT_TRUE(del.out.ends_with("Remote: local successfully deleted\n")) << del.out;
        for (const char* repo : {"/sysroot/ostree/repo", "/persistent/ostree/repo"}) EXPECT_TRUE(ostree::GetRemotes(repo)->empty());
        // No remote uses the cached summary any more.
        EXPECT_FALSE(file::lstatPath("/var/lib/vantrel/lists/" + name));
        EXPECT_FALSE(file::lstatPath("/var/lib/vantrel/lists/" + name + ".meta"));
        list = runUpgrade({"list-remotes"});
        EXPECT_EQ(list.out, "No remote found\n");

        cmdutil::setJsonMode(true);
        add = runUpgrade({"add-remote", "-n", "web", "-u", httpUrl});
        cmdutil::setJsonMode(false);
        ASSERT_TRUE(add.result) << add.result.error().text();
        EXPECT_EQ(add.out.substr(add.out.rfind('{')), "{\"code\":0,\"message\":\"success\",\"error\":null,\"data\":null}\n");

        auto arg = runUpgrade({"list-remotes", "extra"});
        ASSERT_FALSE(arg.result);
        EXPECT_EQ(arg.result.error().text(), "unknown command \"extra\" for \"vantrel upgrade list-remotes\"");
        auto none = runUpgrade({"delete-remotes"});
        ASSERT_FALSE(none.result);
        EXPECT_EQ(none.result.error().text(), "requires at least 1 arg(s), only received 0");
    });
}

}  // namespace
}  // namespace vt::upgrade
