/*
 * Drives the two-step pull against a real archive repository that a local HTTP server hands out,
 * and checks sizes, printed text, progress reports and failures. A test first commits random trees
 * to src, then starts the server and registers it in dst as origin, and only then pulls: a summary
 * has to be written after the commits it should list. Expected sizes are measured on disk as the
 * .filez objects that src has and dst lacks, so they must be taken before PullAll fills dst.
 * Output is captured around the steps because its wording is part of what is checked.
 */
#include "pkg/ostree/pull/pull.h"

#include <filesystem>
#include <thread>

#include <glib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/ostree/pull/testrepo.h"

namespace vt::ostree::pull {
namespace {

using namespace vt::ostree::testrepo;
using ::testing::HasSubstr;
using ::testing::Not;

// Holds the repositories and the server of one test. GoogleTest builds a new fixture for each
// test, so none sees another's objects.
class PullTest : public ::testing::Test {
protected:
    // Archive mode on both sides stores a file object as .filez under the same relative path,
    // which missingFilezBytes needs to match them.
    void SetUp() override {
        src = tmp.path() + "/src";
        dst = tmp.path() + "/dst";
        mustRun({"ostree", "init", "--repo=" + src, "--mode=archive"});
        mustRun({"ostree", "init", "--repo=" + dst, "--mode=archive"});
    }

    // A tree of `count` random files of `size` bytes, plus the files of `shared`.
    std::string tree(const std::string& name, int count, size_t size, const std::vector<std::string>& shared = {}) {
        std::string dir = tmp.path() + "/trees/" + name;
        // Random bytes hardly compress and do not repeat, so each file becomes an object of its
        // own whose archived size stays near `size`.
        for (int i = 0; i < count; i++) writeRandomFile(dir + "/usr/share/" + name + "/f" + std::to_string(i), size);
        // A shared name must be a tree built earlier. Only that tree's own directory is copied,
        // not what it shares in turn: app2 with {"app1"} gets the 4 files of app1 but not the 3 of
        // base. Equal files have equal checksums, so the copies add no new file objects.
        for (const auto& s : shared) {
            std::filesystem::create_directories(dir + "/usr/share/" + s);
            std::filesystem::copy(tmp.path() + "/trees/" + s + "/usr/share/" + s, dir + "/usr/share/" + s,
                                  std::filesystem::copy_options::recursive);
        }
        return dir;
    }

    // The default option makes ostree record the ostree.sizes list that step 1 adds up. Passing
    // `extra` replaces it, so {} gives a commit without sizes.
    void commit(const std::string& branch, const std::string& dir, std::vector<std::string> extra = {"--generate-sizes"}) {
        std::vector<std::string> argv{"ostree", "commit", "--repo=" + src, "--branch=" + branch, "--tree=dir=" + dir};
        argv.insert(argv.end(), extra.begin(), extra.end());
        mustRun(argv);
    }

    // Call it after the commits, since the summary lists the refs that exist at that moment, and
    // once per test, since adding the remote origin a second time fails.
    void serve(double delay = 0) {
        mustRun({"ostree", "summary", "--repo=" + src, "-u"});
        server = std::make_unique<HttpServer>(src, delay);
        mustRun({"ostree", "remote", "add", "--repo=" + dst, "--no-gpg-verify", "origin", server->url()});
    }

    std::string revParse(const std::string& repo, const std::string& ref) {
        auto r = mustRun({"ostree", "rev-parse", "--repo=" + repo, ref});
        return r.out;
    }

