// The summary cache against a scripted server: which requests each rebuild makes, what the
// ".meta" file holds afterwards, and which stale files go.
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/subcmd/upgrade/cache/cache.h"
#include "internal/subcmd/upgrade/testutil.h"
#include "pkg/file/file.h"
#include "pkg/ostree/ostree.h"
#include "pkg/ostree/summary/summary.h"

namespace vt::upgrade {
namespace {

using namespace testutil;
using ostree::testrepo::TempDir;

// Builds the served files and the log path that the tests share; each test starts its own
// ScriptServer on them, because the server options differ between tests.
class SummaryRequests : public UpgradeRootTest {
protected:
    void SetUp() override {
        UpgradeRootTest::SetUp();
        // A skip in the base SetUp returns only from that function, so this one has to stop by
        // itself before it runs any tool.
        if (IsSkipped()) return;
        bypassProxies();
        // Two states of one remote: root/repo (first) and root/v2/repo (after a new commit).
        std::string repo = src_.path() + "/work";
        // The order matters: the first summary is copied out before the second commit, since
        // "ostree summary -u" rewrites the one file in the work repository. Only the copies are
        // served.
        makeSourceRepo(repo, {"bookworm/foo/1.0/amd64"});
        copySummary(repo, src_.path() + "/repo");
        ostree::testrepo::TempDir tree;
        ostree::testrepo::writeFile(tree.path() + "/y", "second");
        mustRun({"ostree", "commit", "--repo=" + repo, "--branch=bookworm/bar/2.0/amd64", "--tree=dir=" + tree.path()});
        mustRun({"ostree", "summary", "-u", "--repo=" + repo});
        copySummary(repo, src_.path() + "/v2/repo");
        log_ = logDir_.path() + "/requests";
    }
    // Both states get the same modification time, so Last-Modified is equal for them and only the
    // ETag tells them apart.
    static void copySummary(const std::string& repo, const std::string& dest) {
        ostree::testrepo::writeFile(dest + "/summary", ostree::testrepo::readFile(repo + "/summary"));
        // A fixed time, so that Last-Modified is known.
        mustRun({"touch", "-d", "2024-03-01 10:00:00 UTC", dest + "/summary"});
    }
    // Must give the same tag as the server: the first 16 hex digits of the file's SHA-256, in
    // double quotes. The quotes are part of the tag, so the result is 18 characters long.
    static std::string etagOf(const std::string& file) {
        auto r = mustRun({"sha256sum", file});
        return "\"" + r.out.substr(0, 16) + "\"";
    }
    // The request lines between two marks, without the marks. The library fetches the summary
    // and its signatures in parallel: the lines after the first `checks` are sorted.
    std::vector<std::string> requestsOf(const std::string& mark, size_t checks = 0) {
        std::vector<std::string> out;
        bool in = false;
        for (const auto& l : lines(ostree::testrepo::readFile(log_))) {
            // Every mark line ends the section before it, and only the wanted one opens a new
            // section, so a section runs up to the next mark or the end of the log.
            if (l.starts_with("MARK ")) {
                in = l == "MARK " + mark;
                continue;
            }
            if (in) out.push_back(l);
        }
        // The size test keeps begin() + checks inside the vector. With checks = 1 the HEAD stays
        // first and the parallel GETs are sorted: "summary " comes before "summary.sig" because a
        // space sorts below a dot. Fewer lines than expected are returned as they are and fail the
        // comparison.
        if (out.size() > checks) std::sort(out.begin() + static_cast<long>(checks), out.end());
        return out;
    }

