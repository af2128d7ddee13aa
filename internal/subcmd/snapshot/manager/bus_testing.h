// Test support: a private dbus-daemon at the system bus's own path inside a private namespace,
// with the sync service stand-in on it.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/mount/nstest/nstest.h"

namespace vt::snapshot::testing {

inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

struct PrivateBus {
    pid_t daemon = -1;
    pid_t standin = -1;
    std::string log = "/run/standin/calls.log";

    // Starts the daemon only (no stand-in) when `standinArgs` holds "none".
    bool start(const std::vector<std::string>& standinArgs) {
        const std::string socket = "/run/dbus/system_bus_socket";
        const std::string conf = env("VT_SOURCE_DIR") + "/tests/standins/system-bus.conf";
        const std::string standinBin = env("VT_BUILD_DIR") + "/tests/standins/bus_standin";
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (!nstest::makeDirs("/run/dbus") || !nstest::makeDirs("/run/standin")) return false;
        daemon = nstest::spawn({"/usr/bin/dbus-daemon", "--config-file=" + conf, "--address=unix:path=" + socket,
                                "--nofork", "--nopidfile"});
        if (!nstest::waitFor(socket)) return false;
        if (standinArgs == std::vector<std::string>{"none"}) return true;
        std::vector<std::string> args{standinBin, "--address", "unix:path=" + socket, "--log", log,
                                      "--ready-file", "/run/standin/ready"};
        args.insert(args.end(), standinArgs.begin(), standinArgs.end());
        standin = nstest::spawn(args);
        return nstest::waitFor("/run/standin/ready");
    }
    ~PrivateBus() {
        nstest::stop(standin);
        nstest::stop(daemon);
    }
};

}  // namespace vt::snapshot::testing
