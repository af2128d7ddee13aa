/*
 * Compares formatter output with exact expected text, so a change in wording or padding shows up
 * as a failing row. Quoting is checked in both directions. The verb tables format each row while
 * the table is being built, which leaves only the comparison to the loops.
 */
#include "pkg/base/format.h"

#include <gtest/gtest.h>

#include "pkg/base/error.h"

namespace vt {
namespace {

TEST(Quote, MatchesGoStrconvQuote) {
    struct Case {
        std::string in, want;
    };
    // The row with a zero byte passes its length, 4, because a string built from the bare literal
    // would end at that first zero.
    const Case cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
        {"\xff\xfe", R"("\xff\xfe")"},                    // invalid UTF-8
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},  // printable kept
        {"\xc2\x80", R"("\u0080")"},                      // C1 control
        {"\xc2\xa0", R"("\u00a0")"},                      // no-break space is not printable
        {"\xe2\x80\xa8", R"("\u2028")"},
        {"\xef\xbb\xbf", R"("\ufeff")"},
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},     // emoji is printable
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},            // encoded surrogate is invalid
        {"\xc0\xaf", R"("\xc0\xaf")"},                    // overlong
        {"'", R"("'")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(quote(c.in), c.want);
        // Invalid bytes must survive too: the byte 0xff is quoted as four characters and has to
        // come back as one. The ASSERT ends the test before an empty optional could be read.
        auto back = unquote(c.want);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, c.in);
    }
}

struct Rec {
    std::string name;
    int n;
};
// sprintf finds this overload through the namespace of Rec, and the builder converts itself to
// FmtValue on return.
FmtValue toFmt(const Rec& r) { return FmtRecordBuilder("admin.Rec").add("Name", r.name).add("N", r.n); }

TEST(Sprintf, GoVerbs) {
    Error err("boom");
    std::vector<std::string> list{"a", "b"};
    std::vector<std::string> empty;
    struct Case {
        std::string got, want;
    };
    // Width counts characters, not bytes: the accented three-letter word takes five bytes but gets
    // 17 blanks to reach 20. The sign uses one place of a zero-padded width, so -42 under %05d
    // gives -0042. The tie 2.5 under %.0f goes to the even 2. Missing, extra or mismatched
    // arguments leave marker text in the result.
    const Case cases[] = {
        {sprintf("%s=%d", "x", 42), "x=42"},
        {sprintf("%v %v", true, false), "true false"},
        {sprintf("%t", true), "true"},
        {sprintf("%v", list), "[a b]"},
        {sprintf("%v", empty), "[]"},
        {sprintf("%q", list), R"(["a" "b"])"},
        {sprintf("%v", nullptr), "<nil>"},
        {sprintf("%v", Error()), "<nil>"},
        {sprintf("failed: %w", err), "failed: boom"},
        {sprintf("%v", Rec{"n1", 3}), "{n1 3}"},
        {sprintf("%+v", Rec{"n1", 3}), "{Name:n1 N:3}"},
        {sprintf("%#v", Rec{"n1", 3}), "admin.Rec{Name:\"n1\", N:3}"},
        {sprintf("%x %X %o %#x %#o", 255, 255, 8, 255, 8), "ff FF 10 0xff 010"},
        {sprintf("%x", std::string("\x01\xab")), "01ab"},
        {sprintf("%.2f %.0f %f", 3.14159, 2.5, 1.0), "3.14 2 1.000000"},
        {sprintf("%v %v %v", 1.5, 1e6, 0.0001), "1.5 1e+06 0.0001"},
        {sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
        {sprintf("%-4s: %s", "ID", "x"), "ID  : x"},
        {sprintf("%-16.16s|", "0123456789abcdefXYZ"), "0123456789abcdef|"},
        {sprintf("%-20s|", "\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9                 |"},
        {sprintf("100%%"), "100%"},
        {sprintf("%zu bytes, %u objects", size_t{7}, 3u), "7 bytes, 3 objects"},
        {sprintf("%d"), "%!d(MISSING)"},
        {sprintf("%d", "x"), "%!d(string=x)"},
        {sprintf("a", 1), "a%!(EXTRA int=1)"},
        {sprintf("%q", "a\nb"), R"("a\nb")"},
        {sprintf("%d", -9223372036854775807LL - 1), "-9223372036854775808"},
        {sprintf("%d", 18446744073709551615ULL), "18446744073709551615"},
        {sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(Sprintf, RecordWithTextForm) {
    FmtValue r = FmtRecordBuilder("admin.Res").add("On", true).add("Name", std::string("n")).stringer("On: true");
    std::vector<FmtValue> list{r};
    struct Case {
        std::string got, want;
    };
    // The text form has eight characters, so %10s puts two blanks before it. The list row requires
    // that form for nested elements too.
    const Case cases[] = {
        {sprintf("%v", r), "On: true"},
        {sprintf("%+v", r), "On: true"},
        {sprintf("%s|%10s|", r, r), "On: true|  On: true|"},
        {sprintf("%q", r), R"("On: true")"},
        {sprintf("%#v", r), R"(admin.Res{On:true, Name:"n"})"},
        {sprintf("%v", list), "[On: true]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(Sprint, JoinsLikeGo) {
    EXPECT_EQ(sprint("a", "b"), "ab");
    EXPECT_EQ(sprint(1, 2), "1 2");
    // Only 1 and 2 get a blank between them, since both other neighbouring pairs contain a string.
    EXPECT_EQ(sprint("a", 1, 2, "b"), "a1 2b");
    EXPECT_EQ(sprintJoin("a", "b", 3), "a b 3");
}

}  // namespace
}  // namespace vt
