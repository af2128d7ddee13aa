// The snapshot list file: its creation, both layouts on reading, the one layout it is written
// in, byte for byte, the refusal of an empty or blank list for writers, and the atomic rewrite.
// Every case runs in a private namespace on a /tmp of its own, in the zone UTC+8.
#include "internal/subcmd/snapshot/manager/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "pkg/base/timefmt.h"
#include "pkg/file/file.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::snapshot {
namespace {

// GTEST_SKIP returns from the function it is expanded in, so this belongs at the top of the test
// body; inside the inRoot lambda it would leave the lambda alone.
#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

const std::string kDir = "/tmp/snap";
const std::string kList = "/tmp/snap/setting.conf";

// 2024-03-01 10:20:30 in UTC+8.
constexpr int64_t kMarch1 = 1709259630;

// Runs the body with an empty /tmp and a fixed zone, so the literal paths and date texts in the
// tests hold on any machine. An ASSERT in the body leaves the lambda, not the TEST, which is why
// the returned status is checked as well.
template <class F>
void inRoot(F&& body) {
    int st = nstest::runInPrivateNamespace([&] {
        // The mount comes first, so that the files the body makes land on the tmpfs. In the POSIX
        // form of TZ the sign is reversed: CST-8 is eight hours east of UTC, so 02:20:30 UTC reads
        // as 10:20:30. The tzset call follows the change of TZ and precedes the body's time
        // conversions.
        ASSERT_TRUE(nstest::mountTmpfs("/tmp"));
        ::setenv("TZ", "CST-8", 1);
        ::tzset();
        body();
    });
    EXPECT_EQ(st, 0);
}

// A directory that cannot be read gives an empty vector, so a comparison with {"setting.conf"}
// then fails instead of passing unnoticed. Comparing the whole vector is what exposes a leftover
// temporary file.
std::vector<std::string> dirNames(const std::string& dir) {
    std::vector<std::string> out;
    auto entries = file::readDir(dir);
    if (entries)
        for (const auto& e : *entries) out.push_back(e.name);
    return out;
}

// SupportsOptShared is set to true here; a test whose JSON lacks the field or says false has to
// reset it before comparing whole entries.
Snapshot2 entry(int64_t serial, std::string name, std::string desc, bool incremental, int64_t time) {
    Snapshot2 s;
    s.Serial = serial;
    s.Name = std::move(name);
    s.Desc = std::move(desc);
    s.IsIncremental = incremental;
    s.SupportsOptShared = true;
    s.Time = time;
    return s;
}

TEST(SnapshotList, AMissingFileIsCreatedAndReadsEmpty) {
    NEEDS_ROOT();
    inRoot([] {
        // The directory is made too.
        auto list = readSnapShotConfig(kList);
        ASSERT_TRUE(list) << list.error().text();
        EXPECT_EQ(list->Version, 2);
        EXPECT_TRUE(list->Snapshots.empty());
        // The fresh file is compact and says version 2 with a null table, unlike the indented
        // version 1 text that writeSnapShotConfig produces.
        EXPECT_EQ(nstest::readFile(kList), R"({"version":2,"snapshots":null})");
        struct stat st;
        ASSERT_EQ(::stat(kDir.c_str(), &st), 0);
        // The mask 07777 drops the file type bits from st_mode and keeps the permission, set-ID
        // and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 0755u);

        // An existing file is left alone.
        ASSERT_TRUE(nstest::writeFile(kList, "{}"));
        // "{}" differs from the text a fresh file gets, so a rewrite by ensureConfigFileExists
        // would show in the next check.
        ASSERT_TRUE(ensureConfigFileExists(kList));
        EXPECT_EQ(nstest::readFile(kList), "{}");

        // A parent that is no directory: the look-up itself fails.
        ASSERT_TRUE(nstest::writeFile("/tmp/plain", "x"));
        auto r = ensureConfigFileExists("/tmp/plain/setting.conf");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "stat /tmp/plain/setting.conf: not a directory");
    });
}

