/*
 * Exercises the fetching and listing of summaries against real repositories made with the ostree
 * command line. The fixture commits into one archive repository, serves it over HTTP and registers
 * it as the remote of a second one, from which FetchSummary downloads into a separate directory.
 * ListRefsBySummaryFile is given both summaries that ostree wrote and files serialised here with
 * GVariant, which can hold ref orders and checksum lengths that ostree would not write. A test
 * that needs a summary must commit and then update it before it fetches, since a commit alone
 * leaves the remote without one.
 */
#include "pkg/ostree/summary/summary.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/ostree/pull/testrepo.h"

namespace vt::ostree::summary {
namespace {

using namespace vt::ostree::testrepo;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

class SummaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        src = tmp.path() + "/src";
        dst = tmp.path() + "/dst";
        lists = tmp.path() + "/lists";
        fs::create_directories(lists);
        // Archive mode is the repository format meant for serving over plain HTTP, and it can be
        // written without root.
        mustRun({"ostree", "init", "--repo=" + src, "--mode=archive"});
        mustRun({"ostree", "init", "--repo=" + dst, "--mode=archive"});
        writeFile(tmp.path() + "/tree/usr/share/doc/readme", "hello\n");
    }

    // All branches get the same file tree. This does not write a summary, so a test that wants one
    // runs "ostree summary -u" after its last commit.
    void commit(const std::string& branch) {
        mustRun({"ostree", "commit", "--repo=" + src, "--branch=" + branch, "--tree=dir=" + tmp.path() + "/tree",
                 "--generate-sizes"});
    }

    // Asks ostree itself for a ref's commit, which gives the tests an answer that does not depend
    // on the summary reader. The output ends in a newline that would spoil the comparison with a
    // checksum, so only the text before it is kept.
    std::string revParse(const std::string& ref) {
        std::string out = mustRun({"ostree", "rev-parse", "--repo=" + src, ref}).out;
        return out.substr(0, out.find('\n'));
    }

    // The server has to run before the remote is added, because the remote's URL comes from it.
    // Call this once per test: ostree refuses to add a remote name that exists. Files put into src
    // later are served too, which the signature test relies on.
    void serve() {
        server = std::make_unique<HttpServer>(src);
        mustRun({"ostree", "remote", "add", "--repo=" + dst, "--no-gpg-verify", "origin", server->url()});
    }

    TempDir tmp;
    std::string src, dst, lists;
    // Declared after tmp and therefore destroyed before it, so the server is gone by the time the
    // directory it serves is cleaned up.
    std::unique_ptr<HttpServer> server;
};

TEST_F(SummaryTest, FetchSavesTheServedSummaryAndSignatures) {
    commit("bookworm/foo/1.0/amd64");
    commit("bookworm/bar/2.0/amd64");
    mustRun({"ostree", "summary", "--repo=" + src, "-u"});
    serve();
    std::string file = lists + "/origin";

    ::testing::internal::CaptureStdout();
    auto r = FetchSummary(dst, "origin", file);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    std::string served = readFile(src + "/summary");
    EXPECT_EQ(readFile(file), served);
    // The remote has no summary.sig yet, so no signature file may appear, not even an empty one.
    EXPECT_FALSE(fs::exists(file + ".sig"));
    // The whole output is compared, so an additional line fails the test as well.
    EXPECT_EQ(out, sprintf("Fetching summary from remote 'origin'...\n"
                           "Summary fetched successfully (size: %zu bytes)\n"
                           "Successfully saved %zu bytes to %s\n",
                           served.size(), served.size(), file));

    // The explicit length keeps the leading NUL byte; from the literal alone the string would end
    // up empty. The NUL and 0xff bytes show that signatures are carried as binary data and not as
    // text.
    writeFile(src + "/summary.sig", std::string("\x00\x01sig\xff", 6));
    ::testing::internal::CaptureStdout();
    // This fetch writes over the file of the first one, so replacing an existing summary is
    // covered too.
    r = FetchSummary(dst, "origin", file);
    out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value()) << r.error().text() << out;
    EXPECT_EQ(readFile(file), served);
    EXPECT_EQ(readFile(file + ".sig"), readFile(src + "/summary.sig"));
    EXPECT_THAT(out, HasSubstr(sprintf("Signatures fetched successfully (size: 6 bytes)\n"
                                       "Successfully saved 6 bytes to %s.sig\n"
                                       "Successfully saved signatures to: %s.sig\n",
                                       file, file)));
}

// The signature file is written only when the remote serves signatures; otherwise one from before
// stays byte for byte.
TEST_F(SummaryTest, FetchWithoutSignaturesKeepsAnEarlierSignatureFile) {
    commit("bookworm/foo/1.0/amd64");
    mustRun({"ostree", "summary", "--repo=" + src, "-u"});
    serve();
    std::string file = lists + "/origin";
    writeFile(file + ".sig", "earlier");

    ::testing::internal::CaptureStdout();
    auto r = FetchSummary(dst, "origin", file);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(readFile(file), readFile(src + "/summary"));
    EXPECT_EQ(readFile(file + ".sig"), "earlier");
    EXPECT_THAT(out, ::testing::Not(HasSubstr("Signatures")));
}

