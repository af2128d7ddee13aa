// The login manager's shutdown inhibitor. Long operations that rewrite deployments hold a
// "shutdown" block inhibitor while they run; without a system bus they run without one.
//
//   auto inh = systemd::InhibitShutdown("Deploy system");
//   if (!inh) logger.warningf("failed to inhibit shutdown: %v", inh.error());
//   ScopeGuard release([&] {
//       if (inh) if (auto r = inh->Release(); !r) logger.warningf("failed to release inhibit shutdown: %v", r.error());
//   });
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/fd.h"

namespace vt::systemd {

inline constexpr std::string_view kSystemBusSocket = "/var/run/dbus/system_bus_socket";
inline constexpr std::string_view kLogin1Destination = "org.freedesktop.login1";
inline constexpr std::string_view kLogin1Path = "/org/freedesktop/login1";
inline constexpr std::string_view kLogin1Interface = "org.freedesktop.login1.Manager";

// A taken inhibitor, or an inactive one. The inhibition lasts while its descriptor is open; an
// inhibitor dropped without Release() closes it too.
class Inhibitor {
public:
    Inhibitor() = default;
    explicit Inhibitor(UniqueFd fd) : fd_(std::move(fd)), initDone_(true) {}
    Inhibitor(Inhibitor&&) noexcept = default;
    Inhibitor& operator=(Inhibitor&&) noexcept = default;

    bool active() const { return initDone_; }
    int fd() const { return fd_.get(); }

    // Inactive: nothing. Otherwise closes the descriptor; a second call is an error.
    Result<void> Release();

private:
    UniqueFd fd_;
    bool initDone_ = false;
};

// A "shutdown" inhibitor in mode "block" for "vantrel" with the reason as why; an inactive one
// when the system bus socket does not exist.
Result<Inhibitor> InhibitShutdown(const std::string& why);

// Calls the login manager's Inhibit over the process's shared system bus connection (25-second
// deadline) and returns the descriptor it hands out.
Result<UniqueFd> Inhibit(const std::string& what, const std::string& who, const std::string& why,
                         const std::string& mode);

}  // namespace vt::systemd
