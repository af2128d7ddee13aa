/*
 * Pins down the INI reader, writer and value parsers by feeding them small literal texts and
 * comparing exact results, error texts included. The reading tests parse one text and query its
 * sections. The writing tests build a File in memory, check its formatted text and parse that text
 * again, because a value counts as well written if it reads back unchanged. One test also saves to
 * a real directory to check file mode and inode.
 */
#include "pkg/ini/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

std::string tempDir() {
    char tmpl[] = "/tmp/ini_test_XXXXXX";
    // mkdtemp replaces the six X characters inside the buffer, so the template has to be a
    // writable array; the returned string is a copy that outlives it.
    return mkdtemp(tmpl);
}

}  // namespace

TEST(IniRead, SectionsCommentsAndValues) {
    // The text opens with a UTF-8 byte order mark: unless the reader drops it, the first line is
    // no comment and, having no delimiter, fails the whole parse.
    auto f = vt::ini::parse(
        "\xEF\xBB\xBF# comment\n"
        "; another\n"
        "top = 1\n"
        "\n"
        "[global]\n"
        "  max-backup-deploys = 5   \n"
        "Log-Level=debug\n"
        "colon: yes\n"
        "inline = abc # a comment\n"
        "semi = abc;def\n"
        "quoted = \"  padded  \"\n"
        "back = `a#b;c`\n"
        "triple = \"\"\"one\n"
        "two`x\"\"\"\n"
        "empty =\n"
        "dup = a\n"
        "dup = b\n"
        "[remote \"r1\"]\n"
        "url = http://x\n"
        "[global]\n"
        "later = z\n");
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->section("").value("top"), "1");
    const vt::ini::Section& g = f->section("global");
    EXPECT_EQ(g.value("max-backup-deploys"), "5");
    EXPECT_FALSE(g.has("log-level")) << "keys are case-sensitive";
    EXPECT_EQ(g.value("Log-Level"), "debug");
    EXPECT_EQ(g.value("colon"), "yes");
    EXPECT_EQ(g.value("inline"), "abc");
    // A semicolon cuts the value even with no blank before it, which is why the writer has to
    // quote such values.
    EXPECT_EQ(g.value("semi"), "abc");
    EXPECT_EQ(g.value("quoted"), "  padded  ");
    EXPECT_EQ(g.value("back"), "a#b;c");
    EXPECT_EQ(g.value("triple"), "one\ntwo`x");
    EXPECT_TRUE(g.has("empty"));
    EXPECT_EQ(g.value("empty"), "");
    EXPECT_EQ(g.value("dup"), "b");
    // The second [global] header continues the first section: this key and the earlier ones are
    // found together.
    EXPECT_EQ(g.value("later"), "z");
    // The quotes in the header are part of the section name.
    EXPECT_EQ(f->section("remote \"r1\"").value("url"), "http://x");
    EXPECT_EQ(f->getSection("Version").error().text(), "section \"Version\" does not exist");
}