    // Members are destroyed in reverse order, so the server process is gone before tmp removes the
    // directory it serves.
    TempDir tmp;
    std::string src, dst;
    std::unique_ptr<HttpServer> server;
};

TEST_F(PullTest, TwoStepsCountMissingObjectsOnceAndPullEverything) {
    commit("base", tree("base", 3, 4000));
    commit("app1", tree("app1", 4, 9000, {"base"}));
    commit("app2", tree("app2", 2, 20000, {"app1"}));
    serve();
    // The base is already local: what app1 shares with it costs nothing.
    mustRun({"ostree", "pull", "--repo=" + dst, "--mirror", "origin", "base"});

    Puller p = NewPuller();
    ::testing::internal::CaptureStdout();
    auto r = p.PullCommitOnly(dst, "origin", {"app1", "app2"}, 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value()) << r.error().text() << "\n" << out;
    EXPECT_FALSE(p.Failed());
    EXPECT_EQ(p.RemoteRefs(), (std::vector<std::string>{"app1", "app2"}));

    // Step 1 brought only commits, so dst still lacks the 4 files of app1 and the 2 of app2.
    // Measured after PullAll, this would be 0.
    uint64_t expected = missingFilezBytes(src, dst);
    // The six files hold 4 * 9000 + 2 * 20000 = 76000 random bytes, well above this bound, which
    // keeps the next check from comparing two zeros.
    EXPECT_GT(expected, 6u * 9000);
    EXPECT_EQ(p.Size(), expected);
    // One marker for each of the two commits, whose content is still incomplete.
    EXPECT_EQ(commitPartials(dst).size(), 2u);

    EXPECT_THAT(out, HasSubstr("=== Step 1: Initialize and Pull Commits ===\nConfiguration:\n"
                               "   Repository path: " + dst + "\n   Remote name: origin\n"
                               "   Refs to pull (2 total):\n     1. app1\n     2. app2\n\n"
                               "Opening repository at: " + dst + "\n"
                               "Fetching remote summary from 'origin'...\n"
                               "Summary fetched successfully (size: "));
    EXPECT_THAT(out, HasSubstr("Warning: No signatures data received\nStarting first pull (commits only)...\n"
                               "First pull success: TRUE\nCalculating download requirements...\n"
                               "Analyzing download requirements for 2 refs...\n" + std::string(60, '=') + "\n"));
    // The size lists count metadata objects as well; only the file objects are added up.
    EXPECT_THAT(out, HasSubstr("=\nRef app1: "));
    EXPECT_THAT(out, HasSubstr(" content objects\nRef app2: "));
    // app1 lists 4 + 3 files and app2 lists 2 + 4, which leaves 9 distinct ones. The 3 of base are
    // in this count although they add no bytes to the download.
    EXPECT_THAT(out, HasSubstr(std::string(60, '=') + "\nStatistics:\n"
                               "  Total content objects (after deduplication): 9\n"));
    char* sizeText = g_format_size(expected);
    std::string human = sizeText;
    g_free(sizeText);
    EXPECT_THAT(out, HasSubstr("  Actual download size needed: " + human + "\nTotal download size: " + human + "\n"));
    EXPECT_THAT(out, ::testing::EndsWith("=== Step 1 Completed Successfully ===\n\n"));

    std::vector<ProgressUpdateInfo> reports;
    ::testing::internal::CaptureStdout();
    r = p.PullAll([&](const ProgressUpdateInfo& info) { reports.push_back(info); }, 0);
    out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value()) << r.error().text() << "\n" << out;
    // Compared as a whole, so an extra line or a changed order fails here too.
    EXPECT_EQ(out, "=== Step 2: Pull All Data ===\nTotal download size (from step 1): " + human +
                       "\nStarting second pull from remote 'origin' (all data)...\n"
                       "Using cached summary data from step 1\nUsing cached signature data from step 1\n"
                       "Second pull success: TRUE\n\n=== Step 2 Completed Successfully ===\n"
                       "Pull operation completed successfully!\n");
    EXPECT_FALSE(reports.empty());
    // The size stays the figure of step 1, though nothing is missing any more.
    EXPECT_EQ(p.Size(), expected);
    EXPECT_EQ(missingFilezBytes(src, dst), 0u);
    EXPECT_TRUE(commitPartials(dst).empty());
    mustRun({"ostree", "fsck", "--repo=" + dst});
    EXPECT_EQ(revParse(dst, "app1"), revParse(src, "app1"));
    EXPECT_EQ(revParse(dst, "app2"), revParse(src, "app2"));
}

TEST_F(PullTest, ProgressArrivesWhileThePullRuns) {
    // Slow object requests make the pull last a few seconds, long enough for the library's
    // once-a-second reports.
    commit("big", tree("big", 160, 16384));
    // The server sleeps for one object request at a time, so 160 files at 12 ms each hold the pull
    // for at least 1.92 seconds.
    serve(0.012);

    Puller p = NewPuller();
    ::testing::internal::CaptureStdout();
    auto r = p.PullCommitOnly(dst, "origin", {"big"}, 0);
    ASSERT_TRUE(r.has_value()) << r.error().text() << ::testing::internal::GetCapturedStdout();
    std::vector<ProgressUpdateInfo> reports;
    std::vector<std::thread::id> threads;
    r = p.PullAll(
        [&](const ProgressUpdateInfo& info) {
            reports.push_back(info);
            threads.push_back(std::this_thread::get_id());
        },
        0);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value()) << r.error().text() << out;

