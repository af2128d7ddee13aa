/*
 * Pins the exact JSON and text of the records by comparing whole strings, so a changed key, order,
 * escape or separator fails a test. Decoding is checked with texts that one, both or neither of
 * the two snapshot layouts should accept. Tests that print local times first create a ScopedTZ,
 * which changes the zone of the whole process until it is destroyed.
 */
#include "internal/interfaces/interfaces.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace vt::interfaces {
namespace {

// Sets TZ for the test's lifetime.
class ScopedTZ {
public:
    explicit ScopedTZ(const char* tz) {
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* old = getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        // Makes the C library take up the new TZ at once. The destructor calls it again for the
        // same reason after restoring the variable.
        tzset();
    }
    ~ScopedTZ() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Empty when TZ was not set at all. That differs from a TZ set to an empty string, so the
    // destructor unsets the variable in one case and restores it in the other.
    std::optional<std::string> old_;
};

TEST(DeployInfo, JsonKeysInOrderWithoutReplace) {
    DeployInfo d{"a1b2.1", "c3d4.0", true, false, 1709288430, 2, true, "24.1 <beta> & more", "old.0"};
    EXPECT_EQ(jsonEncode(toJson(d)),
              R"({"CommitIDIdx":"a1b2.1","BaseCommitIDIdx":"c3d4.0","IsBooted":true,"IsRollbackBackup":false,)"
              R"("Time":1709288430,"Index":2,"Hidden":true,"SystemVersion":"24.1 \u003cbeta\u003e \u0026 more"})");
    EXPECT_EQ(jsonEncode(toJson(std::vector<DeployInfo>{})), "[]");
    // Default members are written too, as "", false or 0, rather than left out.
    DeployInfo neg;
    neg.Time = -5;
    EXPECT_EQ(jsonEncode(toJson(std::vector<DeployInfo>{neg})),
              R"([{"CommitIDIdx":"","BaseCommitIDIdx":"","IsBooted":false,"IsRollbackBackup":false,"Time":-5,)"
              R"("Index":0,"Hidden":false,"SystemVersion":""}])");
}

TEST(OSVersionState, JsonHasOnlyTheCommits) {
    OSVersionState s{"sys1", "data1", "", "/persistent/overlay/data/tmp-extra-bak-1", "24.1"};
    EXPECT_EQ(jsonEncode(toJson(s)), R"({"SysCommit":"sys1","DataCommit":"data1","DataIncrementCommit":""})");

    auto back = osVersionStateFromJson(toJson(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->SysCommit, "sys1");
    EXPECT_EQ(back->DataCommit, "data1");
    // The backup directory was set in s but has no JSON key, so it comes back empty.
    EXPECT_EQ(back->ExtraFilesBackupDir, "");

    EXPECT_FALSE(osVersionStateFromJson(Json{{"SysCommit", 5}}).has_value());
    EXPECT_FALSE(osVersionStateFromJson(Json::array()).has_value());
}

TEST(CanRollbackResult, TextForm) {
    // POSIX offsets count westwards, so -8 means eight hours east of UTC: 1709288430 is 10:20:30
    // UTC and prints as 18:20:30 +0800.
    ScopedTZ tz("CST-8");  // POSIX form: needs no zone database
    struct Case {
        const char* name;
        CanRollbackResult r;
        std::string want;
    } cases[] = {
        {"possible", {true, 1709288430, "snap <1>", false, true, false},
         "Can Rollback: true\nTime: Fri, 01 Mar 2024 18:20:30 +0800\nName: snap <1>\nAuto: false\nReboot: true"},
        {"single digit day, epoch", {true, 0, "", true, false, true},
         "Can Rollback: true\nTime: Thu, 01 Jan 1970 08:00:00 +0800\nName: \nAuto: true\nReboot: false"},
        {"not possible ignores the rest", {false, 1709288430, "x", true, true, true}, "Can Rollback: false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.r.String(), c.want);
        // %v has to give the same text as String(), which toFmt hands to the builder.
        EXPECT_EQ(vt::sprintf("%v", c.r), c.want);
    }
}

TEST(CanRollbackResult, TextUsesTheLocalZoneWithItsOffset) {
    // Here the offset is positive, so local time is behind UTC: 10:20:30 less 3:30 gives 06:50:30
    // -0330.
    ScopedTZ tz("NST3:30");  // a half-hour zone west of UTC
    CanRollbackResult r{true, 1709288430, "n", false, false, false};
    EXPECT_EQ(r.String(), "Can Rollback: true\nTime: Fri, 01 Mar 2024 06:50:30 -0330\nName: n\nAuto: false\nReboot: false");
}

TEST(CanRollbackResult, DebugFormShowsTheFields) {
    CanRollbackResult r{true, 42, "n", false, true, false};
    // %#v bypasses String(): Time stays the raw 42, and Simplified appears although the JSON form
    // leaves it out.
    EXPECT_EQ(vt::sprintf("Can rollback result: %#v", r),
              "Can rollback result: interfaces.CanRollbackResult{CanRollback:true, Time:42, Name:\"n\", "
              "Auto:false, Reboot:true, Simplified:false}");
}

TEST(CanRollbackResult, Json) {
    CanRollbackResult r{true, 42, "n&m", true, false, true};
    EXPECT_EQ(jsonEncode(toJson(r)), R"({"can_rollback":true,"time":42,"name":"n\u0026m","auto":true,"reboot":false})");
}

TEST(SnapshotRecords, Version1JsonLayout) {
    Config c{1, {}};
    EXPECT_EQ(jsonEncode(toJson(c)), R"({"version":1,"snapshots":{}})");
    Snapshot b;
    b.Serial = 2;
    b.Name = "b&";
    b.Time = "2024-03-01 10:20:30";
    b.Timestamp = 1709288430;
    Snapshot a;
    a.Serial = 1;
    a.IsIncremental = true;
    // The higher ID is inserted first, yet the expected text starts with the lower one.
    c.Snapshots["ffff000000000000"] = b;
    c.Snapshots["0123456789abcdef"] = a;
    EXPECT_EQ(jsonIndent(toJson(c), "", "  "),
              "{\n"
              "  \"version\": 1,\n"
              "  \"snapshots\": {\n"
              "    \"0123456789abcdef\": {\n"
              "      \"serial\": 1,\n"
              "      \"name\": \"\",\n"
              "      \"desc\": \"\",\n"
              "      \"isIncremental\": true,\n"
              "      \"supportsOptShared\": false,\n"
              "      \"time\": \"\",\n"
              "      \"timestamp\": 0\n"
              "    },\n"
              "    \"ffff000000000000\": {\n"
              "      \"serial\": 2,\n"
              "      \"name\": \"b\\u0026\",\n"
              "      \"desc\": \"\",\n"
              "      \"isIncremental\": false,\n"
              "      \"supportsOptShared\": false,\n"
              "      \"time\": \"2024-03-01 10:20:30\",\n"
              "      \"timestamp\": 1709288430\n"
              "    }\n"
              "  }\n"
              "}");
    // This layout has no timestamp key, and its time is a number instead of a string.
    Snapshot2 s2;
    s2.Serial = 3;
    s2.Time = 99;
    EXPECT_EQ(jsonEncode(toJson(s2)),
              R"({"serial":3,"name":"","desc":"","isIncremental":false,"supportsOptShared":false,"time":99})");
}

TEST(SnapshotRecords, DecodingFollowsTheLayouts) {
    // Both readers get each text. Null snapshots suit both, a string time only the first and a
    // numeric time only the second, so a list that mixes them fails in both. The version number
    // plays no part: the "version 2" case carries 7.
    struct Case {
        const char* name;
        const char* text;
        bool v1ok;
        bool v2ok;
    } cases[] = {
        {"fresh file", R"({"version":2,"snapshots":null})", true, true},
        {"version 1", R"({"version":1,"snapshots":{"a":{"serial":1,"time":"2024-03-01 10:20:30","timestamp":5}}})", true,
         false},
        {"version 2", R"({"version":7,"snapshots":{"a":{"serial":1,"time":1709288430}}})", false, true},
        {"mixed times", R"({"snapshots":{"a":{"time":"x"},"b":{"time":3}}})", false, false},
        {"serial as text", R"({"snapshots":{"a":{"serial":"1"}}})", false, false},
        {"fractional serial", R"({"snapshots":{"a":{"serial":1.5}}})", false, false},
        {"not an object", R"([1,2])", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json j = Json::parse(c.text);
        EXPECT_EQ(configFromJson(j).has_value(), c.v1ok);
        EXPECT_EQ(config2FromJson(j).has_value(), c.v2ok);
    }

    // Covers the lenient side: "extra" is ignored, "Serial" and "isincremental" match despite
    // their case, and a null desc leaves the field empty.
    auto c2 = config2FromJson(Json::parse(
        R"({"version":7,"extra":true,"snapshots":{"b":{"Serial":4,"name":"n\u0026","desc":null,"isincremental":true,"supportsOptShared":true,"time":1709288430}}})"));
    ASSERT_TRUE(c2.has_value()) << c2.error().text();
    EXPECT_EQ(c2->Version, 7);
    // A fatal check, because at("b") below would throw if the entry were missing.
    ASSERT_EQ(c2->Snapshots.count("b"), 1u);
    const Snapshot2& s = c2->Snapshots.at("b");
    EXPECT_EQ(s.Serial, 4);
    EXPECT_EQ(s.Name, "n&");
    EXPECT_EQ(s.Desc, "");
    EXPECT_TRUE(s.IsIncremental);
    EXPECT_TRUE(s.SupportsOptShared);
    EXPECT_EQ(s.Time, 1709288430);

    auto bad = configFromJson(Json::parse(R"({"snapshots":{"a":{"time":3}}})"));
    ASSERT_FALSE(bad.has_value());
    // The path joins the field names only; the map key "a" is not part of it.
    EXPECT_EQ(bad.error().text(), "json: cannot unmarshal number into field snapshots.time of type string");
}

TEST(SnapshotRecords, FieldNamesInPlusV) {
    Config2 c{2, {}};
    Snapshot2 s;
    s.Serial = 1;
    s.Name = "a";
    s.Time = 7;
    c.Snapshots["id"] = s;
    // The shared fields sit in a nested CommonSnapshot record, unlike in the JSON, where they are
    // inline. An empty Desc still prints its name.
    EXPECT_EQ(vt::sprintf("%+v", c),
              "{Version:2 Snapshots:map[id:{CommonSnapshot:{Serial:1 Name:a Desc: IsIncremental:false "
              "SupportsOptShared:false} Time:7}]}");
}

TEST(RemoteRepoInfo, Json) {
    RemoteRepoInfo r{"main", "http://127.0.0.1:8080/repo?a=1&b=2"};
    EXPECT_EQ(jsonEncode(toJson(r)), R"({"name":"main","url":"http://127.0.0.1:8080/repo?a=1\u0026b=2"})");
    auto back = remoteRepoInfoFromJson(toJson(r));
    ASSERT_TRUE(back.has_value());
    // The whole record can be compared because both of its members have a JSON key.
    EXPECT_EQ(*back, r);
}

TEST(DeployType, Values) {
    EXPECT_EQ(DeployPushFront, 1u);
    EXPECT_EQ(DeployReplaceFront, 2u);
    EXPECT_EQ(DeployInsertSecond, 3u);
    EXPECT_EQ(DeployAppendLegacy, 4u);
    EXPECT_EQ(DeployDeleteOthers, 5u);
    // DeployType has a fixed underlying type, so casting 9 to it is well defined, and %d prints
    // the plain number.
    EXPECT_EQ(vt::sprintf("invalid deploy type: %d", static_cast<DeployType>(9)), "invalid deploy type: 9");
}

}  // namespace
}  // namespace vt::interfaces
