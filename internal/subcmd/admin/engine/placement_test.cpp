// The placement of a new deployment, the selection of one by ID or index, the version text and
// the deploy reference numbers: pure functions, run in the test process itself.
#include <gtest/gtest.h>

#include "internal/subcmd/admin/engine/config.h"
#include "internal/subcmd/admin/engine/refs.h"
#include "internal/subcmd/admin/engine/status.h"

namespace vt::admin {
namespace {

using interfaces::DeployInfo;

// Builds an ID of the shape of a real one: 64 characters, the length of a SHA-256 commit in hex,
// and the suffix ".0".
std::string id(char c) { return std::string(64, c) + ".0"; }
// The constant names differ from the digits in places: in a failure message, a run of "f" is H,
// "1" is N, "2" is R, "3" is X and "9" is OLD.
const std::string A = id('a'), B = id('b'), C = id('c'), D = id('d'), E = id('e'), H = id('f'), N = id('1'),
                  R = id('2'), X = id('3'), OLD = id('9');

// The index is passed in and not counted, because a hidden record shares its Index with a listed
// one, as H does with A in the tables below.
DeployInfo rec(const std::string& dataID, int index, bool booted = false, bool hidden = false,
               const std::string& replace = "") {
    DeployInfo d;
    d.DataDeployID = dataID;
    d.Index = index;
    d.IsBooted = booted;
    d.Hidden = hidden;
    d.Replace = replace;
    return d;
}

// One row of the placement table: the records before the deploy, the request, and the status list
// expected after it.
struct PlaceCase {
    const char* name;
    std::vector<DeployInfo> records;
    DeployPlacement placement;
    // Bounds the entries beside the new one, so a trimmed list holds maxBackups + 1 IDs. With A,
    // B, C listed and A booted, a push to the front at 1 leaves N, A and at 2 leaves N, A, B.
    int64_t maxBackups;
    // Survives when nothing is trimmed. Otherwise the first trimmed ID takes its place: if B and C
    // both fall off the end, B is recorded and C is not.
    std::string oldExpired;
    std::string bytes;  // the pending list as written
    // Stands last with a default so that rows can leave it out. The row that repeats a replacement
    // on its own result sets another ID, because N is already in its records.
    std::string newID = N;
};

// Runs each placement type against the states the booted deployment can be in, with limits of 1
// and 2. An entry that the placement itself drops or replaces is not recorded as expired; just
// trimming at the end does that. For example, pushing to the front of the hidden records drops A,
// yet the expired line still holds OLD.
TEST(Placement, TableOfTypesBootedStatesAndTrimming) {
    // There is no P4, since placeDeploy refuses the legacy append type; InvalidType below checks
    // that.
    const auto P1 = DeployPlacement{interfaces::DeployPushFront};
    const auto P2 = DeployPlacement{interfaces::DeployReplaceFront};
    const auto P3 = DeployPlacement{interfaces::DeployInsertSecond};
    const auto P5 = DeployPlacement{interfaces::DeployDeleteOthers};
    // Booted listed first, booted hidden (unlisted, second record), booted absent.
    const std::vector<DeployInfo> listed = {rec(A, 0, true), rec(B, 1), rec(C, 2)};
    // H is booted but unlisted, so it does not appear in any expected list. For an insert at the
    // second place it must not count as a position either: the result is A, N, B.
    const std::vector<DeployInfo> hidden = {rec(A, 0), rec(H, 0, true, true), rec(B, 1)};
    // With no booted record at all, a push to the front treats A like a front entry that was never
    // booted, and drops it: N, B, C at a limit of 2.
    const std::vector<DeployInfo> absent = {rec(A, 0), rec(B, 1), rec(C, 2)};
    // The front entry replaces the booted one (a refresh awaiting its reboot), or another one.
    const std::vector<DeployInfo> replacesBooted = {rec(R, 0, false, false, H), rec(H, 0, true, true), rec(B, 1)};
    // R replaces B and not the booted H, so a push to the front drops R and gives N, B. Where R
    // replaces H, as in the set above, R is kept: N, R, B.
    const std::vector<DeployInfo> replacesOther = {rec(R, 0, false, false, B), rec(H, 0, true, true), rec(B, 1)};
    // The same rule with the booted entry still listed: R names A as replaced and stays in front
    // of it, giving N, R, A.
    const std::vector<DeployInfo> bootedSecond = {rec(R, 0, false, false, A), rec(A, 1, true)};

    // The refresh rows name the ID to be replaced instead of taking the front. Refreshing H keeps
    // R, as H is not listed; refreshing A removes A; refreshing the unknown X removes nothing, so
    // at a limit of 1 the list is N, A and B expires.
    const std::vector<PlaceCase> cases = {
        {"1 empty", {}, P1, 1, "", N + "\n"},
        {"1 empty keeps the old expired", {}, P1, 1, OLD, N + "\nexpired:" + OLD + "\n"},
        {"1 listed, max 1", listed, P1, 1, "", N + "\n" + A + "\nexpired:" + B + "\n"},
        {"1 listed, max 2", listed, P1, 2, "", N + "\n" + A + "\n" + B + "\nexpired:" + C + "\n"},
        {"1 listed, trimming replaces the old expired", listed, P1, 1, OLD, N + "\n" + A + "\nexpired:" + B + "\n"},
        {"1 listed alone keeps the old expired", {rec(A, 0, true)}, P1, 1, OLD, N + "\n" + A + "\nexpired:" + OLD + "\n"},
        {"1 hidden: the front is dropped", hidden, P1, 1, OLD, N + "\n" + B + "\nexpired:" + OLD + "\n"},
        {"1 absent: the front is dropped", absent, P1, 2, "", N + "\n" + B + "\n" + C + "\n"},
        {"1 absent, max 1 after the drop", {rec(A, 0), rec(B, 1), rec(C, 2), rec(D, 3)}, P1, 1, "",
         N + "\n" + B + "\nexpired:" + C + "\n"},
        {"1 replace names the hidden booted", replacesBooted, P1, 1, "", N + "\n" + R + "\nexpired:" + B + "\n"},
        {"1 replace names the hidden booted, max 2", replacesBooted, P1, 2, "", N + "\n" + R + "\n" + B + "\n"},
        {"1 replace names another", replacesOther, P1, 2, "", N + "\n" + B + "\n"},
        {"1 replace names the listed booted", bootedSecond, P1, 2, "", N + "\n" + R + "\n" + A + "\n"},
        {"2 empty", {}, P2, 1, "", N + "\n"},
        {"2 listed", listed, P2, 1, "", N + "\n" + B + "\nexpired:" + C + "\n"},
        {"2 listed, max 2", listed, P2, 2, OLD, N + "\n" + B + "\n" + C + "\nexpired:" + OLD + "\n"},
        {"2 again on its own result", {rec(N, 0), rec(A, 0, true, true), rec(B, 1)}, P2, 1, "", id('4') + "\n" + B + "\n",
         id('4')},
        {"2 hidden: the first listed leaves", hidden, P2, 1, "", N + "\n" + B + "\n"},
        {"2 absent", absent, P2, 1, "", N + "\n" + B + "\nexpired:" + C + "\n"},
        {"refresh of the hidden booted keeps the front", replacesBooted, DeployPlacement::refresh(H), 2, "",
         N + "\n" + R + "\n" + B + "\n"},
        {"refresh of the listed booted", listed, DeployPlacement::refresh(A), 2, "", N + "\n" + B + "\n" + C + "\n"},
        {"refresh of an ID not in the list drops nothing", absent, DeployPlacement::refresh(X), 1, "",
         N + "\n" + A + "\nexpired:" + B + "\n"},
        {"3 empty", {}, P3, 1, "", N + "\n"},
        {"3 one entry", {rec(A, 0, true)}, P3, 1, "", A + "\n" + N + "\n"},
        {"3 listed, max 2", listed, P3, 2, "", A + "\n" + N + "\n" + B + "\nexpired:" + C + "\n"},
        {"3 listed, max 1", listed, P3, 1, OLD, A + "\n" + N + "\nexpired:" + B + "\n"},
        {"3 hidden: behind the hidden record", hidden, P3, 2, "", A + "\n" + N + "\n" + B + "\n"},
        {"5 listed keeps the old expired", listed, P5, 1, OLD, N + "\nexpired:" + OLD + "\n"},
        {"5 hidden", hidden, P5, 2, "", N + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto placed = placeDeploy(c.records, c.newID, c.placement, c.maxBackups, c.oldExpired);
        // An assertion, as placed is dereferenced next; a failure here ends the whole table, while
        // a wrong list below lets the other rows run.
        ASSERT_TRUE(placed) << placed.error().text();
        // Comparing the formatted text checks the order, the closing newline and the expired line
        // at once. An empty expiredID must leave out the expired line.
        EXPECT_EQ(formatStatusList(placed->ids, placed->expiredID), c.bytes);
    }
}

// The message carries the numeric value of the type. The second half shows that a declared
// enumerator is refused too, because the legacy append has its own function, placeDeployLegacy.
TEST(Placement, InvalidType) {
    auto placed = placeDeploy({}, N, DeployPlacement{static_cast<interfaces::DeployType>(7)}, 1, "");
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().text(), "invalid deploy type: 7");
    auto four = placeDeploy({}, N, DeployPlacement{interfaces::DeployAppendLegacy}, 1, "");
    ASSERT_FALSE(four);
    EXPECT_EQ(four.error().text(), "invalid deploy type: 4");
}

// The legacy placement has a fixed length of three and hands the expired ID through, even when
// entries fall off: of five records C, D and E go, and OLD stays. The booted entry remains in
// every row that has one. Appending to A, B, C with C booted therefore gives N, B, C, giving up A,
// while with B booted it gives N, A, B.
TEST(Placement, LegacyKeepsThreeAndTheExpiredID) {
    struct Case {
        const char* name;
        std::vector<DeployInfo> records;
        LegacyAppend append;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases = {
        {"empty", {}, LegacyAppend::No, {N}},
        {"five, booted first", {rec(A, 0, true), rec(B, 1), rec(C, 2), rec(D, 3), rec(E, 4)}, LegacyAppend::No, {N, A, B}},
        {"front not booted", {rec(A, 0), rec(B, 1, true), rec(C, 2)}, LegacyAppend::No, {N, B, C}},
        {"append, third booted", {rec(A, 0), rec(B, 1), rec(C, 2, true)}, LegacyAppend::Yes, {N, B, C}},
        {"append, second booted", {rec(A, 0), rec(B, 1, true), rec(C, 2)}, LegacyAppend::Yes, {N, A, B}},
        {"append, two", {rec(A, 0), rec(B, 1, true)}, LegacyAppend::Yes, {N, A, B}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlacedList placed = placeDeployLegacy(c.records, N, c.append, OLD);
        EXPECT_EQ(placed.ids, c.ids);
        EXPECT_EQ(placed.expiredID, OLD);
    }
}

// Two records match, and the earlier one wins. The empty list is searched with a predicate that
// accepts everything, so the error can come just from having no records.
TEST(FindDeploy, FirstMatchOrNotFound) {
    std::vector<DeployInfo> list = {rec(A, 0), rec(B, 1, true), rec(C, 2, true)};
    auto at = findDeploy(list, [](const DeployInfo& d) { return d.IsBooted; });
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, 1);
    auto none = findDeploy({}, [](const DeployInfo&) { return true; });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "deploy not found");
}

// A number is matched against Index, not against the place in the vector: "1" finds B, which is
// third, because H sits before it. H itself is reached by its ID, while "0" gives A. A sign and
// leading zeros are accepted. A number that parses but matches no record is out of range, whereas
// one too large for 64 bits is reported as invalid.
TEST(ResolveDeployRef, IDBeforeIndexAndTheErrors) {
    // The hidden booted record sits second and shares Index 0 with the first listed record.
    std::vector<DeployInfo> list = {rec(A, 0), rec(H, 0, true, true), rec(B, 1), rec(C, 2)};
    struct Case {
        std::string arg;
        std::string want;  // a data deploy ID, or the error
    };
    const std::vector<Case> cases = {
        {"0", A},
        {"1", B},
        {"+2", C},
        {"002", C},
        {H, H},
        {"3", "deployment index \"3\" out of range"},
        {"-1", "deployment index \"-1\" out of range"},
        {"abc", "invalid deployment ID or index \"abc\""},
        {"0x1", "invalid deployment ID or index \"0x1\""},
        {"1_0", "invalid deployment ID or index \"1_0\""},
        {"99999999999999999999", "invalid deployment ID or index \"99999999999999999999\""},
        {"", "deployment ID or index cannot be empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        auto got = resolveDeployRef(list, c.arg);
        if (got) {
            EXPECT_EQ(got->DataDeployID, c.want);
        } else {
            EXPECT_EQ(got.error().text(), c.want);
        }
    }
    // A listed ID that reads as a number is taken as the ID.
    std::vector<DeployInfo> numeric = {rec("7", 0), rec("0", 1)};
    // "0" is both the ID of the second record and the Index of the first; the ID must win.
    EXPECT_EQ(resolveDeployRef(numeric, "0")->DataDeployID, "0");
}

// Covers the version text for the own distribution, for class 2 and for foreign systems. In the
// own form a build is appended if there is one, but a build alone yields an empty text.
TEST(SystemVersion, ComposedFromTheSystemInformation) {
    struct Case {
        const char* name;
        sysinfo::SystemInfo info;
        std::string want;
    };
    auto own = [](uint8_t edition, std::string name, std::string major, std::string minor, std::string build) {
        sysinfo::SystemInfo i;
        i.IsOwnDistro = true;
        i.EditionType = edition;
        i.SystemName = std::move(name);
        i.MajorVersion = std::move(major);
        i.MinorVersion = std::move(minor);
        i.Build = std::move(build);
        return i;
    };
    // With only a major version the separator stays, giving "25-"; the foreign form does the same
    // with "-debian". The text is empty, without a lone dash, when both halves are missing.
    sysinfo::SystemInfo cls2;
    cls2.DistroClass = 2;
    cls2.MajorVersion = "25";
    sysinfo::SystemInfo edition7 = own(7, "X", "", "", "9");
    sysinfo::SystemInfo foreign;
    foreign.ReleaseVersionID = "12";
    foreign.ReleaseID = "debian";
    sysinfo::SystemInfo foreignHalf;
    foreignHalf.ReleaseID = "debian";
    const std::vector<Case> cases = {
        {"edition 3 takes the lower-case name", own(3, "Example Edition", "25", "100", ""), "example edition-V25-100"},
        {"edition 1", own(1, "Example Edition", "25", "100", ""), "KYR-V25-100"},
        {"with a build", own(1, "Example", "25", "100", "110"), "KYR-V25-100-110"},
        {"own without versions", own(1, "Example", "", "", "110"), ""},
        {"class 2 with an empty half", cls2, "25-"},
        {"edition 7 without versions", edition7, ""},
        {"foreign", foreign, "12-debian"},
        {"foreign half", foreignHalf, "-debian"},
        {"nothing known", sysinfo::SystemInfo{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(composeSystemVersion(c.info), c.want);
    }
}

// Numbers start at 0 and gaps are filled before the range grows: {0, 2} gives 1, not 3, and {1}
// gives 0.
TEST(DeployRefMajor, SmallestMissingNumber) {
    EXPECT_EQ(nextDeployRefMajorAux({}), 0);
    EXPECT_EQ(nextDeployRefMajorAux({0}), 1);
    EXPECT_EQ(nextDeployRefMajorAux({1}), 0);
    EXPECT_EQ(nextDeployRefMajorAux({0, 2}), 1);
    EXPECT_EQ(nextDeployRefMajorAux({0, 1}), 2);
}

}  // namespace
}  // namespace vt::admin