    // One report has to come from the middle of the pull and one from its end; the checks below
    // compare the two.
    ASSERT_GE(reports.size(), 2u) << "no report before the end of the pull";
    const ProgressUpdateInfo& first = reports.front();
    EXPECT_LT(first.Fetched, first.Requested);
    EXPECT_LT(first.BytesTransferred, reports.back().BytesTransferred);
    // Only a lower bound, so that objects other than the 160 files may be in the count.
    EXPECT_GE(reports.back().Fetched, 160u);
    EXPECT_EQ(reports.back().Fetched, reports.back().Requested);
    EXPECT_GE(reports.back().ElapsedSeconds, 1u);
    EXPECT_THAT(reports.back().Status, HasSubstr("content objects fetched"));
    for (const auto& info : reports) EXPECT_EQ(info.NeedDownloadSize, p.Size());
    // The callback runs on the thread that called PullAll, which is why the two vectors need no
    // lock.
    for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
    // The directory "empty" is never created, so everything in src counts as missing. dst is
    // complete by now and would give 0.
    EXPECT_EQ(p.Size(), missingFilezBytes(src, tmp.path() + "/empty"));

    // Nothing the library still has queued may reach the callback once the pull is over.
    size_t seen = reports.size();
    // FALSE makes an iteration return at once instead of waiting, so the loop ends when the
    // default context has nothing ready.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(reports.size(), seen);
}

// An ostree.sizes entry: checksum bytes, archived and unpacked size as varints, object type.
std::string sizesMetadata(const std::string& checksum, uint64_t archived, uint64_t unpacked) {
    std::vector<unsigned> bytes;
    // Two hex digits make one byte: 64 digits become 32 bytes.
    for (size_t i = 0; i < checksum.size(); i += 2) bytes.push_back(std::stoul(checksum.substr(i, 2), nullptr, 16));
    // Seven bits per byte, lowest first, with the high bit set while more follow. 1000 = 7 * 128 +
    // 104 becomes 232 (104 + 128), 7; the value 5 is the single byte 5. The do-while gives zero a
    // byte as well.
    for (uint64_t v : {archived, unpacked}) {
        do {
            unsigned b = v & 0x7f;
            v >>= 7;
            bytes.push_back(v ? (b | 0x80) : b);
        } while (v);
    }
    bytes.push_back(1);  // a file object
    // Built as GVariant text, in which "byte" before the first element sets the type for the whole
    // inner array.
    std::string text = "ostree.sizes=[[byte ";
    for (size_t i = 0; i < bytes.size(); i++) text += (i ? ", " : "") + std::to_string(bytes[i]);
    return text + "]]";
}

