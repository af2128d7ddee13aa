// The decisions of the planners that need no apt: the origin and mirror tests, .deb
// verification, the percentage, the plan's log text and the query program's answer.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/global/global.h"
#include "internal/subcmd/upgrade/base/naming.h"
#include "internal/subcmd/upgrade/plan/plan.h"
#include "pkg/base/fd.h"
#include "pkg/mount/nstest/nstest.h"
#include "pkg/ostree/pull/testrepo.h"

namespace vt::upgrade {
namespace {

using ostree::testrepo::TempDir;

// Each row writes its domains into a configuration file, loads it and judges one origin against
// it.
TEST(OriginTest, PreferredDomains) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    struct Case {
        std::string domains, origin;
        bool thirdParty;
    };
    const std::vector<Case> cases = {
        {"alpha,beta", "x.beta.org", false},
        {"alpha,beta", "c.org", true},
        {"alpha, beta", "x.beta.org", true},  // the parts are not trimmed: " beta" is not in it
        {"alpha, beta", "x beta.org", false},
        {"alpha,", "anything", false},        // an empty part is in every origin
        {"alpha", "", false},
        {"", "c.org", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domains + " / " + c.origin);
        // The configuration loads once a process: each case in a child of its own.
        nstest::runInPrivateNamespace([&] {
            ASSERT_TRUE(nstest::makeDirs("/tmp/cfg/etc/vantrel"));
            ASSERT_TRUE(nstest::writeFile("/tmp/cfg/etc/vantrel/vantrel.conf",
                                          "[global]\nostree-preferred-domains = " + c.domains + "\n"));
            global::loadConfig("/tmp/cfg");
            // Checks that the loader keeps the value exactly, inner space and trailing comma
            // included. Were it trimmed on loading, the rows about untrimmed and empty parts would
            // no longer test isFromThirdPartyRepo.
            ASSERT_EQ(global::config().ostreePreferredDomains, c.domains);
            EXPECT_EQ(isFromThirdPartyRepo(c.origin), c.thirdParty);
        });
    }
}

// The fake query captures its state by reference: every step sets reply or fail first and then
// calls the mirror test. The arguments it receives collect in asked, which shows both whether the
// query was reached and with which URI.
TEST(MirrorTest, AnswersOfTheQuery) {
    const RoutellesConfig on{true, "http://main/debian", "http://mirror/debian"};
    std::vector<std::string> asked;
    std::string reply;
    bool fail = false;
    RoutelleQuery query = [&](const std::string& uri, const std::string& main, const std::string& mirror) -> Result<std::string> {
        asked.push_back(uri + " " + main + " " + mirror);
        if (fail) return errorf("the service is gone");
        return reply;
    };
    // The resolver is shared by the whole process, so it is saved here and put back further down.
    // The replacement keeps the test off the network and redirects a single URI.
    RedirectResolver saved = redirectResolver();
    redirectResolver() = [](const std::string& uri) -> Result<std::string> {
        if (uri == "http://main/debian/redirected.deb") return std::string("http://main/debian/final.deb");
        return uri;
    };
    const std::string uri = "http://main/debian/pool/x.deb";

    // No settings, not enabled, or a prefix missing: no question is asked.
    for (const auto& cfg : std::vector<std::optional<RoutellesConfig>>{
             std::nullopt, RoutellesConfig{false, on.MainSource, on.MirrorSource}, RoutellesConfig{true, "", on.MirrorSource},
             RoutellesConfig{true, on.MainSource, ""}})
        EXPECT_FALSE(checkThirdPartyMirrorWithQuery(cfg, uri, query));
    EXPECT_TRUE(asked.empty());

    // The service returns the package's own URI, so no mirror is in use.
    reply = uri;
    EXPECT_FALSE(checkThirdPartyMirrorWithQuery(on, uri, query));
    // A different URL that still begins with the main source counts as official.
    reply = "http://main/debian/other/x.deb";
    EXPECT_FALSE(checkThirdPartyMirrorWithQuery(on, uri, query));
    // Neither the target nor below the main source, so the package has to go through apt.
    reply = "http://elsewhere/x.deb";
    EXPECT_TRUE(checkThirdPartyMirrorWithQuery(on, uri, query));
    // The reply still holds the foreign URL from the step above, so the false here comes from the
    // failure alone.
    fail = true;
    EXPECT_FALSE(checkThirdPartyMirrorWithQuery(on, uri, query));
    fail = false;
    // The query gets the URI after its redirects.
    reply = "http://elsewhere/final.deb";
    EXPECT_TRUE(checkThirdPartyMirrorWithQuery(on, "http://main/debian/redirected.deb", query));
    EXPECT_EQ(asked.back(), "http://main/debian/final.deb http://main/debian http://mirror/debian");

    // The real resolver refuses other schemes; the query then gets the URI unchanged.
    redirectResolver() = saved;
    auto ftp = resolveHTTPRedirects("ftp://main/x.deb");
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().text(), "not an HTTP URL: ftp://main/x.deb");
    // The resolver's refusal is only a warning to the mirror test. The query is still asked, and
    // the reply left from the previous step lies outside the main source, hence true.
    EXPECT_TRUE(checkThirdPartyMirrorWithQuery(on, "ftp://main/x.deb", query));
    EXPECT_EQ(asked.back(), "ftp://main/x.deb http://main/debian http://mirror/debian");
}