TEST_F(SummaryTest, FetchFailuresNameTheRemoteAndTheFile) {
    commit("bookworm/foo/1.0/amd64");
    serve();  // no summary on the remote
    std::string file = lists + "/origin";

    struct Case {
        std::string name, repo, remote, file, error, stderrText;
    };
    // The first three cases are turned down for their arguments. The others get as far as the
    // fetch, where the cause goes to standard error and the returned error has the same form
    // whatever went wrong.
    const std::vector<Case> cases = {
        {"no repository path", "", "origin", file, "repository path cannot be empty", ""},
        {"no remote", dst, "", file, "remote name cannot be empty", ""},
        {"no file", dst, "origin", "", "file name cannot be empty", ""},
        {"no summary", dst, "origin", file, "failed to fetch summary from remote 'origin' to file '" + file + "'",
         "Remote server has no summary file\n"},
        {"unknown remote", dst, "nosuch", file, "failed to fetch summary from remote 'nosuch' to file '" + file + "'",
         "Failed to fetch summary: "},
        {"missing repository", tmp.path() + "/missing", "origin", file,
         "failed to fetch summary from remote 'origin' to file '" + file + "'", "Failed to open repository: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        auto r = FetchSummary(c.repo, c.remote, c.file);
        // Both captures end before the first ASSERT, which leaves the test when it fails; gtest
        // does not allow a new capture while one is still open.
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), c.error);
        // An empty stderrText marks a rejected argument: the check must come before any output,
        // even the "Fetching summary" line.
        if (c.stderrText.empty()) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(err, "");
        } else {
            // Only the start is compared, because the reason after it comes from the libraries or
            // the system.
            EXPECT_THAT(err, ::testing::StartsWith(c.stderrText));
        }
        // A failed fetch may leave neither a partial summary nor a temporary file behind.
        EXPECT_TRUE(fs::is_empty(lists));
    }
}

// Spells the hexadecimal form of a checksum made of one repeated byte: 32 times "ab" gives the 64
// digits of 32 bytes 0xab.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

