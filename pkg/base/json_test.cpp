#include "pkg/base/json.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(Json, EncodesWithGoChoices) {
    struct Case {
        Json j;
        std::string want;
    };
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
    EXPECT_EQ(jsonIndent(j, "", "  "), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": []\n}");
}

TEST(Json, ParseErrorIsAValue) {
    EXPECT_FALSE(jsonParse("{"));
    auto j = jsonParse(R"({"k":[1]})");
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["k"][0], 1);
}

}  // namespace
}  // namespace vt
