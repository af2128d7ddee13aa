// The hardware-ID query when the sync service never answers in time: the bus library's default
// limit of 25 seconds ends the wait, and the query fails. Slow by nature: labelled "slow".
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "internal/subcmd/snapshot/manager/bus_testing.h"
#include "internal/subcmd/snapshot/manager/hardware.h"
#include "pkg/base/error.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::snapshot {
namespace {

TEST(HardwareIDTimeout, NoAnswerWithinTheBusDefaultFails) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    int st = nstest::runInPrivateNamespace([] {
        ASSERT_TRUE(nstest::mountTmpfs("/run"));
        testing::PrivateBus bus;
        ASSERT_TRUE(bus.start({"--services", "sync", "--hardware-delay-ms", "40000"}));
        auto start = std::chrono::steady_clock::now();
        auto id = getHardwareIdByHelper();
        auto waited = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(id);
        EXPECT_TRUE(isErrno(id.error(), ETIMEDOUT)) << id.error().text();
        EXPECT_EQ(id.error().text(), "failed to get hardware info by helper: org.freedesktop.DBus.Error.Timeout: Connection timed out");
        EXPECT_GE(waited, std::chrono::seconds(24));
        EXPECT_LT(waited, std::chrono::seconds(35));
    });
    EXPECT_EQ(st, 0);
}

}  // namespace
}  // namespace vt::snapshot
