// The hardware-ID query against a real dbus-daemon on a private socket with the sync service
// stand-in: an absent bus or service and an empty ID give no ID; an error reply fails.
#include "internal/subcmd/snapshot/manager/hardware.h"

#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "internal/subcmd/snapshot/manager/bus_testing.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::snapshot {
namespace {

// Root is needed to mount over /run in the private namespace. The skip returns from the enclosing
// function, so it stands in the test body.
#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

TEST(HardwareID, AnswersAndAbsences) {
    NEEDS_ROOT();
    struct Case {
        const char* name;
        bool bus;                        // a daemon on the system bus socket
        std::vector<std::string> standin;  // the stand-in's arguments ("none": no stand-in)
        std::string wantID;
        std::string wantError;  // empty: success
    };
    // The last two cases mark the border of absence: a service that refuses, or that does not know
    // the method, is there, so the query fails instead of giving an empty ID.
    const Case cases[] = {
        {"no system bus socket", false, {}, "", ""},
        {"nobody owns the service", true, {"--services", "login1"}, "", ""},
        {"no stand-in at all", true, {"none"}, "", ""},
        {"the service's ID", true, {"--services", "sync", "--hardware-id", "M-42"}, "M-42", ""},
        {"an empty ID", true, {"--services", "sync", "--hardware-id", ""}, "", ""},
        {"a reply late but within the bus default", true, {"--services", "sync", "--hardware-delay-ms", "1500"},
         "sandbox-hardware-id", ""},
        {"an error reply", true, {"--services", "sync", "--hardware-error", "org.freedesktop.DBus.Error.AccessDenied"},
         "", "failed to get hardware info by helper: org.freedesktop.DBus.Error.AccessDenied: stand-in refuses the call"},
        {"an unknown method is no absence", true,
         {"--services", "sync", "--hardware-error", "org.freedesktop.DBus.Error.UnknownMethod"}, "",
         "failed to get hardware info by helper: org.freedesktop.DBus.Error.UnknownMethod: stand-in refuses the call"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int st = nstest::runInPrivateNamespace([&] {
            // The fresh tmpfs hides the host's bus socket, so the case without a daemon finds
            // none. The address variable is cleared after it, since it would otherwise lead the
            // library to some other bus.
            ASSERT_TRUE(nstest::mountTmpfs("/run"));
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
            // The bus is created anew for each case, so its log holds the calls of that case
            // alone.
            testing::PrivateBus bus;
            if (c.bus) {
                ASSERT_TRUE(bus.start(c.standin));
            }
            auto id = getHardwareIdByHelper();
            if (c.wantError.empty()) {
                ASSERT_TRUE(id) << id.error().text();
                EXPECT_EQ(*id, c.wantID);
            } else {
                ASSERT_FALSE(id);
                EXPECT_EQ(id.error().text(), c.wantError);
            }
            // The order of the tests matters: standin is empty without a bus and has one element
            // for "none", so index 1 is read once both are ruled out.
            if (c.bus && c.standin != std::vector<std::string>{"none"} && c.standin[1] == "sync") {
                // The whole log is compared, so the query must have made exactly one call, without
                // arguments and without a retry, even where the service answers with an error.
                EXPECT_EQ(nstest::readFile(bus.log), "{\"service\":\"sync\",\"method\":\"GetHardware\",\"args\":[]}\n");
            }
        });
        EXPECT_EQ(st, 0);
    }
}

}  // namespace
}  // namespace vt::snapshot