    TempDir src_, logDir_;
    std::string log_;
};

// Inside the root: one remote at the server's /repo/ in both repositories.
void addRemoteFile(const std::string& url) {
    if (!nstest::makeDirs("/etc/vantrel/remotes") ||
        !nstest::writeFile("/etc/vantrel/remotes/web.conf",
                           "[remote \"web\"]\ngpg-verify = false\nurl = " + url + "\n"))
        die("remote file");
}

// Also drives the server's control paths such as _mark/1 and _switch/v2. urlopen raises on an HTTP
// error status, so a refused request makes the command fail.
void get(const std::string& url) {
    mustRun({"python3", "-c", "import sys, urllib.request; urllib.request.urlopen(sys.argv[1]).read()", url});
}

// The HTTP form of the time that copySummary sets with touch; the two must change together.
const char* kLastModified = "Fri, 01 Mar 2024 10:00:00 GMT";

TEST_F(SummaryRequests, ETagsDecideAndStaleFilesGo) {
    ScriptServer server(src_.path(), log_);
    std::string url = server.url() + "repo/";
    std::string etag1 = etagOf(src_.path() + "/repo/summary"), etag2 = etagOf(src_.path() + "/v2/repo/summary");
    std::string name = "127.0.0.1:" + std::to_string(server.port()) + "_repo_summary";

    nstest::runInPrivateNamespace([&] {
        enterUpgradeRoot(root_);
        addRemoteFile(url);
        const std::string dir = "/var/lib/vantrel/lists/";
        ASSERT_TRUE(nstest::makeDirs(dir));
        // One case each: metadata without its summary, a summary and a signature of no configured
        // remote, and a file whose name is not of the cache's form. The first three must go and
        // the last must stay. The directory kept_summary has a matching name but must stay too.
        for (const char* f : {"x_summary.meta", "old_summary", "old_summary.sig", "notes.txt"})
            ASSERT_TRUE(nstest::writeFile(dir + f, "x"));
        ASSERT_TRUE(nstest::makeDirs(dir + "kept_summary"));

        get(server.url() + "_mark/1");
        ASSERT_TRUE(UpdateOstreeRemotes());
        // The tag's own quotes appear escaped in the JSON, so only its 16 hex digits are cut out
        // with substr(1, 16). This server sends no max-age, and the file then has no entry for
        // freshness.
        EXPECT_EQ(nstest::readFile(dir + name + ".meta"),
                  "{\"etag\":\"\\\"" + etag1.substr(1, 16) + "\\\"\",\"last_modified\":\"" + kLastModified + "\"}\n");
        for (const char* f : {"x_summary.meta", "old_summary", "old_summary.sig"}) EXPECT_FALSE(file::lstatPath(dir + f)) << f;
        EXPECT_TRUE(file::lstatPath(dir + "notes.txt"));
        EXPECT_TRUE(file::lstatPath(dir + "kept_summary"));

        get(server.url() + "_mark/2");
        ASSERT_TRUE(UpdateOstreeRemotes());
        get(server.url() + "_switch/v2");
        get(server.url() + "_mark/3");
        // The remote's URL is unchanged but now gives the second state, which differs in ETag
        // alone.
        ASSERT_TRUE(UpdateOstreeRemotes());
        EXPECT_EQ(nstest::readFile(dir + name + ".meta"),
                  "{\"etag\":\"\\\"" + etag2.substr(1, 16) + "\\\"\",\"last_modified\":\"" + kLastModified + "\"}\n");
        auto refs = ostree::summary::ListRefsBySummaryFile(dir + name);
        ASSERT_TRUE(refs);
        // The first state lists one ref and the second lists two, so a count of 2 shows that the
        // cached summary was replaced.
        EXPECT_EQ(refs->size(), 2u);
    });

    std::string cond = " inm=" + etag1 + " ims=" + kLastModified + " range=";
    EXPECT_EQ(requestsOf("1", 1), (std::vector<std::string>{"HEAD /repo/summary auth=none inm= ims= range=",
                                                         "GET /repo/summary auth=none inm= ims= range=",
                                                         "GET /repo/summary.sig auth=none inm= ims= range="}));
    // The stored validators go out with the HEAD, and an unchanged summary needs no further
    // request.
    EXPECT_EQ(requestsOf("2"), (std::vector<std::string>{"HEAD /repo/summary auth=none" + cond}));
    // The HEAD still carries the old tag, while the GETs that follow are unconditional so that
    // they bring the whole body.
    EXPECT_EQ(requestsOf("3", 1), (std::vector<std::string>{"HEAD /repo/summary auth=none" + cond,
                                                         "GET /repo/summary auth=none inm= ims= range=",
                                                         "GET /repo/summary.sig auth=none inm= ims= range="}));
}

TEST_F(SummaryRequests, RefusedHeadFallsBackToRangedGetAndFreshnessSkipsRequests) {
    ScriptServer server(src_.path(), log_, {"--head405", "--cache-control", "max-age=600"});
    std::string url = server.url() + "repo/";
    std::string etag1 = etagOf(src_.path() + "/repo/summary");
    std::string name = "127.0.0.1:" + std::to_string(server.port()) + "_repo_summary";

    nstest::runInPrivateNamespace([&] {
        enterUpgradeRoot(root_);
        addRemoteFile(url);
        const std::string dir = "/var/lib/vantrel/lists/";
        get(server.url() + "_mark/1");
        // Taken before the update so that the expiry can be bounded on both sides: with 1000
        // before and 1003 after, FreshUntil must lie between 1600 and 1603.
        int64_t before = Time::now().unix();
        ASSERT_TRUE(UpdateOstreeRemotes());
        auto meta = loadSummaryMeta(dir + name + ".meta");
        ASSERT_TRUE(meta && meta->found);
        EXPECT_EQ(meta->meta.ETag, etag1);
        EXPECT_EQ(meta->meta.LastModified, kLastModified);
        EXPECT_GE(meta->meta.FreshUntil, before + 600);
        EXPECT_LE(meta->meta.FreshUntil, Time::now().unix() + 600);

        get(server.url() + "_mark/2");
        // Runs within the 600 seconds of freshness, so the section for mark 2 must stay empty.
        ASSERT_TRUE(UpdateOstreeRemotes());
        // A deleted summary with fresh metadata is fetched again.
        ASSERT_TRUE(file::removeFile(dir + name));
        get(server.url() + "_mark/3");
        ASSERT_TRUE(UpdateOstreeRemotes());
        EXPECT_TRUE(file::lstatPath(dir + name));
    });

    std::vector<std::string> fetched = {"HEAD /repo/summary auth=none inm= ims= range=",
                                        "GET /repo/summary auth=none inm= ims= range=bytes=0-0",
                                        "GET /repo/summary auth=none inm= ims= range=",
                                        "GET /repo/summary.sig auth=none inm= ims= range="};
    // Two checks come in a fixed order here, the refused HEAD and then the one-byte GET; only the
    // lines after them are sorted.
    EXPECT_EQ(requestsOf("1", 2), fetched);
    EXPECT_TRUE(requestsOf("2").empty());
    std::string cond = " inm=" + etag1 + " ims=" + kLastModified + " range=";
    // The metadata outlived the deleted summary, so both checks still send its validators, but the
    // final GETs send none.
    EXPECT_EQ(requestsOf("3", 2), (std::vector<std::string>{"HEAD /repo/summary auth=none" + cond,
                                                         "GET /repo/summary auth=none" + cond + "bytes=0-0",
                                                         "GET /repo/summary auth=none inm= ims= range=",
                                                         "GET /repo/summary.sig auth=none inm= ims= range="}));
}

}  // namespace
}  // namespace vt::upgrade
