/*
 * Checks that an error keeps its cause while it travels up through wraps. Three small functions
 * fail, wrap and pass on one errno, and the tests then look in the result both for the joined text
 * and for the cause underneath. Other tests do the same for a payload of a local type, and pin a
 * few errno texts and TRY_WRAP on Result<void>.
 */
#include "pkg/base/error.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

struct Busy {
    int reason;
};

Result<int> failsWithErrno() { return sysErr("open", "/run/x.pid", ENOENT); }

Result<int> wrapsTwice() {
    int v = TRY_WRAP(failsWithErrno(), "failed to read PID file: %w");
    return v;
}

Result<int> passesThrough() {
    int v = TRY(wrapsTwice());
    return v + 1;
}

TEST(Error, ErrnoSurvivesWrapping) {
    auto r = passesThrough();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "failed to read PID file: open /run/x.pid: no such file or directory");
    EXPECT_TRUE(isErrno(r.error(), ENOENT));
    EXPECT_FALSE(isErrno(r.error(), EACCES));
    EXPECT_EQ(errnoOf(r.error()), ENOENT);
}

TEST(Error, PayloadFoundAtAnyDepth) {
    Error inner = Error::withPayload("locked", Busy{2});
    Error mid = newError("step: %w", inner);
    // inner is now two wraps down, so as<Busy> has to walk the chain rather than look at outer
    // alone.
    Error outer = newError("op %s: %w", "deploy", mid);
    ASSERT_NE(as<Busy>(outer), nullptr);
    EXPECT_EQ(as<Busy>(outer)->reason, 2);
    EXPECT_EQ(outer.text(), "op deploy: step: locked");
    EXPECT_EQ(as<Busy>(newError("no wrap: %v", inner)), nullptr);  // %v does not wrap
}

TEST(Error, WrapsTheArgumentOfW) {
    Error a("first"), b("second");
    Error e = newError("%v then %w", a, b);
    EXPECT_EQ(e.unwrap().text(), "second");
}

TEST(Error, ErrnoTexts) {
    EXPECT_EQ(errnoText(EACCES), "permission denied");
    EXPECT_EQ(errnoText(EBUSY), "device or resource busy");
    EXPECT_EQ(errnoText(EAGAIN), "resource temporarily unavailable");
}

TEST(Error, VoidResultTry) {
    auto f = []() -> Result<void> { return errorf("bad %d", 1); };
    auto g = [&]() -> Result<void> {
        TRY_WRAP(f(), "in g: %w");
        return ok();
    };
    auto r = g();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "in g: bad 1");
}

}  // namespace
}  // namespace vt
