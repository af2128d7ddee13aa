/*
 * Pins down the exact bytes of the JSON encoder and the rules and messages of the record decoder.
 * Item and List stand for records as callers write them, and decodeList runs the whole path from
 * text through jsonParse and decodeObject into nested fields. Targets start with non-default
 * values where a test must tell an untouched field from one that was overwritten.
 */
#include "pkg/base/json.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(Json, EncodesWithGoChoices) {
    struct Case {
        Json j;
        std::string want;
    };
    // The order of z before a shows that keys are not sorted. The lone 0xff byte is invalid UTF-8
    // and becomes an escape, while the two bytes of the accented letter pass through unchanged.
    const Case cases[] = {
        {Json{{"code", 0}, {"message", "success"}, {"error", nullptr}, {"data", nullptr}},
         R"({"code":0,"message":"success","error":null,"data":null})"},
        {Json("a<b>&c"), R"("a\u003cb\u003e\u0026c")"},
        {Json("\xe2\x80\xa8\xe2\x80\xa9"), R"("\u2028\u2029")"},
        {Json(std::string("bad\xff")), R"("bad\ufffd")"},
        {Json(std::string("\x01\n\t\"\\", 5)), R"("\u0001\n\t\"\\")"},
        {Json("caf\xc3\xa9"), "\"caf\xc3\xa9\""},
        {Json::array(), "[]"},
        {Json::object(), "{}"},
        {Json{{"z", 1}, {"a", 2}}, R"({"z":1,"a":2})"},
        {Json(1.5), "1.5"},
        {Json(-7), "-7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(jsonEncode(c.j), c.want);
    }
}

TEST(Json, Indented) {
    Json j{{"a", Json::array({1, 2})}, {"b", Json::object()}, {"c", Json::array()}};
    // Empty containers stay on one line even in the indented form, and the text ends without a
    // line break.
    EXPECT_EQ(jsonIndent(j, "", "  "), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": []\n}");
}

TEST(Json, ParseErrorIsAValue) {
    EXPECT_FALSE(jsonParse("{"));
    auto j = jsonParse(R"({"k":[1]})");
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["k"][0], 1);
}

// A record with the decoder's customisation point, as components write one.
struct Item {
    std::string Name;
    int64_t Size = 0;
    bool Flag = false;
};

// Must live in the namespace of Item: the map decoder in the json namespace finds it by
// argument-dependent lookup when it decodes the values of Items.
Result<void> decode(const Json& j, const std::string& where, Item& it) {
    return json::decodeObject(j, where,
                              {json::field("name", it.Name), json::field("size", it.Size), json::field("flag", it.Flag)});
}

struct List {
    int Version = 0;
    std::map<std::string, Item> Items;
};

// Any failure, in parsing or in decoding, comes back as the error of the result, so the tests can
// compare its text.
Result<List> decodeList(std::string_view text) {
    Json j = TRY(jsonParse(text));
    List l;
    // Present before decoding, to show that a table is merged into the map and does not replace
    // it.
    l.Items["kept"] = Item{"old", 1, true};
    TRY(json::decodeObject(j, "", {json::field("version", l.Version), json::field("items", l.Items)}));
    return l;
}

TEST(JsonDecoder, MatchesKeysAsGoAndKeepsWhatIsAbsent) {
    // VERSION reaches its field by folding and unknown is skipped. In a, Name folds to name and
    // writes x, then the exact name writes y.
    auto l = decodeList(R"({"VERSION": 2, "unknown": [1], "items": {"a": {"Name": "x", "size": 5, "name": "y"},
                           "b": {"flag": true, "size": null}}})");
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_EQ(l->Version, 2);
    ASSERT_EQ(l->Items.size(), 3u);
    EXPECT_EQ(l->Items["a"].Name, "y");  // the later duplicate wins
    EXPECT_EQ(l->Items["a"].Size, 5);
    EXPECT_TRUE(l->Items["b"].Flag);
    // The null leaves the 0 of the fresh Item that the map decoder made for b.
    EXPECT_EQ(l->Items["b"].Size, 0);
    EXPECT_EQ(l->Items["kept"].Name, "old");

    // Each member finds its field exactly or without case; members are taken in order.
    int exact = 0, folded = 0;
    auto j = jsonParse(R"({"Key": 1, "key": 2})");
    ASSERT_TRUE(j);
    ASSERT_TRUE(json::decodeObject(*j, "", {json::field("Key", exact)}));
    EXPECT_EQ(exact, 2);  // both match; members are taken in order, so the last one wins
    // Neither spelling equals KEY, so both reach the field by folding: 1 is written, then 2.
    ASSERT_TRUE(json::decodeObject(*j, "", {json::field("KEY", folded)}));
    EXPECT_EQ(folded, 2);

    auto nullRoot = decodeList("null");
    ASSERT_TRUE(nullRoot);
    // A null root changes nothing and is no error, so just the kept entry remains.
    EXPECT_EQ(nullRoot->Items.size(), 1u);
}

