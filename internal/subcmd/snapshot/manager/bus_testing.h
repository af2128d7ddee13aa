// Test support: a private dbus-daemon at the system bus's own path inside a private namespace,
// with the sync service stand-in on it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mount/nstest/nstest.h"

namespace vt::snapshot::testing {

inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

inline bool waitFor(const std::string& path) {
    for (int i = 0; i < 400; ++i) {
        if (::access(path.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

inline pid_t spawn(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        ::execv(a[0], a.data());
        ::_exit(127);
    }
    return pid;
}

inline void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    nstest::waitStatus(pid);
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
        daemon = spawn({"/usr/bin/dbus-daemon", "--config-file=" + conf, "--address=unix:path=" + socket, "--nofork",
                        "--nopidfile"});
        if (!waitFor(socket)) return false;
        if (standinArgs == std::vector<std::string>{"none"}) return true;
        std::vector<std::string> args{standinBin, "--address", "unix:path=" + socket, "--log", log,
                                      "--ready-file", "/run/standin/ready"};
        args.insert(args.end(), standinArgs.begin(), standinArgs.end());
        standin = spawn(args);
        return waitFor("/run/standin/ready");
    }
    ~PrivateBus() {
        stop(standin);
        stop(daemon);
    }
};

}  // namespace vt::snapshot::testing