TEST(DebVerification, SizeAndDigest) {
    TempDir dir;
    const std::string p = dir.path() + "/x_1_all.deb";
    ostree::testrepo::writeFile(p, "abc");
    struct Case {
        int64_t size;
        std::string hash;
        bool ok;
    };
    // The file holds the three bytes "abc". The refused rows change one thing at a time:
    // upper-case hex, the label "MD5" in place of "MD5Sum", no label at all, size 4 with a
    // matching digest, and a digest whose last digit differs.
    const std::vector<Case> cases = {
        {3, "SHA256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", true},
        {3, "SHA256:BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", false},
        {3, "SHA1:a9993e364706816aba3e25717850c26c9cd0d89d", true},
        {3, "MD5Sum:900150983cd24fb0d6963f7d28e17f72", true},
        {3, "SHA512:ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
            "454d4423643ce80e2a9ac94fa54ca49f", true},
        {3, "MD5:900150983cd24fb0d6963f7d28e17f72", false},
        {3, "900150983cd24fb0d6963f7d28e17f72", false},
        {4, "MD5Sum:900150983cd24fb0d6963f7d28e17f72", false},
        {3, "SHA256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ae", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hash);
        EXPECT_EQ(verifyDebFile(p, c.size, c.hash), c.ok);
    }
    EXPECT_FALSE(verifyDebFile(dir.path() + "/missing.deb", 3, cases[0].hash));
    // A link in the cache is not followed.
    ASSERT_EQ(::symlink(p.c_str(), (dir.path() + "/link.deb").c_str()), 0);
    EXPECT_FALSE(verifyDebFile(dir.path() + "/link.deb", static_cast<int64_t>(p.size()), cases[0].hash));
}

