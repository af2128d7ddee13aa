/*
 * Pins the text of the typed errors, the survival of payload and errno through %w wrapping, and
 * the JSON form of the records. The first test builds its errors over one shared EACCES cause, so
 * that the errno found at the end can only have come up from the bottom of the chain.
 */
#include "internal/errtypes/errtypes.h"

#include <gtest/gtest.h>

namespace vt::errtypes {
namespace {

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
    // The text of a LockError is just its cause's, so the reason can be checked only through the
    // payload, looked up by type below two layers.
    vt::Error wrapped = vt::newError("outer: %w", newLockError(cause, ReasonMkdirFailed));
    auto* le = vt::as<LockError>(wrapped);
    // Must stop the test here, because the next lines dereference the pointer.
    ASSERT_NE(le, nullptr);
    EXPECT_EQ(le->Reason, ReasonMkdirFailed);
    EXPECT_EQ(le->Err.text(), cause.text());
    // The cause's errno survives under the typed error.
    EXPECT_TRUE(vt::isErrno(wrapped, EACCES));
    EXPECT_TRUE(vt::isErrno(newPermissionDeniedError(cause), EACCES));
    // A type that is not in the chain gives null, not the nearest typed error.
    EXPECT_EQ(vt::as<DiskFullError>(wrapped), nullptr);
}

TEST(TypedErrors, RecordJson) {
    EXPECT_EQ(jsonEncode(toJson(Error{"000003", {"a<b", "c&d"}})),
              R"({"code":"000003","message":["a\u003cb","c\u0026d"]})");
    // No lines must still encode as an empty array, not as null or a missing key.
    EXPECT_EQ(jsonEncode(toJson(Error{"000003", {}})), R"({"code":"000003","message":[]})");
    EXPECT_EQ(jsonEncode(toJson(DiskFullError{"/var"})), R"({"path":"/var"})");
}

}  // namespace
}  // namespace vt::errtypes