TEST(IniRead, MalformedLines) {
    // In order: no delimiter, an unclosed header, an empty key, and triple quotes still open at
    // the end of the text.
    for (const char* text : {"just words\n", "[open\n", "= value\n", "k = \"\"\"never closed\n"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(vt::ini::parse(text));
    }
    EXPECT_EQ(vt::ini::parse("a=1\nnot a pair\n").error().text(), "line 2: unparseable line \"not a pair\"");
}

TEST(IniWrite, QuotesWhatWouldNotReadBack) {
    struct Case {
        std::string value, written;
    };
    // A line break or backquote calls for triple quotes, a comment character or leading double
    // quote for backquotes, and blanks at the ends for double quotes. The last three cases are the
    // exceptions. Since a`b" comes back whole from between backquotes, the reader must not stop at
    // the first inner backquote.
    std::vector<Case> cases = {
        {"plain", "plain"},
        {"", ""},
        {"a b", "a b"},
        {"two\nlines", "\"\"\"two\nlines\"\"\""},
        {"back`tick", "\"\"\"back`tick\"\"\""},
        {"has#hash", "`has#hash`"},
        {"semi;colon", "`semi;colon`"},
        {" lead", "\" lead\""},
        {"trail ", "\"trail \""},
        {"\"quoted\"", "`\"quoted\"`"},
        // Triple quotes would end at the value's own quotes.
        {"a`b\"", "`a`b\"`"},
        {"a`\"\"\"b", "`a`\"\"\"b`"},
        // Double quotes around a value that starts with two would read as triple quotes.
        {"\"\"x ", "`\"\"x `"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(vt::ini::quoteValue(c.value), c.written);
        vt::ini::File f;
        f.section("").set("k", c.value);
        auto back = vt::ini::parse(vt::ini::format(f));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->section("").value("k"), c.value);
    }
}

TEST(IniWrite, LayoutsAndInPlaceSave) {
    vt::ini::File f;
    f.section("").set("upper", "default");
    f.section("").set("lower", "");
    f.section("").set("time", "12");
    EXPECT_EQ(vt::ini::format(f), "upper=default\nlower=\ntime=12\n");

    vt::ini::File r;
    r.section("remote \"a\"").set("url", "http://h");
    r.section("remote \"a\"").set("gpg-verify", "false");
    // Keys are padded to the longest one: gpg-verify has 10 characters, so url gets 7 extra blanks
    // before the usual one.
    EXPECT_EQ(vt::ini::format(r, vt::ini::Layout::Aligned),
              "[remote \"a\"]\nurl        = http://h\ngpg-verify = false\n");
    f.section("x").set("k", "v");
    EXPECT_EQ(vt::ini::format(f), "upper=default\nlower=\ntime=12\n\n[x]\nk=v\n");

    std::string dir = tempDir();
    std::string path = dir + "/config";
    // The umask is process-wide and decides the mode of a new file, so it is fixed for the first
    // save and then restored.
    mode_t old = umask(022);
    ASSERT_TRUE(vt::ini::save(path, f));
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ino_t ino = st.st_ino;
    f.section("").set("time", "13");
    // Makes the second text shorter than the first. A rewrite in place that did not cut the file
    // would leave the old [x] lines at its end, and the findSection check below would see them.
    f.removeSection("x");
    ASSERT_TRUE(vt::ini::save(path, f));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, ino) << "rewritten in place";
    auto back = vt::ini::load(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->section("").value("time"), "13");
    EXPECT_EQ(back->findSection("x"), nullptr);

    EXPECT_TRUE(vt::ini::load(dir + "/missing", {.missingAsEmpty = true}));
    auto missing = vt::ini::load(dir + "/missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "open " + dir + "/missing: no such file or directory");
    std::system(("rm -rf " + dir).c_str());
}

TEST(IniValues, Integers) {
    struct Case {
        std::string text;
        bool ok;
        int64_t value;
    };
    // A leading 0 means octal, so 017 is 1*8+7 = 15 and 08 fails on its digit 8. An underscore may
    // stand between digits or right after a base prefix, but not first, last or doubled.
    std::vector<Case> cases = {
        {"0", true, 0},          {"16", true, 16},       {"-5", true, -5},      {"+7", true, 7},
        {"0x10", true, 16},      {"0X1f", true, 31},     {"0o17", true, 15},    {"017", true, 15},
        {"0b101", true, 5},      {"0x_1_0", true, 16},   {"1_000", true, 1000}, {"0x", false, 0},
        {"_1", false, 0},        {"1__0", false, 0},     {"0_7", true, 7},      {"-1_0", true, -10},
        {"08", false, 0},        {"ten", false, 0},      {"", false, 0},        {" 1", false, 0},
        {"0x1_", false, 0},      {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775807", true, INT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = vt::ini::parseInt(c.text);
        EXPECT_EQ(r.has_value(), c.ok);
        // EXPECT_EQ does not stop the test, so the result is tested again before it is
        // dereferenced.
        if (c.ok && r) {
            EXPECT_EQ(*r, c.value);
        }
    }
    EXPECT_EQ(vt::ini::parseInt("ten").error().text(), "strconv.ParseInt: parsing \"ten\": invalid syntax");
    auto big = vt::ini::parseInt("9223372036854775808");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text(), "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
    ASSERT_NE(vt::as<vt::ini::IntError>(big.error()), nullptr);
    EXPECT_EQ(vt::as<vt::ini::IntError>(big.error())->clamped, INT64_MAX);
    // One below INT64_MIN, so the clamp goes to the lower bound.
    EXPECT_EQ(vt::as<vt::ini::IntError>(vt::ini::parseInt("-0x8000000000000001").error())->clamped, INT64_MIN);
}

TEST(IniValues, Booleans) {
    for (const char* t : {"1", "t", "T", "y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"})
        EXPECT_EQ(vt::ini::parseBool(t), true) << t;
    for (const char* t : {"0", "f", "F", "n", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"})
        EXPECT_EQ(vt::ini::parseBool(t), false) << t;
    // Checks that parsing fails; a value successfully parsed as false would not pass here. The
    // spelling yES shows that case is not simply ignored.
    for (const char* t : {"maybe", "yES", "", "2"}) EXPECT_FALSE(vt::ini::parseBool(t)) << t;
    EXPECT_EQ(vt::ini::parseBool("maybe").error().text(), "parsing \"maybe\": invalid syntax");
}

namespace vt::ini {
namespace {

// Values that fit no quoting form are refused by the writer instead of making a file that the
// reader then rejects whole; everything else reads back unchanged.
TEST(IniWriter, RefusesWhatCannotReadBack) {
    // The line break rules out the one-line forms, and the value's own three quotes would close
    // the triple-quoted one early.
    for (const std::string v : {std::string("a\"\"\"b\nc"), std::string("x\n\"\"\"")}) {
        SCOPED_TRACE(v);
        File f;
        f.section("s").set("k", v);
        auto r = checkWritable(f);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().text().starts_with("cannot write key \"k\" of section \"s\": its value ")) << r.error().text();
    }
    // Three quotes inside a value are fine as long as it stays on one line.
    for (const std::string v : {std::string("plain"), std::string(" padded "), std::string("a#b;c"),
                                std::string("two\nlines"), std::string("\"quoted"), std::string("a\"\"\"b"),
                                std::string("tick`and#"), std::string("")}) {
        SCOPED_TRACE(v);
        File f;
        f.section("s").set("k", v);
        EXPECT_TRUE(checkWritable(f).has_value());
        auto back = parse(format(f));
        ASSERT_TRUE(back.has_value()) << format(f);
        EXPECT_EQ(back->section("s").value("k"), v);
    }
}

}  // namespace
}  // namespace vt::ini