TEST(JsonDecoder, WrongTypesNameTheField) {
    // The two integers lie one past either end of a 32-bit int and are quoted in the message; 1.5
    // is no integer at all, so it gets the plain type error without its value. A map passes its
    // own path to its entries, so the key a does not appear in items.name.
    const std::pair<std::string, std::string> cases[] = {
        {R"([1])", "json: cannot unmarshal array into field (root) of type object"},
        {R"({"version": "2"})", "json: cannot unmarshal string into field version of type int"},
        {R"({"version": 2147483648})", "json: cannot unmarshal number 2147483648 into field version of type int"},
        {R"({"version": -2147483649})", "json: cannot unmarshal number -2147483649 into field version of type int"},
        {R"({"version": 1.5})", "json: cannot unmarshal number into field version of type int"},
        {R"({"items": []})", "json: cannot unmarshal array into field items of type map"},
        {R"({"items": {"a": 1}})", "json: cannot unmarshal number into field items of type object"},
        {R"({"items": {"a": {"name": 1}}})", "json: cannot unmarshal number into field items.name of type string"},
        {R"({"items": {"a": {"size": 9223372036854775808}}})",
         "json: cannot unmarshal number 9223372036854775808 into field items.size of type int64"},
        {R"({"items": {"a": {"flag": "yes"}}})", "json: cannot unmarshal string into field items.flag of type bool"},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        auto l = decodeList(text);
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error().text(), want);
    }
}

TEST(JsonDecoder, ListsKeepNullApartFromEmpty) {
    // The old entries make a cleared list, a replaced list and an untouched one distinguishable.
    struct Lists {
        std::vector<std::string> Plain{"old"};
        std::optional<std::vector<std::string>> Nullable = std::vector<std::string>{"old"};
        int64_t Count = 0;
    };
    auto run = [](std::string_view text, Lists& l) -> Result<void> {
        Json j = TRY(jsonParse(text));
        return json::decodeObject(j, "", {json::field("plain", l.Plain), json::field("nullable", l.Nullable),
                                          json::intField("count", l.Count)});
    };
    Lists a;
    ASSERT_TRUE(run(R"({"plain": ["x", null], "nullable": null, "count": 9223372036854775807})", a));
    // The null item decodes into a fresh string and leaves it empty; it is not dropped from the
    // list.
    EXPECT_EQ(a.Plain, (std::vector<std::string>{"x", ""}));
    EXPECT_FALSE(a.Nullable.has_value());
    // The largest int64_t is still accepted; the error cases below go one higher.
    EXPECT_EQ(a.Count, INT64_MAX);
    Lists b;
    ASSERT_TRUE(run(R"({"plain": null, "nullable": []})", b));
    EXPECT_TRUE(b.Plain.empty());
    ASSERT_TRUE(b.Nullable.has_value());
    EXPECT_TRUE(b.Nullable->empty());
    Lists c;
    ASSERT_TRUE(run("{}", c));
    // An absent member never reaches a decoder, so the default stays, unlike a null, which resets
    // the list.
    EXPECT_EQ(c.Nullable, (std::vector<std::string>{"old"}));

    // Errors inside a list carry the list's name without an index and the item's type: string for
    // a bad item, []string when the value itself is no list.
    const std::pair<std::string, std::string> errors[] = {
        {R"({"plain": "x"})", "json: cannot unmarshal string into field plain of type []string"},
        {R"({"nullable": {}})", "json: cannot unmarshal object into field nullable of type []string"},
        {R"({"nullable": [1]})", "json: cannot unmarshal number into field nullable of type string"},
        {R"({"count": 9223372036854775808})",
         "json: cannot unmarshal number 9223372036854775808 into field count of type int"},
        {R"({"count": "1"})", "json: cannot unmarshal string into field count of type int"},
    };
    for (const auto& [text, want] : errors) {
        SCOPED_TRACE(text);
        Lists l;
        auto r = run(text, l);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), want);
    }
}

}  // namespace
}  // namespace vt