// A summary file as a remote would serve it, with checksums of any length.
void writeSummary(const std::string& path, const std::vector<std::pair<std::string, std::string>>& refs) {
    GVariantBuilder b;
    // One entry per ref: its name, then the commit size, the raw checksum bytes and a metadata
    // dictionary. The type is spelled out in full so that an empty list of refs still ends as a
    // valid array.
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(s(taya{sv}))"));
    for (const auto& [name, csum] : refs) {
        // The size is cast because g_variant_new takes variable arguments and reads 64 bits for
        // "t". The checksum goes in with its own length, which lets a test write one that is too
        // short.
        g_variant_builder_add_value(
            &b, g_variant_new("(s(t@ay@a{sv}))", name.c_str(), guint64(1234),
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, csum.data(), csum.size(), 1),
                              g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    }
    // A new GVariant has a floating reference; sinking it makes this function the owner, and the
    // unref at the end then frees the whole tree, as the parts were taken over by it.
    GVariant* v = g_variant_ref_sink(g_variant_new("(@a(s(taya{sv}))@a{sv})", g_variant_builder_end(&b),
                                                   g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    // The serialised bytes belong to v and may contain NULs, so they are copied with their size
    // before v is released.
    writeFile(path, std::string(static_cast<const char*>(g_variant_get_data(v)), g_variant_get_size(v)));
    g_variant_unref(v);
}

TEST_F(SummaryTest, ListRefsInTheSummarysOrder) {
    // Committed out of alphabetical order, so that a sorted result cannot come from the order of
    // the commits.
    for (const char* ref : {"bookworm/zeta/1/amd64", "bookworm/alpha/2/amd64", "bookworm/mid/3/all"}) commit(ref);
    mustRun({"ostree", "summary", "--repo=" + src, "-u"});
    auto refs = ListRefsBySummaryFile(src + "/summary");
    ASSERT_TRUE(refs.has_value()) << refs.error().text();
    std::vector<std::string> names;
    for (const auto& r : *refs) {
        names.push_back(r.Name);
        EXPECT_EQ(r.Checksum, revParse(r.Name));
    }
    // The library writes summaries sorted by name.
    EXPECT_EQ(names, (std::vector<std::string>{"bookworm/alpha/2/amd64", "bookworm/mid/3/all", "bookworm/zeta/1/amd64"}));

    // A summary that lists its refs in another order keeps that order.
    std::string a(32, '\xab'), b(32, '\x01');
    writeSummary(lists + "/unsorted", {{"zeta", a}, {"alpha", b}});
    refs = ListRefsBySummaryFile(lists + "/unsorted");
    ASSERT_TRUE(refs.has_value()) << refs.error().text();
    // An ASSERT, since the indexing below needs both entries.
    ASSERT_EQ(refs->size(), 2u);
    EXPECT_EQ((*refs)[0].Name, "zeta");
    EXPECT_EQ((*refs)[0].Checksum, repeat("ab", 32));
    EXPECT_EQ((*refs)[1].Name, "alpha");
    // Each byte gives two digits, so 0x01 must keep its leading zero.
    EXPECT_EQ((*refs)[1].Checksum, repeat("01", 32));

    // A well-formed summary without refs is a success with an empty list, unlike the file of zero
    // bytes in the failure test.
    writeSummary(lists + "/empty", {});
    refs = ListRefsBySummaryFile(lists + "/empty");
    ASSERT_TRUE(refs.has_value()) << refs.error().text();
    EXPECT_TRUE(refs->empty());
}

TEST_F(SummaryTest, ListRefsFailures) {
    // The first ref is valid and the second is one byte short: one bad entry fails the whole
    // listing instead of giving a partial one.
    writeSummary(lists + "/short", {{"first", std::string(32, '\x11')}, {"second", std::string(31, '\x22')}});
    struct Case {
        std::string name, path, error;
    };
    const std::vector<Case> cases = {
        {"empty path", "", "summary file path cannot be empty"},
        {"missing file", lists + "/missing",
         "remote list error: Error opening file " + lists + "/missing: No such file or directory (code: 1)"},
        {"short checksum", lists + "/short", "remote list error: Invalid checksum of length 31 expected 32 (code: 0)"},
        // Neither may hang nor read without end.
        {"fifo", lists + "/fifo", "remote list error: Error reading file " + lists + "/fifo: not a regular file (code: 6)"},
        {"device", lists + "/zero", "remote list error: Error reading file " + lists + "/zero: not a regular file (code: 6)"},
        // Bytes that are no summary are an error, not a summary without refs.
        {"truncated", lists + "/truncated", "remote list error: " + lists + "/truncated is not a valid summary file (code: 35)"},
        {"random", lists + "/random", "remote list error: " + lists + "/random is not a valid summary file (code: 35)"},
        {"empty", lists + "/zero-bytes", "remote list error: " + lists + "/zero-bytes is not a valid summary file (code: 35)"},
    };
    // The table above holds only paths; the files behind them are made from here on, and "missing"
    // stays absent. Opening a fifo without a writer would normally block, and /dev/zero has no
    // end.
    ASSERT_EQ(::mkfifo((lists + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", (lists + "/zero").c_str()), 0);
    writeSummary(lists + "/whole", {{"first", std::string(32, '\x11')}, {"second", std::string(32, '\x22')}});
    std::string whole = testrepo::readFile(lists + "/whole");
    // GVariant keeps the offsets of a container's parts at its end, so cutting the tail breaks the
    // layout although the first entries are still there.
    testrepo::writeFile(lists + "/truncated", whole.substr(0, whole.size() - 9));
    std::string noise;
    // A fixed formula gives the same noise in each run: the bytes start 13, 151, 38.
    for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919 + 13) % 251);
    testrepo::writeFile(lists + "/random", noise);
    testrepo::writeFile(lists + "/zero-bytes", "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refs = ListRefsBySummaryFile(c.path);
        ASSERT_FALSE(refs.has_value());
        EXPECT_EQ(refs.error().text(), c.error);
    }
}

// A full file system must not leave a truncated summary where the last good one was.
TEST_F(SummaryTest, FailedWriteKeepsThePreviousSummary) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    commit("bookworm/foo/1.0/amd64");
    // The padding makes the summary larger than 40000 bytes, more than the 16 KiB file system
    // below can hold, while the short "previous" fits. The inner quotes are GVariant text syntax
    // for a string.
    mustRun({"ostree", "summary", "--repo=" + src, "-u", "--add-metadata=pad='" + std::string(40000, 'x') + "'"});
    serve();
    std::string file = lists + "/origin";

    nstest::runInPrivateNamespace([&] {
        ASSERT_TRUE(nstest::mountTmpfs(lists, "size=16k"));
        ASSERT_TRUE(nstest::writeFile(file, "previous"));
        auto r = FetchSummary(dst, "origin", file);
        EXPECT_FALSE(r.has_value()) << "success reported";
        EXPECT_EQ(readFile(file), "previous");
        // Only the old summary may be in the directory; a temporary file left by the failed write
        // would make the count 2.
        EXPECT_EQ(std::distance(fs::directory_iterator(lists), fs::directory_iterator()), 1) << "leftovers";
    });
}

}  // namespace
}  // namespace vt::ostree::summary
