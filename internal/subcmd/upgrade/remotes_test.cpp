// Package remotes end to end in a throwaway root: the remote files, both repositories' configs,
// the command tree's answers, credentials that reach the server as a header and nowhere else.
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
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

class Remotes : public UpgradeRootTest {
protected:
    void SetUp() override {
        UpgradeRootTest::SetUp();
        if (IsSkipped()) return;
        bypassProxies();
    }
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
    }, nstest::Sandbox{{src.path()}, {}});
}

// Every later run of /usr/bin/ostree writes its arguments, one a line, to /run/ostree-argv.
void recordOstreeArgv() {
    if (!nstest::writeFile("/run/ostree.real", "") ||
        ::mount("/usr/bin/ostree", "/run/ostree.real", nullptr, MS_BIND, nullptr) != 0)
        die("bind real ostree");
    if (!nstest::writeFile("/run/ostree-wrap",
                           "#!/bin/sh\nprintf '%s\\n' \"$@\" >>/run/ostree-argv\nexec /run/ostree.real \"$@\"\n", 0755) ||
        ::mount("/run/ostree-wrap", "/usr/bin/ostree", nullptr, MS_BIND, nullptr) != 0)
        die("bind ostree wrapper");
}

TEST_F(Remotes, CredentialsTravelAsHeaderOnlyAndNeverInFilesArgvOrOutput) {
    const std::string user = "vt-user", password = "s3cr/t@x%";
    const std::string ref = "bookworm/foo/1.0/amd64";
    TempDir src, logDir;
    makeSourceRepo(src.path() + "/repo", {ref});
    ASSERT_EQ(::symlink("repo", (src.path() + "/repo2").c_str()), 0);
    std::string log = logDir.path() + "/requests";
    ScriptServer server(src.path(), log, {"--auth", user + ":" + password});
    std::string base = server.url();
    std::string url = base + "repo/";
    // The second remote carries its credentials itself, percent-encoded.
    std::string inlineUrl = "http://" + user + ":s3cr%2Ft%40x%25@127.0.0.1:" + std::to_string(server.port()) + "/repo2/";

    nstest::runInPrivateNamespace([&] {
        enterUpgradeRoot(root_);
        recordOstreeArgv();
        std::string outputs;
        ASSERT_TRUE(nstest::makeDirs("/etc/vantrel/auth.conf.d"));
        // Only a wrong entry at first: the summary cannot be fetched.
        ASSERT_TRUE(nstest::writeFile("/etc/vantrel/auth.conf.d/b.conf",
                                      "machine " + base + "repo login " + user + " password wrong\n", 0600));
        auto add = runUpgrade({"add-remote", "-n", "secure", "-u", url, "-o", "gpg-verify=false"});
        outputs += add.out;
        ASSERT_TRUE(add.result) << add.result.error().text();
        std::string summary = "/var/lib/vantrel/lists/127.0.0.1:" + std::to_string(server.port()) + "_repo_summary";
        EXPECT_FALSE(file::lstatPath(summary));

        // An earlier file's entry shadows the wrong one; the rebuild now fetches.
        ASSERT_TRUE(nstest::writeFile("/etc/vantrel/auth.conf.d/a.conf",
                                      "\n  machine " + base + "repo/ login " + user + " password " + password + "  \n", 0600));
        auto update = runUpgrade({"update-remote"});
        outputs += update.out;
        ASSERT_TRUE(update.result) << update.result.error().text();
        auto refs = ostree::summary::ListRefsBySummaryFile(summary);
        ASSERT_TRUE(refs) << refs.error().text();
        ASSERT_EQ(refs->size(), 1u);

        add = runUpgrade({"add-remote", "-n", "inline", "-u", inlineUrl, "-o", "gpg-verify=false"});
        outputs += add.out;
        ASSERT_TRUE(add.result) << add.result.error().text();
        EXPECT_TRUE(file::lstatPath("/var/lib/vantrel/lists/127.0.0.1:" + std::to_string(server.port()) + "_repo2_summary"));

        struct stat st;
        ASSERT_EQ(::stat("/etc/vantrel/remotes/inline.conf", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        auto list = runUpgrade({"list-remotes"});
        outputs += list.out;
        EXPECT_NE(list.out.find("http://vt-user:***@127.0.0.1:"), std::string::npos) << list.out;
        for (const char* repo : {"/sysroot/ostree/repo", "/persistent/ostree/repo"}) {
            auto urls = ostree::GetRemotesWithURL(repo);
            ASSERT_TRUE(urls);
            EXPECT_EQ(*urls, (std::map<std::string, std::string>{{"inline", base + "repo2/"}, {"secure", url}}));
        }

        // A pull with the remote's headers gets everything; one without them is refused.
        const std::string data = "/persistent/ostree/repo";
        for (std::string remote : {"secure", "inline"}) {
            SCOPED_TRACE(remote);
            auto headers = RemoteHttpHeaders(data, remote);
            ASSERT_TRUE(headers) << headers.error().text();
            ASSERT_EQ(headers->size(), 1u);
            EXPECT_EQ((*headers)[0].first, "Authorization");
            EXPECT_EQ((*headers)[0].second, basicAuthorization({user, password}));
            mustRun({"ostree", "refs", "--repo=" + data, "--delete", ref});
            auto p = ostree::pull::NewPuller();
            outputs += captureStdout([&] {
                auto r = p.PullCommitOnly(data, remote, {ref}, 0, *headers);
                ASSERT_TRUE(r) << r.error().text();
                r = p.PullAll([](const ostree::pull::ProgressUpdateInfo&) {}, 0);
                ASSERT_TRUE(r) << r.error().text();
            });
            EXPECT_TRUE(ostree::RefExists(data, ref));
        }
        auto unauth = ostree::pull::NewPuller();
        captureStdout([&] { EXPECT_FALSE(unauth.PullCommitOnly(data, "secure", {ref}, 0)); });

        // A missing cached summary is fetched with the headers when the refs are read.
        ASSERT_TRUE(file::removeFile(summary));
        RemoteRefs read;
        outputs += captureStdout([&] {
            auto r = GetRemoteSummary(data, "secure");
            ASSERT_TRUE(r) << r.error().text();
            read = *r;
        });
        ASSERT_EQ(read.refs.size(), 1u);
        EXPECT_EQ(read.refs.begin()->first, ref);

        for (const std::string& where :
             {configOf("/sysroot/ostree/repo"), configOf(data), nstest::readFile("/etc/vantrel/remotes/secure.conf"),
              nstest::readFile("/run/ostree-argv"), outputs}) {
            EXPECT_EQ(where.find("s3cr/t"), std::string::npos) << where;
            EXPECT_EQ(where.find("wrong"), std::string::npos) << where;
        }
        EXPECT_NE(nstest::readFile("/run/ostree-argv").find("config"), std::string::npos);
    });

    // The server saw the header on the summary checks and fetches and on the objects.
    std::string requests = ostree::testrepo::readFile(log);
    for (std::string want : {"HEAD /repo/summary auth=bad", "HEAD /repo/summary auth=ok", "GET /repo/summary auth=ok",
                             "HEAD /repo2/summary auth=ok", "GET /repo2/summary auth=ok", "GET /repo/objects/"}) {
        EXPECT_NE(requests.find(want), std::string::npos) << want << "\n" << requests;
    }
    for (const auto& line : lines(requests)) {
        if (line.find("/objects/") != std::string::npos) {
            EXPECT_NE(line.find("auth=ok"), std::string::npos) << line;
        }
    }
}

TEST_F(Remotes, RawValuesBrokenFilesAndNoLeftovers) {
    nstest::runInPrivateNamespace([&] {
        enterUpgradeRoot(root_);
        const std::string url = "file:///srv/none";
        // Values that an INI writer quotes reach OSTree unquoted; the remote file reads back.
        auto add = runUpgrade({"add-remote", "-n", "r", "-u", url, "-o", "branches=a;b;", "-o", "proxy=http://p#x",
                               "-o", "gpg-verify=false", "-o", "contenturl=http://u:secret@h/c"});
        ASSERT_TRUE(add.result) << add.result.error().text();
        for (const char* repo : {"/sysroot/ostree/repo", "/persistent/ostree/repo"}) {
            EXPECT_EQ(*ostree::GetConfig(repo, "remote \"r\"", "branches"), "a;b;");
            EXPECT_EQ(*ostree::GetConfig(repo, "remote \"r\"", "proxy"), "http://p#x");
            EXPECT_EQ(*ostree::GetConfig(repo, "remote \"r\"", "contenturl"), "http://h/c");
            EXPECT_EQ(configOf(repo).find("secret"), std::string::npos);
        }
        auto settings = getConfigMap("/etc/vantrel/remotes/r.conf");
        ASSERT_TRUE(settings) << settings.error().text();
        EXPECT_EQ(settings->at("branches"), "a;b;");
        EXPECT_EQ(settings->at("proxy"), "http://p#x");

        // A failing rebuild keeps the new remote file. A key file that cannot be read is refused
        // before the remote file is written.
        add = runUpgrade({"add-remote", "-n", "k", "-u", url, "-g", "/srv/missing.gpg"});
        ASSERT_FALSE(add.result);
        EXPECT_EQ(add.result.error().text(), "failed to add remote: failed to add remote config file: failed to read "
                                             "gpg key file: open /srv/missing.gpg: no such file or directory");
        EXPECT_FALSE(file::lstatPath("/etc/vantrel/remotes/k.conf"));
        ASSERT_TRUE(nstest::makeDirs("/srv") && nstest::writeFile("/srv/missing.gpg", "not a key\n"));
        add = runUpgrade({"add-remote", "-n", "k", "-u", url, "-g", "/srv/missing.gpg"});
        ASSERT_FALSE(add.result);
        EXPECT_TRUE(add.result.error().text().starts_with(
            "failed to add remote: failed to update remotes: failed to add remote: failed to import gpg: "))
            << add.result.error().text();
        EXPECT_NE(nstest::readFile("/etc/vantrel/remotes/k.conf").find("gpg-import-file = /srv/missing.gpg"),
                  std::string::npos);
        ASSERT_TRUE(file::removeFile("/etc/vantrel/remotes/k.conf"));

        // A file whose section names another remote breaks every load.
        ASSERT_TRUE(nstest::writeFile("/etc/vantrel/remotes/a.conf", "[remote \"b\"]\nurl = " + url + "\n"));
        auto m = NewManager(0);
        ASSERT_TRUE(m);
        auto list = m->GetRemotes();
        ASSERT_FALSE(list);
        EXPECT_TRUE(list.error().text().starts_with("failed to load remote configs: failed to load config file: "))
            << list.error().text();
        auto update = runUpgrade({"update-remote"});
        ASSERT_FALSE(update.result);
        EXPECT_TRUE(update.result.error().text().starts_with(
            "failed to update remote: failed to load remote configs: failed to load config file: "));
        ASSERT_TRUE(file::removeFile("/etc/vantrel/remotes/a.conf"));

        // A malformed credential file stops the rebuild before any repository changes.
        ASSERT_TRUE(nstest::makeDirs("/etc/vantrel/auth.conf.d"));
        ASSERT_TRUE(nstest::writeFile("/etc/vantrel/auth.conf.d/x.conf", "machine h login u password\n"));
        update = runUpgrade({"update-remote"});
        ASSERT_FALSE(update.result);
        EXPECT_EQ(update.result.error().text(),
                  "failed to update remote: failed to load remote auth configs: failed to load auth configs: error "
                  "parsing auth config: invalid auth config data: machine h login u password");
        // Still as the failed gpg import left it: k (added first) and nothing after it.
        EXPECT_EQ(*ostree::GetRemotes("/sysroot/ostree/repo"), std::vector<std::string>{"k"});

        // Every rewrite went through a temporary file that is gone.
        for (const char* dir : {"/etc/vantrel/remotes", "/sysroot/ostree/repo", "/persistent/ostree/repo", "/var/lib/vantrel/lists"}) {
            auto entries = file::readDir(dir);
            if (!entries) continue;
            for (const auto& e : *entries) EXPECT_EQ(e.name.find(".tmp-"), std::string::npos) << dir << "/" << e.name;
        }
    });
}

// A URL reaches the repository as it was given: only user information, when there is some, is
// taken out of it, and the rest stays byte for byte (no slash added, no case changed, no part
// re-encoded).
TEST_F(Remotes, UrlsReachTheRepositoryAsGiven) {
    nstest::runInPrivateNamespace([&] {
        enterUpgradeRoot(root_);
        const std::string repo = "/sysroot/ostree/repo";
        struct Case {
            std::string url, want;
        };
        std::vector<Case> cases = {
            {"http://h:9", "http://h:9"},
            {"HTTP://h/Repo/", "HTTP://h/Repo/"},
            {"https://H.Example.ORG:8443/a//b/../c", "https://H.Example.ORG:8443/a//b/../c"},
            {"http://h/r?X=1&y=%41#Frag", "http://h/r?X=1&y=%41#Frag"},
            {"http://h/a%2fb/%7E", "http://h/a%2fb/%7E"},
            {"http://[::1]:8080/r", "http://[::1]:8080/r"},
            {"file:///srv/Repo/", "file:///srv/Repo/"},
            {"http://u:secret@h:9", "http://h:9"},
            {"HTTP://u:p%40w@H/Repo/?q=1", "HTTP://H/Repo/?q=1"},
            {"http://u@h", "http://h"},
            {"https://:pw@h:443/", "https://h:443/"},
        };
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.url);
            std::string name = "r" + std::to_string(n++);
            for (const char* key : {"url", "contenturl"}) {
                SCOPED_TRACE(key);
                Settings s{{"url", "file:///srv/none"}, {"gpg-verify", "false"}};
                s[key] = c.url;
                std::string remote = name + key;
                auto r = ostreeAddRemote(repo, remote, s);
                ASSERT_TRUE(r) << r.error().text();
                auto got = run({"ostree", "config", "--repo=" + repo, "get", "remote \"" + remote + "\"." + key});
                EXPECT_EQ(got.status, 0);
                EXPECT_EQ(got.out, c.want + "\n");
                EXPECT_EQ(configOf(repo).find("secret"), std::string::npos);
            }
        }
        // Other keys are copied as they stand, a URL among them.
        auto r = ostreeAddRemote(repo, "other", {{"url", "http://h:9"}, {"proxy", "HTTP://Proxy:3128/"}});
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*ostree::GetConfig(repo, "remote \"other\"", "proxy"), "HTTP://Proxy:3128/");
    });
}

