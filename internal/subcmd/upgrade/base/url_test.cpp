#include "internal/subcmd/upgrade/base/url.h"

#include <gtest/gtest.h>

namespace vt::upgrade {
namespace {

TEST(Url, PartsAndMatchKey) {
    auto u = parseUrl("https://us%40er:p%2Fw@H:8443/repo/ma%20in/?q=1#f");
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->user, "us@er");
    EXPECT_EQ(u->password, "p/w");
    EXPECT_TRUE(u->hasPassword);
    EXPECT_EQ(u->host, "H:8443");
    EXPECT_EQ(matchKey(*u), "https://H:8443/repo/ma in/");

    auto f = parseUrl("file:///srv/repo");
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->scheme, "file");
    EXPECT_EQ(f->host, "");
    EXPECT_FALSE(f->hasUser);

    auto plain = withoutUserInfo("http://u:secret@127.0.0.1:80/r?x=1");
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(*plain, "http://127.0.0.1:80/r?x=1");
}

TEST(Url, Mask) {
    struct Case {
        std::string in, want;
    };
    std::vector<Case> cases = {
        {"http://u:secret@h/r", "http://u:***@h/r"},
        {"http://u@h/r", "http://u@h/r"},
        {"http://h/r", "http://h/r"},
        {"set url=http://u:p@w@h/a and https://x:y@z", "set url=http://u:***@h/a and https://x:***@z"},
        {"no url here", "no url here"},
        // The parser takes one slash after the scheme too; such a password is masked as well.
        {"https:/u:secret@h:8443/r", "https:/u:***@h:8443/r"},
        {"http:/&:pw@O", "http:/&:***@O"},
        {"https:/:pw@h/", "https:/:***@h/"},
        {"path a:/b:c/d", "path a:/b:c/d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(maskUrl(c.in), c.want);
    }
}

}  // namespace
}  // namespace vt::upgrade

namespace vt::upgrade {
namespace {

TEST(Url, SummaryUrl) {
    auto s = summaryUrlOf("http://u:p@127.0.0.1:8080/repo/main/");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, "http://127.0.0.1:8080/repo/main/summary");
    s = summaryUrlOf("https://h");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, "https://h/summary");
}

}  // namespace
}  // namespace vt::upgrade