TEST_F(PullTest, FirstRefThatListsAnObjectDecidesItsSize) {
    std::string dir = tree("app1", 3, 12000);
    commit("app1", dir);
    // One of app1's objects, listed by another commit with a made-up archived size.
    std::string object, objectPath;
    // An object lies at objects/<first 2 digits>/<other 62>.filez, so directory name and stem
    // together give the checksum. The length check after the loop also catches finding none.
    for (const auto& e : std::filesystem::recursive_directory_iterator(src + "/objects")) {
        if (e.path().extension() != ".filez") continue;
        objectPath = e.path();
        object = e.path().parent_path().filename().string() + e.path().stem().string();
        break;
    }
    ASSERT_EQ(object.size(), 64u);
    uint64_t real = std::filesystem::file_size(objectPath);
    // Same tree, hence the same objects, but the list holds a single entry and claims 1000
    // archived bytes for it.
    commit("fake", dir, {"--add-metadata=" + sizesMetadata(object, 1000, 5)});
    serve();
    uint64_t all = missingFilezBytes(src, dst);

    struct Case {
        std::vector<std::string> refs;
        uint64_t size;
    };
    // With app1 first the real size is entered and the later claim of 1000 is ignored. With fake
    // first that object counts 1000, and app1 adds only its other two: of about 36000 bytes, some
    // 12000 go and 1000 come back.
    for (const Case& c : {Case{{"app1", "fake"}, all}, Case{{"fake", "app1"}, all - real + 1000}}) {
        SCOPED_TRACE(c.refs[0]);
        // A new repository per case, so the second does not start with the commits the first has
        // fetched.
        TempDir local;
        std::string repo = local.path() + "/repo";
        mustRun({"ostree", "init", "--repo=" + repo, "--mode=archive"});
        mustRun({"ostree", "remote", "add", "--repo=" + repo, "--no-gpg-verify", "origin", server->url()});
        Puller p = NewPuller();
        ::testing::internal::CaptureStdout();
        auto r = p.PullCommitOnly(repo, "origin", c.refs, 0);
        std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(p.Size(), c.size) << out;
        EXPECT_THAT(out, HasSubstr("Total content objects (after deduplication): 3\n"));
    }
}

TEST_F(PullTest, RefWithoutSizesIsReportedAndCountsNothing) {
    commit("app1", tree("app1", 3, 10000));
    // Measured before "plain" is committed, so its three files are not in the figure.
    uint64_t app1Bytes = missingFilezBytes(src, dst);
    commit("plain", tree("plain", 3, 30000), {});
    serve();

    Puller p = NewPuller();
    ::testing::internal::CaptureStdout();
    // The ref without sizes comes first, to show that step 1 goes on to the refs after it.
    auto r = p.PullCommitOnly(dst, "origin", {"plain", "app1"}, 1u << 30);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_THAT(out, HasSubstr("\n✗ plain: Commit for ref plain does not contain ostree.sizes metadata. "
                               "Please recreate the commit with --generate-sizes: "));
    EXPECT_THAT(out, HasSubstr("Ref app1: "));
    EXPECT_EQ(p.Size(), app1Bytes);

    // A speed limit is passed on; this library ignores it, and the pull still completes.
    ::testing::internal::CaptureStdout();
    r = p.PullAll(nullptr, 1u << 30);
    out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // The files of "plain" are pulled too; only the announced size leaves them out.
    EXPECT_EQ(missingFilezBytes(src, dst), 0u);
    EXPECT_EQ(p.Size(), app1Bytes);
}

TEST_F(PullTest, RemoteWithoutSummaryIsPulledFromItsRefs) {
    commit("app1", tree("app1", 4, 9000));
    // serve() is bypassed because it would write a summary.
    server = std::make_unique<HttpServer>(src);
    mustRun({"ostree", "remote", "add", "--repo=" + dst, "--no-gpg-verify", "origin", server->url()});

    Puller p = NewPuller();
    ::testing::internal::CaptureStdout();
    auto r = p.PullCommitOnly(dst, "origin", {"app1"}, 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value()) << r.error().text() << out;
    EXPECT_THAT(out, HasSubstr("Warning: No summary data received\nWarning: No signatures data received\n"));
    EXPECT_EQ(p.Size(), missingFilezBytes(src, dst));

    ::testing::internal::CaptureStdout();
    r = p.PullAll(nullptr, 0);
    out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value()) << r.error().text() << out;
    // Step 1 received neither summary nor signatures, so step 2 has nothing to reuse.
    EXPECT_THAT(out, Not(HasSubstr("Using cached")));
    EXPECT_EQ(missingFilezBytes(src, dst), 0u);
    mustRun({"ostree", "fsck", "--repo=" + dst});
}