// What stands at the place of a file that is read whole (a credential file, a key file, a .deb
// of the cache) is read only when it is a regular file within its cap, opened without blocking
// and without following a link: a FIFO, a device, a link or a huge file fails clearly (or, in the
// cache, is left alone), and never keeps the command waiting.
TEST_F(Remotes, ReadsNeverWaitOnWhatStandsInAFilesPlace) {
    nstest::runInPrivateNamespace([&] {
        enterUpgradeRoot(root_);
        const std::string url = "file:///srv/none";
        const std::string cache = "/persistent/ostree/debtree/cache";
        ASSERT_TRUE(nstest::makeDirs("/srv") && nstest::makeDirs("/etc/vantrel/auth.conf.d") && nstest::makeDirs(cache));
        // Targets a followed link would read: a valid credential file, a key-sized file, and a
        // package of the cache that the system has installed (and the clean-up would remove).
        ASSERT_TRUE(nstest::writeFile("/srv/good.conf", "machine h login u password p\n"));
        ASSERT_TRUE(nstest::writeFile("/srv/key", "not a key\n"));
        ASSERT_TRUE(nstest::makeDirs("/tmp/pkg/DEBIAN"));
        ASSERT_TRUE(nstest::writeFile("/tmp/pkg/DEBIAN/control", "Package: foo\nVersion: 1.0\nArchitecture: amd64\n"
                                                                  "Maintainer: t <t@example.org>\nDescription: t\n"));
        mustRun({"dpkg-deb", "--root-owner-group", "--build", "/tmp/pkg", "/srv/foo_1.0_amd64.deb"});
        writeDpkgStatus({{"foo", "1.0", "amd64"}});

        enum class Kind { Fifo, Device, Link, Oversized };
        // Plants the kind at `p`; `target` is what a link points to.
        auto plant = [](Kind kind, const std::string& p, const std::string& target) {
            switch (kind) {
                case Kind::Fifo: return ::mkfifo(p.c_str(), 0644) == 0;
                case Kind::Device: return ::mknod(p.c_str(), S_IFCHR | 0644, ::makedev(1, 5)) == 0;  // /dev/zero
                case Kind::Link: return ::symlink(target.c_str(), p.c_str()) == 0;
                case Kind::Oversized:  // sparse, beyond every cap
                    return nstest::writeFile(p, "x") && ::truncate(p.c_str(), off_t{64} << 20) == 0;
            }
            return false;
        };
        struct KindCase {
            Kind kind;
            std::string name;
        };
        std::vector<KindCase> kinds = {{Kind::Fifo, "fifo"}, {Kind::Device, "device"}, {Kind::Link, "link"},
                                       {Kind::Oversized, "oversized"}};
        auto errorText = [](const Result<void>& r) { return r ? std::string("ok") : r.error().text(); };

        for (const auto& k : kinds) {
            SCOPED_TRACE(k.name);
            {
                SCOPED_TRACE("credential file");
                const std::string p = "/etc/vantrel/auth.conf.d/x.conf";
                ASSERT_TRUE(plant(k.kind, p, "/srv/good.conf"));
                auto got = withinSeconds(60, [&] { return errorText(runUpgrade({"update-remote"}).result); });
                ASSERT_TRUE(got) << "update-remote hangs";
                EXPECT_TRUE(got->starts_with("failed to update remote: failed to load remote auth configs: failed to "
                                             "load auth configs: error reading file: "))
                    << *got;
                ASSERT_TRUE(file::removeFile(p));
            }
            {
                SCOPED_TRACE("key file of add-remote");
                std::string p = k.kind == Kind::Device ? "/dev/zero" : "/srv/planted";
                if (k.kind != Kind::Device) ASSERT_TRUE(plant(k.kind, p, "/srv/key"));
                auto got = withinSeconds(60, [&] {
                    return errorText(runUpgrade({"add-remote", "-n", "k", "-u", url, "-g", p}).result) + "|" +
                           errorText(runUpgrade({"add-remote", "-n", "o", "-u", url, "-o", "gpg-import-file=" + p}).result);
                });
                ASSERT_TRUE(got) << "add-remote hangs";
                std::string want = "failed to add remote: failed to add remote config file: failed to read gpg key file: ";
                EXPECT_TRUE(got->starts_with(want) && got->find("|" + want) != std::string::npos) << *got;
                // Nothing was written that a later command would trip over.
                EXPECT_FALSE(file::lstatPath("/etc/vantrel/remotes/k.conf"));
                EXPECT_FALSE(file::lstatPath("/etc/vantrel/remotes/o.conf"));

                SCOPED_TRACE("key file of a rebuild");
                ASSERT_TRUE(nstest::makeDirs("/etc/vantrel/remotes"));
                ASSERT_TRUE(nstest::writeFile("/etc/vantrel/remotes/h.conf", "[remote \"h\"]\nurl = " + url +
                                                                                 "\ngpg-import-file = " + p + "\n"));
                got = withinSeconds(60, [&] { return errorText(runUpgrade({"update-remote"}).result); });
                ASSERT_TRUE(got) << "update-remote hangs";
                EXPECT_TRUE(got->starts_with("failed to update remote: failed to add remote: failed to import gpg: ")) << *got;
                ASSERT_TRUE(file::removeFile("/etc/vantrel/remotes/h.conf"));
                if (k.kind != Kind::Device) ASSERT_TRUE(file::removeFile(p));
            }
            {
                SCOPED_TRACE("package of the cache");
                const std::string p = cache + "/foo_1.0_amd64.deb";
                ASSERT_TRUE(plant(k.kind, p, "/srv/foo_1.0_amd64.deb"));
                auto got = withinSeconds(60, [&] {
                    auto m = NewManager(0);
                    return m ? errorText(m->UpgradeClean(false, false)) : m.error().text();
                });
                ASSERT_TRUE(got) << "clean hangs";
                EXPECT_EQ(*got, "ok");
                // Left alone: it is no package of the cache; the link's target stays too.
                EXPECT_TRUE(file::lstatPath(p));
                EXPECT_TRUE(file::lstatPath("/srv/foo_1.0_amd64.deb"));
                ASSERT_TRUE(file::removeFile(p));
            }
        }
        // The reads still take what they are for.
        ASSERT_TRUE(nstest::writeFile("/etc/vantrel/auth.conf.d/x.conf", "machine h login u password p\n"));
        auto add = runUpgrade({"add-remote", "-n", "k", "-u", url, "-g", "/srv/key"});
        ASSERT_FALSE(add.result);
        EXPECT_TRUE(add.result.error().text().starts_with(
            "failed to add remote: failed to update remotes: failed to add remote: failed to import gpg: "))
            << add.result.error().text();
        EXPECT_TRUE(file::lstatPath("/etc/vantrel/remotes/k.conf"));
        mustRun({"cp", "/srv/foo_1.0_amd64.deb", cache + "/foo_1.0_amd64.deb"});
        auto m = NewManager(0);
        ASSERT_TRUE(m);
        ASSERT_TRUE(m->UpgradeClean(false, false));
        EXPECT_FALSE(file::lstatPath(cache + "/foo_1.0_amd64.deb"));
    });
}