TEST(SnapshotList, AnEmptyOrBlankFileIsAnEmptyVersion2List) {
    NEEDS_ROOT();
    inRoot([] {
        ASSERT_TRUE(nstest::makeDirs(kDir));
        for (const char* text : {"", " \n\t\r\n"}) {
            SCOPED_TRACE(testing::Message() << "content " << testing::PrintToString(std::string(text)));
            ASSERT_TRUE(nstest::writeFile(kList, text));
            auto list = readSnapShotConfig(kList);
            ASSERT_TRUE(list) << list.error().text();
            EXPECT_EQ(list->Version, 2);
            EXPECT_TRUE(list->Snapshots.empty());
            // The plain read above cannot tell a blank file from an empty list, since both give
            // version 2 and no entries. The blank flag carries that difference for callers that
            // need it.
            auto file = readSnapShotConfigFile(kList);
            ASSERT_TRUE(file) << file.error().text();
            EXPECT_TRUE(file->blank);
            EXPECT_EQ(file->list.Version, 2);
            EXPECT_TRUE(file->list.Snapshots.empty());
            // Nothing is repaired by a read.
            EXPECT_EQ(nstest::readFile(kList), text);
            // The decoding attempts alone take it as an empty list.
            auto v1 = readConfigVersion1(kList);
            ASSERT_TRUE(v1);
            EXPECT_TRUE(v1->blank);
            // The version 1 attempt reports the version as it found it, here none, hence 0; the 2
            // seen above is filled in by the full read.
            EXPECT_EQ(v1->version, 0);
        }
        // The fresh file and an empty table are lists, not empty files.
        for (const char* text : {R"({"version":2,"snapshots":null})", R"({"version":1,"snapshots":{}})", "null"}) {
            // All three texts are complete JSON values without entries, the bare null included, so
            // blank stays false although the table is empty.
            ASSERT_TRUE(nstest::writeFile(kList, text));
            auto list = readSnapShotConfigFile(kList);
            ASSERT_TRUE(list) << text << ": " << list.error().text();
            EXPECT_TRUE(list->list.Snapshots.empty());
            EXPECT_FALSE(list->blank);
        }
    });
}

TEST(SnapshotList, VersionOneEntriesTakeTheirTimeFromTimestampOrText) {
    NEEDS_ROOT();
    inRoot([] {
        ASSERT_TRUE(nstest::makeDirs(kDir));
        // The three entries cover the choice of time: "aa" has timestamp 0 and a good text, so the
        // text counts; "bb" has timestamp 77, which wins over its 1999 text; "cc" has 0 and a text
        // of another form. The unknown field "extra" and the words after the closing brace must
        // not fail the read.
        ASSERT_TRUE(nstest::writeFile(kList, R"({"version":1,"snapshots":{
            "aa":{"serial":1,"name":"n","desc":"d","isIncremental":true,"supportsOptShared":false,
                  "time":"2024-03-01 10:20:30","timestamp":0},
            "bb":{"serial":2,"name":"n2","desc":"d2","time":"1999-01-01 00:00:00","timestamp":77,"extra":[1,2]},
            "cc":{"serial":3,"time":"1 March 2024","timestamp":0}}}
            trailing data that is never read)"));
        // The clock is read on both sides of the call, so the time given to "cc" can be checked as
        // a range instead of an exact second.
        int64_t before = Time::now().unix();
        auto list = readSnapShotConfig(kList);
        int64_t after = Time::now().unix();
        ASSERT_TRUE(list) << list.error().text();
        // The file says version 1, but the list in memory has been converted and says 2.
        EXPECT_EQ(list->Version, 2);
        ASSERT_EQ(list->Snapshots.size(), 3u);
        Snapshot2 a = entry(1, "n", "d", true, kMarch1);
        a.SupportsOptShared = false;
        EXPECT_EQ(list->Snapshots.at("aa"), a);
        EXPECT_EQ(list->Snapshots.at("bb").Time, 77);
        EXPECT_EQ(list->Snapshots.at("bb").Name, "n2");
        // An unparsable text takes the current time.
        EXPECT_GE(list->Snapshots.at("cc").Time, before);
        EXPECT_LE(list->Snapshots.at("cc").Time, after);
    });
}