TEST_F(PullTest, StepsRefuseOutOfOrderAndReportFailures) {
    commit("app1", tree("app1", 2, 5000));
    serve();

    // `error` is matched as a prefix, the two output texts as substrings, since the library's own
    // wording follows them.
    struct Case {
        std::string name, repo, remote;
        std::vector<std::string> refs;
        std::string error, stdoutText, stderrText;
    };
    // Each case gets one stage further than the one before: argument check, opening the
    // repository, fetching the summary, pulling the commits.
    const std::vector<Case> cases = {
        {"no refs", dst, "origin", {}, "refs is empty", "", ""},
        {"no repository", tmp.path() + "/missing", "origin", {"app1"}, "pull commit only failed: ", "",
         "Failed to open repository: "},
        {"unknown remote", dst, "nosuch", {"app1"}, "pull commit only failed: ", "", "Failed to fetch summary: "},
        {"unknown ref", dst, "origin", {"app1", "nosuch"}, "pull commit only failed: ", "First pull success: FALSE\n",
         "First pull failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Puller p = NewPuller();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        auto r = p.PullCommitOnly(c.repo, c.remote, c.refs, 0);
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r.has_value());
        EXPECT_THAT(r.error().text(), ::testing::StartsWith(c.error));
        EXPECT_THAT(out, HasSubstr(c.stdoutText));
        EXPECT_THAT(err, HasSubstr(c.stderrText));
        EXPECT_EQ(p.Size(), 0u);
        // An empty ref list is turned down before the step starts and does not mark the puller as
        // failed.
        bool failed = c.refs.size() > 0;
        EXPECT_EQ(p.Failed(), failed);
        auto all = p.PullAll(nullptr, 0);
        ASSERT_FALSE(all.has_value());
        // A failed step 1 is remembered and refuses PullAll; a step 1 that never started is
        // reported as a wrong order of calls.
        EXPECT_EQ(all.error().text(), failed ? "pull commit only failed" : "must call PullCommitOnly before PullAll");
    }

    Puller p = NewPuller();
    p.Destroy();
    p.Destroy();
    EXPECT_EQ(p.Size(), 0u);
    // The arguments are valid here, so the error can only come from the destroyed state.
    EXPECT_EQ(p.PullCommitOnly(dst, "origin", {"app1"}, 0).error().text(), "puller is nil");
    EXPECT_EQ(p.PullAll(nullptr, 0).error().text(), "puller is nil");
}

TEST_F(PullTest, SecondStepFailureIsReported) {
    commit("app1", tree("app1", 3, 8000));
    serve();
    Puller p = NewPuller();
    ::testing::internal::CaptureStdout();
    auto r = p.PullCommitOnly(dst, "origin", {"app1"}, 0);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    uint64_t size = p.Size();
    EXPECT_GT(size, 0u);

    // The commits are already local but their files are not, so PullAll still needs the server and
    // must fail.
    server.reset();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    r = p.PullAll(nullptr, 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text(), ::testing::StartsWith("pull all failed: "));
    EXPECT_THAT(out, HasSubstr("Second pull success: FALSE\n"));
    EXPECT_THAT(out, Not(HasSubstr("Completed")));
    EXPECT_THAT(err, ::testing::StartsWith("\nError during second pull: "));
    EXPECT_TRUE(p.Failed());
    EXPECT_EQ(p.Size(), size);
    // Both steps share one failure state, so a retry after a failed PullAll is refused with this
    // text without a new attempt.
    EXPECT_EQ(p.PullAll(nullptr, 0).error().text(), "pull commit only failed");
    // The content never arrived, so the commit is still marked as partial.
    EXPECT_FALSE(commitPartials(dst).empty());
}

}  // namespace
}  // namespace vt::ostree::pull
