#include "internal/systemd/systemd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/mount/nstest/nstest.h"

namespace vt::systemd {
namespace {

using namespace std::chrono_literals;

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave the test running.
#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

// Building a string from a null pointer is undefined, so an unset variable becomes an empty
// string.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

using nstest::spawn;
using nstest::stop;
using nstest::waitFor;

// A private system bus at the system bus's own path inside the namespace, with the login
// manager stand-in on it.
struct PrivateBus {
    pid_t daemon = -1;
    pid_t standin = -1;
    std::string log = "/run/standin/calls.log";

    bool start(const std::string& socket, const std::vector<std::string>& standinArgs) {
        const std::string conf = env("VT_SOURCE_DIR") + "/tests/standins/system-bus.conf";
        const std::string standinBin = env("VT_BUILD_DIR") + "/tests/standins/bus_standin";
        if (!nstest::makeDirs("/run/dbus") || !nstest::makeDirs("/run/standin")) return false;
        // --nofork keeps the daemon in the spawned process, so the pid kept here is the one to
        // stop.
        daemon = spawn({"/usr/bin/dbus-daemon", "--config-file=" + conf, "--address=unix:path=" + socket, "--nofork",
                        "--nopidfile"});
        if (!waitFor(socket)) return false;
        std::vector<std::string> args{standinBin, "--address", "unix:path=" + socket, "--log", log,
                                      "--ready-file", "/run/standin/ready", "--services", "login1"};
        args.insert(args.end(), standinArgs.begin(), standinArgs.end());
        standin = spawn(args);
        return waitFor("/run/standin/ready");
    }
    ~PrivateBus() {
        stop(standin);
        stop(daemon);
    }
};

TEST(Inhibitor, TakenFromTheLoginManagerAndReleased) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        // The tmpfs must come before the bus, whose socket is created in it. The variable is
        // cleared because sd-bus prefers it to the default socket path.
        ASSERT_TRUE(nstest::mountTmpfs("/run"));
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        PrivateBus bus;
        ASSERT_TRUE(bus.start("/run/dbus/system_bus_socket", {}));

        auto inh = InhibitShutdown("Deploy system");
        ASSERT_TRUE(inh) << inh.error().text();
        EXPECT_TRUE(inh->active());
        EXPECT_GE(inh->fd(), 0);
        // Comparing the whole log also shows that exactly one call was made, with its arguments in
        // the order what, who, why, mode.
        EXPECT_EQ(nstest::readFile(bus.log),
                  "{\"service\":\"login1\",\"method\":\"Inhibit\",\"args\":[\"shutdown\",\"vantrel\",\"Deploy "
                  "system\",\"block\"],\"id\":1}\n");
        ASSERT_TRUE(inh->Release());
        // The stand-in sees its end of the pipe close.
        bool released = false;
        for (int i = 0; i < 200 && !released; ++i) {
            released = nstest::readFile(bus.log).find("\"event\":\"released\",\"id\":1") != std::string::npos;
            if (!released) std::this_thread::sleep_for(25ms);
        }
        EXPECT_TRUE(released) << nstest::readFile(bus.log);
        auto again = inh->Release();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().text(), "inhibitor is not active");

        // The connection is shared: a second inhibitor goes over it too.
        auto second = InhibitShutdown("Undeploy system");
        ASSERT_TRUE(second) << second.error().text();
        // A search, not a comparison, since the log now also holds the release event of the first
        // inhibitor.
        EXPECT_NE(nstest::readFile(bus.log).find("\"Undeploy system\",\"block\"],\"id\":2}"), std::string::npos);
    });
}

TEST(Inhibitor, RefusalIsAnError) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        ASSERT_TRUE(nstest::mountTmpfs("/run"));
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        PrivateBus bus;
        ASSERT_TRUE(bus.start("/run/dbus/system_bus_socket", {"--inhibit-error", "org.freedesktop.DBus.Error.AccessDenied"}));
        auto inh = InhibitShutdown("Rollback system");
        ASSERT_FALSE(inh);
        // rfind with position 0 can match only at the start, so this checks the prefix and leaves
        // the bus's own wording open.
        EXPECT_EQ(inh.error().text().rfind("failed to inhibit shutdown: failed to call Inhibit method: ", 0), 0u)
            << inh.error().text();
        EXPECT_NE(nstest::readFile(bus.log).find("\"Rollback system\""), std::string::npos);
    });
}

TEST(Inhibitor, NoLoginManagerOnTheBusIsAnError) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        ASSERT_TRUE(nstest::mountTmpfs("/run"));
        ASSERT_TRUE(nstest::makeDirs("/run/dbus"));
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        const std::string conf = env("VT_SOURCE_DIR") + "/tests/standins/system-bus.conf";
        pid_t daemon = spawn({"/usr/bin/dbus-daemon", "--config-file=" + conf,
                              "--address=unix:path=/run/dbus/system_bus_socket", "--nofork", "--nopidfile"});
        ASSERT_TRUE(waitFor("/run/dbus/system_bus_socket"));
        auto inh = InhibitShutdown("Finalize upgrade system process");
        // Stopped before the assertions, since a failing ASSERT returns from the lambda at once.
        stop(daemon);
        ASSERT_FALSE(inh);
        EXPECT_EQ(inh.error().text().rfind("failed to inhibit shutdown: failed to call Inhibit method: ", 0), 0u)
            << inh.error().text();
    });
}

TEST(Inhibitor, WithoutTheSocketNoCallIsMade) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        ASSERT_TRUE(nstest::mountTmpfs("/run"));
        // A live bus elsewhere, named by the environment: it must not be asked either.
        PrivateBus bus;
        // The bus listens on another path, so the socket that InhibitShutdown looks for stays
        // absent.
        ASSERT_TRUE(bus.start("/run/standin-bus", {}));
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/standin-bus", 1);
        auto inh = InhibitShutdown("Deploy system");
        ASSERT_TRUE(inh) << inh.error().text();
        EXPECT_FALSE(inh->active());
        // An inactive inhibitor may be released repeatedly, unlike a taken one.
        EXPECT_TRUE(inh->Release());
        EXPECT_TRUE(inh->Release());
        // Gives a stray call time to reach the log before the log is found empty.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(nstest::readFile(bus.log), "");
    });
}

}  // namespace
}  // namespace vt::systemd