TEST(SnapshotList, VersionTwoIsReadUnchangedAndAMixIsAnError) {
    NEEDS_ROOT();
    inRoot([] {
        ASSERT_TRUE(nstest::makeDirs(kDir));
        // The numeric time makes this the version 2 form whatever the version field says; 7 is
        // neither refused nor changed.
        ASSERT_TRUE(nstest::writeFile(
            kList, R"({"version":7,"snapshots":{"aa":{"serial":4,"name":"x","desc":"","time":1709259630}}})"));
        auto list = readSnapShotConfig(kList);
        ASSERT_TRUE(list) << list.error().text();
        EXPECT_EQ(list->Version, 7);
        Snapshot2 want = entry(4, "x", "", false, kMarch1);
        // The JSON leaves out both booleans, and absent ones read as false.
        want.SupportsOptShared = false;
        EXPECT_EQ(list->Snapshots.at("aa"), want);

        // The time of "aa" is a number and that of "bb" a text, so neither layout fits the whole
        // table. The message expected below is the version 2 complaint about "bb", whose text does
        // not fit an int64.
        ASSERT_TRUE(nstest::writeFile(
            kList, R"({"snapshots":{"aa":{"serial":1,"time":5},"bb":{"serial":2,"time":"2024-03-01 10:20:30"}}})"));
        auto mixed = readSnapShotConfig(kList);
        ASSERT_FALSE(mixed);
        EXPECT_EQ(mixed.error().text(), "json: cannot unmarshal string into field snapshots.time of type int64");

        // JSON cut off in the middle is an error, unlike a file with nothing in it, which reads as
        // an empty list.
        ASSERT_TRUE(nstest::writeFile(kList, "{\"version\":1,"));
        EXPECT_FALSE(readSnapShotConfig(kList));
    });
}

// The one layout the list is written in, from a list that was read in the in-memory form.
TEST(SnapshotList, ReadInTheMemoryFormAndRewrittenInTheWrittenLayout) {
    NEEDS_ROOT();
    inRoot([] {
        ASSERT_TRUE(nstest::makeDirs(kDir));
        // The entry with serial 2 stands first here and second in the expected output. ID order
        // and serial order agree for these two entries, so the text below fits either.
        ASSERT_TRUE(nstest::writeFile(kList, R"({"version":2,"snapshots":{
            "ffee000000000001":{"serial":2,"name":"a&b <c>","desc":"second","isIncremental":false,
                                "supportsOptShared":true,"time":1709259631},
            "0123456789abcdef":{"serial":1,"name":"first","desc":"d","isIncremental":true,
                                "supportsOptShared":true,"time":1709259630}}})"));
        auto list = readSnapShotConfig(kList);
        ASSERT_TRUE(list) << list.error().text();
        ASSERT_TRUE(writeSnapShotConfig(kList, *list));
        EXPECT_EQ(nstest::readFile(kList),
                  "{\n"
                  "  \"version\": 1,\n"
                  "  \"snapshots\": {\n"
                  "    \"0123456789abcdef\": {\n"
                  "      \"serial\": 1,\n"
                  "      \"name\": \"first\",\n"
                  "      \"desc\": \"d\",\n"
                  "      \"isIncremental\": true,\n"
                  "      \"supportsOptShared\": true,\n"
                  "      \"time\": \"2024-03-01 10:20:30\",\n"
                  "      \"timestamp\": 1709259630\n"
                  "    },\n"
                  "    \"ffee000000000001\": {\n"
                  "      \"serial\": 2,\n"
                  "      \"name\": \"a\\u0026b \\u003cc\\u003e\",\n"
                  "      \"desc\": \"second\",\n"
                  "      \"isIncremental\": false,\n"
                  "      \"supportsOptShared\": true,\n"
                  "      \"time\": \"2024-03-01 10:20:31\",\n"
                  "      \"timestamp\": 1709259631\n"
                  "    }\n"
                  "  }\n"
                  "}");
        struct stat st;
        ASSERT_EQ(::stat(kList.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        // The temporary file of the rewrite must be gone once the write has succeeded.
        EXPECT_EQ(dirNames(kDir), std::vector<std::string>{"setting.conf"});

        // Read back: the same list, "&" and all.
        auto again = readSnapShotConfig(kList);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->Snapshots, list->Snapshots);
        EXPECT_EQ(again->Snapshots.at("ffee000000000001").Name, "a&b <c>");

        // An empty table is written as {}.
        ASSERT_TRUE(writeSnapShotConfig(kList, Config2{}));
        // An empty table becomes {} and not the null of a freshly created file.
        EXPECT_EQ(nstest::readFile(kList), "{\n  \"version\": 1,\n  \"snapshots\": {}\n}");
    });
}

