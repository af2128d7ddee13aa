/*
 * Pins the exact text the configuration is written as and the way JSON is decoded into it.
 * Expected bytes are compared whole, so a change of key order, indentation or escaping fails here.
 * Decoding runs in two steps, jsonParse and then configFromJson, and the tests assert the first
 * before judging the second.
 */
#include <gtest/gtest.h>

#include "internal/subcmd/writable/writable.h"

namespace vt::writable {
namespace {

// Four spaces of indent and no newline at the end; both are part of the comparison.
const char* kDefaultBytes = R"({
    "version": 5,
    "conf": {
        "enable": false,
        "booted": false,
        "whitelist": [],
        "overlayDirs": [],
        "overlayAllDirs": true,
        "clearAfterReboot": true,
        "cleanData": false
    }
})";

TEST(WritableConfig, DefaultBytes) {
    EXPECT_EQ(defaultConfig().toJSON(), kDefaultBytes);
    EXPECT_EQ(defaultConfig().String(),
              "Enable: false,\nBooted: false,\nWhitelist: [],\nClearAfterReboot: true,\nCleanData: false,\n"
              "OverlayDirs: [],\nOverlayAllDirs: true,\n");
}

// One list is filled and the other unset, so the text shows an array beside a null. The characters
// <, > and & are escaped in JSON, while String() prints them as they are.
TEST(WritableConfig, ListsAndEscapes) {
    Config c = defaultConfig();
    c.Conf.Whitelist = std::vector<std::string>{"/a<b>", "/c&d"};
    c.Conf.OverlayDirs.reset();
    EXPECT_EQ(c.toJSON(), R"({
    "version": 5,
    "conf": {
        "enable": false,
        "booted": false,
        "whitelist": [
            "/a\u003cb\u003e",
            "/c\u0026d"
        ],
        "overlayDirs": null,
        "overlayAllDirs": true,
        "clearAfterReboot": true,
        "cleanData": false
    }
})");
    EXPECT_EQ(c.String(),
              "Enable: false,\nBooted: false,\nWhitelist: [/a<b> /c&d],\nClearAfterReboot: true,\nCleanData: false,\n"
              "OverlayDirs: [],\nOverlayAllDirs: true,\n");
}

TEST(WritableConfig, DecodesAsARecordDecoderDoes) {
    struct Case {
        const char* name;
        const char* json;
        Config want;
    };
    // The expected values start from a plain Config, not defaultConfig(), because the decoder does
    // not fill in defaults for absent keys.
    Config zero;
    Config mixed;
    mixed.Version = 7;
    mixed.Conf.Enable = true;
    // The null item in the input is expected as an empty string: it keeps its place, so the list
    // still has two entries.
    mixed.Conf.Whitelist = std::vector<std::string>{"/x", ""};
    mixed.Conf.CleanData = true;
    Config nullLists;
    nullLists.Version = 5;
    nullLists.Conf.OverlayAllDirs = true;
    const Case cases[] = {
        {"empty object gives zero values and null lists", "{}", zero},
        {"keys match without regard to case, unknown keys are ignored, a null item is empty",
         R"({"VERSION": 7, "other": [1], "Conf": {"ENABLE": true, "whiteList": ["/x", null], "cleandata": true, "x": 1}})",
         mixed},
        {"null lists stay null", R"({"version": 5, "conf": {"whitelist": null, "overlayAllDirs": true}})", nullLists},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = jsonParse(c.json);
        ASSERT_TRUE(j);
        auto got = configFromJson(*j);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, c.want);
    }
    // What was decoded as null is written back as null.
    auto j = jsonParse(R"({"version": 5, "conf": {"overlayAllDirs": true}})");
    ASSERT_TRUE(j);
    auto got = configFromJson(*j);
    ASSERT_TRUE(got);
    EXPECT_NE(got->toJSON().find("\"whitelist\": null,"), std::string::npos) << got->toJSON();
}

// The messages name the place by its dotted path, such as conf.enable, and the top level as
// (root). A wrong list item is reported under the list's name without an index, and with the
// item's type: string, not []string.
TEST(WritableConfig, WrongTypesAreErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"version": "5"})", "json: cannot unmarshal string into field version of type int"},
        {R"({"version": 1.5})", "json: cannot unmarshal number into field version of type int"},
        {R"({"conf": {"enable": 1}})", "json: cannot unmarshal number into field conf.enable of type bool"},
        {R"({"conf": {"whitelist": "/a"}})", "json: cannot unmarshal string into field conf.whitelist of type []string"},
        {R"({"conf": {"overlayDirs": [1]}})", "json: cannot unmarshal number into field conf.overlayDirs of type string"},
        {R"({"conf": []})", "json: cannot unmarshal array into field conf of type object"},
        {R"([])", "json: cannot unmarshal array into field (root) of type object"},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        auto j = jsonParse(text);
        // The texts are valid JSON, so a failure after this point comes from the types and not
        // from the syntax.
        ASSERT_TRUE(j);
        auto got = configFromJson(*j);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), want);
    }
}

}  // namespace
}  // namespace vt::writable
