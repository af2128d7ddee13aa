// The pure parts of remotes and the summary cache: credential lines and matching, freshness,
// HTTP dates and the metadata file.
#include <gtest/gtest.h>

#include <limits>

#include "internal/subcmd/upgrade/cache/cache.h"
#include "internal/subcmd/upgrade/remote/remote.h"
#include "internal/subcmd/upgrade/testutil.h"
#include "pkg/ostree/pull/testrepo.h"

namespace vt::upgrade {
namespace {

using ostree::testrepo::TempDir;

// An accepted line has exactly the words machine, login and password in lower case, each followed
// by its value. The fields may be separated by tabs or by runs of blanks.
TEST(Credentials, Lines) {
    struct Case {
        std::string line;
        std::string machine, user, password, error;
    };
    std::vector<Case> cases = {
        {"machine http://H/repo login u password p", "http://H/repo", "u", "p", ""},
        {"machine /H/repo login u password p", "https://H/repo", "u", "p", ""},
        {"machine H login u password p", "https://H", "u", "p", ""},
        {"machine\tH  login u password p", "https://H", "u", "p", ""},
        {"# machine H login u password p", "", "", "", "invalid auth config data: # machine H login u password ***"},
        {"machine H login u password p extra", "", "", "", "invalid auth config data: machine H login u password *** extra"},
        {"Machine H login u password p", "", "", "", "invalid auth config data: Machine H login u password ***"},
        {"machine H login u pass p", "", "", "", "invalid auth config data: machine H login u pass p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = NewAuthConfig(c.line);
        // An empty expected error marks a line that must parse, so a failing case has to spell out
        // its full message.
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->Machine, c.machine);
            EXPECT_EQ(r->User, c.user);
            EXPECT_EQ(r->Password, c.password);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

TEST(Credentials, DirectoryLoadAndMatch) {
    TempDir d;
    std::string dir = d.path() + "/auth.conf.d";
    // A directory that does not exist counts as having no credentials, not as a failure.
    auto none = loadAuthConfigsFromDir(dir);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // Both files name the same machine, and b.conf is written first. The cases below expect user
    // "a", so precedence does not follow the order of creation.
    ostree::testrepo::writeFile(dir + "/b.conf", "machine H/ostree login b password pb\n");
    ostree::testrepo::writeFile(dir + "/a.conf", "\n  machine H/ostree login a password pa  \n\n");
    // This makes sub.conf a directory, which must be passed over although its name ends in .conf.
    // The next file is passed over for its suffix; its text would fail to parse if it were read.
    ostree::testrepo::writeFile(dir + "/sub.conf/x", "");
    ostree::testrepo::writeFile(dir + "/notes.txt", "not a credential line");
    auto list = loadAuthConfigsFromDir(dir);
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 2u);

    struct Case {
        std::string url, user;  // empty user: no match
    };
    // An entry for H/ostree covers only what lies below it: "/ostree/main" matches, while
    // "/ostreefoo" and the bare "/ostree" do not. The scheme counts too, so the http URL finds
    // nothing. A matching entry beats user information in the URL, which is why "x:y@" still
    // yields "a".
    std::vector<Case> cases = {
        {"https://H/ostree/main", "a"},
        {"https://H/ostree/summary", "a"},
        {"https://x:y@H/ostree/main", "a"},
        {"https://H/ostreefoo", ""},
        {"https://H/ostree", ""},
        {"http://H/ostree/main", ""},
        {"http://u:p%3Aw@H/other/", "u"},  // no entry: the URL's own user information
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto creds = requestCredentials(*list, c.url);
        ASSERT_TRUE(creds) << creds.error().text();
        if (c.user.empty()) {
            EXPECT_FALSE(*creds);
        } else {
            ASSERT_TRUE(*creds);
            EXPECT_EQ((*creds)->user, c.user);
        }
    }
    // The URL's user information is percent-decoded after it is split at the colon: "p%3Aw"
    // becomes the password "p:w".
    EXPECT_EQ((*requestCredentials(*list, "http://u:p%3Aw@H/other/"))->password, "p:w");
    // The header value is the Base64 form of user and password joined by a colon.
    EXPECT_EQ(basicAuthorization({"Aladdin", "open sesame"}), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

    // One unreadable .conf file fails the whole load, although a.conf and b.conf are still valid.
    // Comment lines are not accepted in these files.
    ostree::testrepo::writeFile(dir + "/c.conf", "# a comment\n");
    auto bad = loadAuthConfigsFromDir(dir);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(),
              "failed to load auth configs: error parsing auth config: invalid auth config data: # a comment");
    auto notDir = loadAuthConfigsFromDir(dir + "/notes.txt");
    ASSERT_FALSE(notDir);
    EXPECT_EQ(notDir.error().text(), dir + "/notes.txt is not a directory");
}

// Repeated names have to survive here: the "several headers" case passes cache-control twice and
// expects the max-age from the second one.
ResponseHeaders headers(std::initializer_list<std::pair<std::string, std::string>> list) {
    ResponseHeaders h;
    for (const auto& [k, v] : list) h.emplace(k, v);
    return h;
}

TEST(SummaryCache, Freshness) {
    // A fixed clock makes the expected times exact. It lies years after `date`, so a result
    // counted from the Date header cannot be mistaken for one counted from now.
    const Time now = Time::fromUnix(1700000000);
    const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    const int64_t dateSec = 784111777;
    struct Case {
        std::string name;
        ResponseHeaders h;
        int64_t want;
    };
    // A usable max-age is counted from Date if there is one, otherwise from now: 784111777 + 600
    // against 1700000000 + 600. It beats s-maxage in either order and also beats Expires, which
    // serves only when max-age is missing or unreadable. A result of 0 means there is no time up
    // to which the entry is fresh.
    std::vector<Case> cases = {
        {"max-age with Date", headers({{"cache-control", "max-age=600"}, {"date", date}}), dateSec + 600},
        {"max-age without Date", headers({{"cache-control", "max-age=600"}}), now.unix() + 600},
        {"no-cache wins", headers({{"cache-control", "no-cache, max-age=600"}}), 0},
        {"max-age=0 beats Expires", headers({{"cache-control", "max-age=0"}, {"expires", date}}), 0},
        {"max-age then s-maxage", headers({{"cache-control", "max-age=120, s-maxage=60"}}), now.unix() + 120},
        {"s-maxage then max-age", headers({{"cache-control", "s-maxage=60, max-age=120"}}), now.unix() + 120},
        {"s-maxage alone", headers({{"cache-control", "s-maxage=60"}}), now.unix() + 60},
        {"several headers", headers({{"cache-control", "public"}, {"cache-control", "MAX-AGE=5"}}), now.unix() + 5},
        {"unreadable max-age", headers({{"cache-control", "max-age=x"}, {"expires", date}}), dateSec},
        {"Expires in the past", headers({{"expires", date}}), dateSec},
        {"Expires in RFC 850 form", headers({{"expires", "Sunday, 06-Nov-94 08:49:37 GMT"}}), dateSec},
        {"Expires in asctime form", headers({{"expires", "Sun Nov  6 08:49:37 1994"}}), dateSec},
        {"nothing", headers({}), 0},
        // A max-age beyond what the clock can count is fresh for as long as it can count.
        {"max-age at the end of the clock", headers({{"cache-control", "max-age=9223372036854775807"}}),
         std::numeric_limits<int64_t>::max()},
        {"max-age past the end of the clock from a Date",
         headers({{"cache-control", "max-age=9223372036854775000"}, {"date", "Fri, 31 Dec 9999 23:59:59 GMT"}}),
         std::numeric_limits<int64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cacheFreshUntil(c.h, now), c.want);
    }
}

TEST(SummaryCache, MetaFileAndNames) {
    TempDir d;
    std::string p = d.path() + "/h_summary.meta";
    // A missing file is a success with `found` unset, which callers can tell apart from a file
    // that is there but broken.
    auto missing = loadSummaryMeta(p);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->found);

    ASSERT_TRUE(writeSummaryMeta(p, {"\"v1\"", "Sun, 06 Nov 1994 08:49:37 GMT", 42}));
    EXPECT_EQ(ostree::testrepo::readFile(p),
              "{\"etag\":\"\\\"v1\\\"\",\"last_modified\":\"Sun, 06 Nov 1994 08:49:37 GMT\",\"fresh_until\":42}\n");
    ASSERT_TRUE(writeSummaryMeta(p, {"", "", 0}));  // nothing to record: the old file stays
    auto loaded = loadSummaryMeta(p);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->found);
    EXPECT_EQ(loaded->meta, (SummaryMeta{"\"v1\"", "Sun, 06 Nov 1994 08:49:37 GMT", 42}));
    // A write replaces the record instead of merging into it: the old etag and date are gone, and
    // empty fields are left out of the JSON.
    ASSERT_TRUE(writeSummaryMeta(p, {"", "", 7}));
    EXPECT_EQ(ostree::testrepo::readFile(p), "{\"fresh_until\":7}\n");

    // This is valid JSON but not an object, so it has to be reported as an error and not as
    // missing metadata.
    ostree::testrepo::writeFile(p, "[1]");
    auto bad = loadSummaryMeta(p);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("failed to parse summary metadata: ")) << bad.error().text();

    struct Case {
        std::string url, want;
    };
    // The name keeps host and port, drops scheme and user information, and turns slashes into
    // underscores. A trailing slash adds no extra underscore.
    std::vector<Case> cases = {
        {"https://H:8443/repo/main/", "H:8443_repo_main_summary"},
        {"http://u:p@h/a/b", "h_a_b_summary"},
        {"http://h", "h_summary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto n = getSummaryFileName(c.url);
        ASSERT_TRUE(n) << n.error().text();
        EXPECT_EQ(*n, c.want);
    }
    // A file URL has no host to build the name from, so it is refused.
    auto file = getSummaryFileName("file:///srv/repo");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text(), "invalid remote url: file:///srv/repo");
}

}  // namespace
}  // namespace vt::upgrade
