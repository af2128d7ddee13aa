#include "internal/subcmd/cmdutil/errors/errors.h"

#include <gtest/gtest.h>

namespace vt::cmdutil {
namespace {

TEST(CodeTables, CodesAreSixDigitsInTheirArea) {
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
    EXPECT_FALSE(CommonErrorTexts.contains("010001"));
    EXPECT_EQ(CommonErrorTexts.text("999999"), "");
    EXPECT_EQ(OutputStatusTexts[0], "success");
    EXPECT_EQ(OutputStatusTexts[1], "failed");
}

TEST(TypedErrors, TextsAndPayloadsThroughWrapping) {
    vt::Error cause = vt::sysError("open", "/run/x.lock", EACCES);
    struct Case {
        const char* name;
        vt::Error err;
        std::string text;
    } cases[] = {
        {"operation two lines", newOperationError({"030002", {"set whitelist failed.", "invalid directory format."}}),
         "set whitelist failed. invalid directory format."},
        {"operation no lines", newOperationError({"000003", {}}), ""},
        {"disk full", newDiskFullError("/var/tmp"), "disk full, path: /var/tmp"},
        {"lock", newLockError(cause, ReasonBusy), "open /run/x.lock: permission denied"},
        {"permission", newPermissionDeniedError(cause), "permission denied: open /run/x.lock: permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.err.text(), c.text);
        vt::Error wrapped = vt::newError("outer: %w", vt::newError("middle: %w", c.err));
        EXPECT_EQ(wrapped.text(), "outer: middle: " + c.text);
    }
    vt::Error wrapped = vt::newError("outer: %w", newLockError(cause, ReasonMkdirFailed));
    auto* le = vt::as<LockError>(wrapped);
    ASSERT_NE(le, nullptr);
    EXPECT_EQ(le->Reason, ReasonMkdirFailed);
    EXPECT_EQ(le->Err.text(), cause.text());
    // The cause's errno survives under the typed error.
    EXPECT_TRUE(vt::isErrno(wrapped, EACCES));
    EXPECT_TRUE(vt::isErrno(newPermissionDeniedError(cause), EACCES));
    EXPECT_EQ(vt::as<DiskFullError>(wrapped), nullptr);
}

TEST(TypedErrors, RecordJson) {
    EXPECT_EQ(jsonEncode(toJson(Error{"000003", {"a<b", "c&d"}})),
              R"({"code":"000003","message":["a\u003cb","c\u0026d"]})");
    EXPECT_EQ(jsonEncode(toJson(Error{"000003", {}})), R"({"code":"000003","message":[]})");
    EXPECT_EQ(jsonEncode(toJson(DiskFullError{"/var"})), R"({"path":"/var"})");
}

}  // namespace
}  // namespace vt::cmdutil
