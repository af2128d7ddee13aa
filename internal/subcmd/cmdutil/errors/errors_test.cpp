/*
 * Checks the three code tables entry by entry for their form, then samples single texts and
 * lookups that must miss.
 */
#include "internal/subcmd/cmdutil/errors/errors.h"

#include <gtest/gtest.h>

namespace vt::cmdutil {
namespace {

TEST(CodeTables, CodesAreSixDigitsInTheirArea) {
    // Each table has its own two-digit area and an expected size, so adding or dropping a code
    // means changing the count here too.
    struct Case {
        const CodeTable* table;
        std::string_view area;
        size_t size;
    } cases[] = {{&CommonErrorTexts, "00", 6}, {&SnapshotErrorTexts, "01", 11}, {&WritableErrorTexts, "03", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.area);
        EXPECT_EQ(c.table->size(), c.size);
        for (const auto& e : *c.table) {
            EXPECT_EQ(e.code.size(), 6u);
            EXPECT_EQ(e.code.find_first_not_of("0123456789"), std::string_view::npos);
            EXPECT_EQ(e.code.substr(0, 2), c.area);
            EXPECT_FALSE(e.text.empty());
        }
    }
    EXPECT_EQ(CommonErrorTexts.text("000001"), "another instance is running, please wait for it to finish.");
    EXPECT_EQ(SnapshotErrorTexts.text("010011"), "snapshot file commit to ostree failed.");
    EXPECT_EQ(WritableErrorTexts.text("030002"), "invalid directory format.");
    // A code is found only in its own table; a miss makes contains false and text empty.
    EXPECT_FALSE(CommonErrorTexts.contains("010001"));
    EXPECT_EQ(CommonErrorTexts.text("999999"), "");
    EXPECT_EQ(OutputStatusTexts[0], "success");
    EXPECT_EQ(OutputStatusTexts[1], "failed");
}

}  // namespace
}  // namespace vt::cmdutil