TEST(SnapshotList, BadSerialsLeaveTheFileAndNoTemporaryFile) {
    NEEDS_ROOT();
    inRoot([] {
        ASSERT_TRUE(nstest::makeDirs(kDir));
        const std::string old = R"({"version":2,"snapshots":null})";
        ASSERT_TRUE(nstest::writeFile(kList, old));
        struct Case {
            const char* name;
            Config2 list;
            std::string want;
        };
        // The IDs in dup differ while the serial 3 repeats, so it is the serial check and not the
        // map key that has to catch it.
        Config2 dup, zero, negative;
        dup.Snapshots["a"] = entry(3, "", "", false, 1);
        dup.Snapshots["b"] = entry(3, "", "", false, 1);
        zero.Snapshots["a"] = entry(0, "", "", false, 1);
        negative.Snapshots["a"] = entry(-2, "", "", false, 1);
        const Case cases[] = {
            {"duplicate", dup, "duplicate serial number: 3"},
            {"zero", zero, "serial number must be greater than 0: 0"},
            {"negative", negative, "serial number must be greater than 0: -2"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto r = writeSnapShotConfig(kList, c.list);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.want);
            // The refusal has to leave the old bytes in place, and no temporary file beside them.
            EXPECT_EQ(nstest::readFile(kList), old);
            EXPECT_EQ(dirNames(kDir), std::vector<std::string>{"setting.conf"});
        }
        // A failed rename (the list's name is a directory) removes its temporary file too.
        ASSERT_TRUE(nstest::makeDirs("/tmp/other/setting.conf/x"));
        Config2 one;
        one.Snapshots["a"] = entry(1, "", "", false, 1);
        auto r = writeSnapShotConfig("/tmp/other/setting.conf", one);
        ASSERT_FALSE(r);
        // rfind with position 0 tests for a prefix; the rest of the message depends on the
        // system's error and is left open.
        EXPECT_EQ(r.error().text().rfind("failed to rename temp config file: ", 0), 0u) << r.error().text();
        EXPECT_EQ(dirNames("/tmp/other"), std::vector<std::string>{"setting.conf"});
    });
}

TEST(SnapshotList, TimeTexts) {
    NEEDS_ROOT();
    inRoot([] {
        EXPECT_EQ(timestampToString(kMarch1), "2024-03-01 10:20:30");
        auto t = stringToTimestamp("2024-03-01 10:20:30");
        ASSERT_TRUE(t);
        EXPECT_EQ(*t, kMarch1);
        // In turn: a T instead of the space, month and day without padding, an empty text, and
        // missing seconds.
        for (const char* bad : {"2024-03-01T10:20:30", "2024-3-1 10:20:30", "", "2024-03-01 10:20"})
            EXPECT_FALSE(stringToTimestamp(bad)) << bad;

        // Times at the 64-bit bounds are written as the nearest real dates, which read back;
        // the seconds themselves are kept beside them.
        constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
        EXPECT_EQ(timestampToString(kMin), "0001-01-01 00:00:00");
        EXPECT_EQ(timestampToString(kMax), "9999-12-31 23:59:59");
        for (int64_t sec : {kMin, kMax}) EXPECT_TRUE(stringToTimestamp(timestampToString(sec))) << sec;
        Config2 c;
        c.Snapshots["0000000000000001"] = entry(1, "min", "", false, kMin);
        c.Snapshots["0000000000000002"] = entry(2, "max", "", false, kMax);
        // The directory was not made beforehand in this test, so the write has to create it too.
        ASSERT_TRUE(writeSnapShotConfig(kList, c));
        auto back = readSnapShotConfig(kList);
        ASSERT_TRUE(back) << back.error().text();
        // The text written for this entry is year 1, far from kMin, so an exact match shows that
        // the non-zero timestamp was used and not the text.
        EXPECT_EQ(back->Snapshots["0000000000000001"].Time, kMin);
        EXPECT_EQ(back->Snapshots["0000000000000002"].Time, kMax);
    });
}

// A list file that is a link is not read through it, dangling or not, and the message says
// why; the link's target is neither read nor made.
TEST(SnapshotList, ALinkInTheListsPlaceIsRefused) {
    NEEDS_ROOT();
    inRoot([] {
        ASSERT_TRUE(nstest::makeDirs(kDir));
        ASSERT_TRUE(nstest::writeFile("/tmp/other.conf", R"({"version":2,"snapshots":null})"));
        // The first target exists and holds a valid list, so following the link would succeed; the
        // second is dangling, so following it on creation would make the target.
        for (const char* target : {"/tmp/other.conf", "/tmp/nowhere.conf"}) {
            SCOPED_TRACE(target);
            ::unlink(kList.c_str());
            ASSERT_EQ(::symlink(target, kList.c_str()), 0);
            auto list = readSnapShotConfig(kList);
            ASSERT_FALSE(list);
            EXPECT_NE(list.error().text().find("open " + kList + ": is a symbolic link, refused"), std::string::npos)
                << list.error().text();
            // A non-zero result means the path does not exist, so no file was created through the
            // link.
            EXPECT_NE(::access("/tmp/nowhere.conf", F_OK), 0);
        }
    });
}

}  // namespace
}  // namespace vt::snapshot