// Names and settings that the remote file or the repository's key file cannot carry are refused
// before anything is written, so that no later load or rebuild meets a file it misreads.
TEST_F(Remotes, RefusesWhatTheFilesCannotCarry) {
    nstest::runInPrivateNamespace([&] {
        enterUpgradeRoot(root_);
        const std::string url = "file:///srv/none";
        struct Case {
            std::string name;
            std::vector<std::string> options;
            std::string error;
        };
        std::vector<Case> cases = {
            {"a]b", {}, "invalid remote name: \"a]b\""},
            {"a\nb", {}, "invalid remote name: \"a\\nb\""},
            {"a\x01", {}, "invalid remote name: \"a\\x01\""},
            {"r", {"a\nb=c"}, "invalid setting: a\nb=c"},
            {"r", {" proxy=x"}, "invalid setting:  proxy=x"},
            {"r", {"#proxy=x"}, "invalid setting: #proxy=x"},
            {"r", {"branches=\"\"\"\nx"}, "invalid setting: branches=\"\"\"\nx"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto r = AddRemoteConfigFile(c.name, url, c.options, "");
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
            auto entries = file::readDir("/etc/vantrel/remotes");
            ASSERT_TRUE(entries);
            EXPECT_TRUE(entries->empty());
        }

        // The repository side: a value the key file would change, or one that a NUL would cut
        // short, leaves the config as it was.
        const std::string repo = "/sysroot/ostree/repo";
        std::string before = configOf(repo);
        std::vector<std::pair<Settings, std::string>> refused = {
            {{{"url", url}, {"proxy", " http://p"}}, "invalid config: proxy= http://p"},
            {{{"url", url}, {"proxy", std::string("http://p\0x", 10)}}, ""},
            {{{"url", url}, {std::string("pro\0xy", 6), "1"}}, ""},
        };
        for (const auto& [settings, error] : refused) {
            auto r = ostreeAddRemote(repo, "r", settings);
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().text().starts_with(error.empty() ? "invalid config: " : error)) << r.error().text();
            EXPECT_EQ(configOf(repo), before);
        }
        auto r = ostreeAddRemote(repo, "a\x01", {{"url", url}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "invalid remote name: \"a\\x01\"");
        EXPECT_EQ(configOf(repo), before);
    });
}

}  // namespace
}  // namespace vt::upgrade