TEST(DownloadProgress, PercentageAndLines) {
    EXPECT_EQ(calcDownloadPercentage(0, 0), 0);
    EXPECT_EQ(calcDownloadPercentage(50, 0), 0);
    // 1 * 100 / 8 is 12.5, so the division must not be an integer one. The next line would give
    // 150 without the cap.
    EXPECT_EQ(calcDownloadPercentage(1, 8), 12.5);
    EXPECT_EQ(calcDownloadPercentage(150, 100), 100);
    EXPECT_EQ(bytesPerSecond(0), 0u);
    EXPECT_EQ(bytesPerSecond(100), 102400u);
    EXPECT_EQ(bytesPerSecond(1ULL << 40), UINT32_MAX);

    if (::geteuid() != 0) GTEST_SKIP() << "the status descriptor part needs root";
    nstest::runInPrivateNamespace([] {
        // Standard input, inherited, becomes the status descriptor.
        ASSERT_TRUE(nstest::mountTmpfs("/tmp"));
        int f = ::open("/tmp/status", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(f, 0);
        // The copy made by dup2 does not inherit the close-on-exec flag, so descriptor 0 looks
        // like one handed down by a parent, while f keeps the flag. Both share one open file, so
        // what is written through 0 can be read back by path.
        ASSERT_EQ(::dup2(f, 0), 0);
        StatusFile status = StatusFile::fromInherited(0);
        ASSERT_TRUE(status.present());
        EXPECT_FALSE(StatusFile::fromInherited(f).present());  // the program's own descriptor
        ASSERT_TRUE(WriteDownloadStatus(status, 1, 9, "", 42.5));
        // An absent status file is accepted and writes nothing; the expected text below has no
        // line for this call.
        ASSERT_TRUE(WriteDownloadStatus(StatusFile(), 1, 0, "", 1));

        DownloadCounters counters;
        counters.total = 1000;
        counters.transferred = 200;
        // Size 400 and weight 0.01. At 50 percent this file adds 200 bytes to the 200 already
        // transferred: 400 of 1000 is 40 percent, and times 0.01 that is the 0.4000 expected
        // below.
        LineFn deb = newDebProgressCallback(counters, 400, status, 0.01);
        deb("dlstatus:1:50.0000:Retrieving file 1 of 1\n");  // 200 + 200 of 1000
        deb("pmstatus:x:20:Preparing x\n");                  // only a warning
        // A total of zero must give 0 rather than a division by zero.
        counters.total = 0;
        deb("dlstatus:1:50:x\n");
        // 200 + 400 bytes of 100 would be 600 percent; the cap makes it 100, and the weight turns
        // that into 1.0000.
        counters.total = 100;
        deb("dlstatus:1:100:x\n");  // capped
        // The base of 100 stands for bytes of earlier pulls. With the 100 reported below, 200 of
        // 400 is 50 percent, written at full weight.
        ostree::pull::ProgressCallback pull = newProgressUpdateCallback(100, 400, status, 1.0);
        ostree::pull::ProgressUpdateInfo info;
        info.BytesTransferred = 100;
        pull(info);
        // Five lines for seven calls: the absent status file and the pmstatus line leave no trace.
        EXPECT_EQ(nstest::readFile("/tmp/status"),
                  "dlstatus:1:42.5000:\ndlstatus:1:0.4000:\ndlstatus:1:0.0000:\ndlstatus:1:1.0000:\ndlstatus:1:50.0000:\n");
        ::close(f);
    });
}

TEST(PolicyText, DetailsInfo) {
    // An empty plan yields an empty text, without headings that count zero.
    EXPECT_EQ(DownloadPolicy{}.DetailsInfo(), "");
    DownloadPolicy p;
    p.DebDownloadInfoMap["hello"] = DebDownloadInfo{{"hello", "2.0", "amd64"}, "u", 1, "h"};
    // "world" goes in before "libc6", yet the expected text lists libc6 first: the maps are
    // ordered by package name, so the log does not depend on insertion order.
    p.OstreeDownloadInfoMap["world"] =
        OstreeDownloadInfo{{"world", "2.0", "amd64"}, "/persistent/ostree/repo", "pkgs", "bookworm/world/2.0/amd64"};
    p.OstreeDownloadInfoMap["libc6"] =
        OstreeDownloadInfo{{"libc6", "1:2", "amd64"}, "/persistent/ostree/repo", "pkgs", makePkgBrName("bookworm", "libc6", "1:2", "amd64")};
    p.PackageCacheInfoMap["zed"] = PackageCacheInfo{"/sysroot/ostree/repo", "bookworm/zed/1/all", ""};
    // One entry has only a ref and the other only a .deb. The expected lines keep the order file,
    // ref, repository and leave the commas in place for empty fields.
    p.PackageCacheInfoMap["yak"] = PackageCacheInfo{"", "", "yak_1_all.deb"};
    EXPECT_EQ(p.DetailsInfo(),
              "Download deb packages (Total: 1): \n- hello/2.0/amd64"
              "\nDownload ostree packages (Total: 2): \n- /persistent/ostree/repo: \n- pkgs: \n-- bookworm/libc6/1:2/amd64, "
              "bookworm/world/2.0/amd64"
              "\nCached packages (Total: 2): \n- yak: yak_1_all.deb, , \n- zed: , bookworm/zed/1/all, /sysroot/ostree/repo\n");
}

TEST(QueryAnswer, NamesNeverLeaveTheirDirectory) {
    // The escaped colon of an epoch (%3a) and plus signs must stay allowed, since real package
    // file names contain them.
    for (const char* n : {"x_1_all.deb", "libstdc++6_1%3a2_amd64.deb"}) EXPECT_TRUE(isPlainFileName(n)) << n;
    for (const char* n : {"", ".", "..", "../x_1_all.deb", "a/b.deb"}) EXPECT_FALSE(isPlainFileName(n)) << n;
    // A package name from the query program that would climb out of the checkout directory.
    auto r = CheckoutPkg("/persistent/ostree/repo", "bookworm/x/1/all", "../../etc/x", "1", "all",
                         "/persistent/ostree/debtree/packages");
    // The test sets up no repository, so the exact error text below shows that the name check is
    // what stopped the checkout.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid package file name \"../../etc/x_1_all.deb\"");
}

TEST(QueryAnswer, DecodesAsTheProgramWritesIt) {
    // Both null and an empty array mean that there is nothing to upgrade; neither is an error.
    auto none = parseUpgradePackageInfo("null");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto empty = parseUpgradePackageInfo("[]\n");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto one = parseUpgradePackageInfo(
        R"([{"NAME":"hello","candidate_version":"2.0","Architecture":"amd64","size":610,"hash":"SHA256:ab","uri":"http://h/x.deb","unknown":[1]}])");
    ASSERT_TRUE(one) << one.error().text();
    // "NAME" and "Architecture" still reach their fields, so keys match without regard to case.
    // The unknown key is ignored, and the codename, absent from the input, stays empty.
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].Name, "hello");
    EXPECT_EQ((*one)[0].Architecture, "amd64");
    EXPECT_EQ((*one)[0].Size, 610);
    EXPECT_EQ((*one)[0].Codename, "");
    EXPECT_EQ((*one)[0].URI, "http://h/x.deb");
    // In order: cut-off JSON, an object where the array belongs, a string where a number belongs,
    // and an array element that is not an object.
    for (const char* bad : {"{", "{\"name\":\"x\"}", "[{\"size\":\"big\"}]", "[1]"}) {
        SCOPED_TRACE(bad);
        auto r = parseUpgradePackageInfo(bad);
        ASSERT_FALSE(r);
        // Only the prefix is compared, because the rest of the text differs with the kind of
        // mistake.
        EXPECT_TRUE(r.error().text().starts_with("failed to unmarshal json: ")) << r.error().text();
    }
}

}  // namespace
}  // namespace vt::upgrade
