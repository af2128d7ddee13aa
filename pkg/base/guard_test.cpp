#include "pkg/base/guard.h"

#include <gtest/gtest.h>

#include "pkg/base/fd.h"

namespace vt {
namespace {

TEST(CleanupStack, RunsInReverseAndReportsFailures) {
    std::vector<std::string> order, warned;
    {
        CleanupStack cs([&](const std::string& what, const Error& e) { warned.push_back(what + ": " + e.text()); });
        cs.push("first", [&] { order.push_back("first"); });
        cs.push("second", [&]() -> Result<void> {
            order.push_back("second");
            return errorf("busy");
        });
        cs.push("third", [&] { order.push_back("third"); });
    }
    EXPECT_EQ(order, (std::vector<std::string>{"third", "second", "first"}));
    EXPECT_EQ(warned, (std::vector<std::string>{"second: busy"}));
}

TEST(ScopeGuard, DismissKeeps) {
    int runs = 0;
    {
        ScopeGuard g([&] { ++runs; });
        g.dismiss();
    }
    {
        ScopeGuard g([&] { ++runs; });
    }
    EXPECT_EQ(runs, 1);
}

TEST(UniqueFd, OpensCloseOnExec) {
    auto fd = openFd("/dev/null", O_RDONLY);
    ASSERT_TRUE(fd);
    EXPECT_TRUE(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
    auto missing = openFd("/nonexistent/x", O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "open /nonexistent/x: no such file or directory");
    EXPECT_TRUE(isErrno(missing.error(), ENOENT));
}

}  // namespace
}  // namespace vt
