/*
 * Takes a login manager inhibitor over D-Bus and gives the caller the descriptor that keeps it in
 * force. InhibitShutdown looks for the bus socket first and goes on to Inhibit only when it is
 * there. Inhibit holds the bus mutex from connecting to copying the descriptor, so concurrent
 * callers wait for one another, for as long as a call may take.
 */
#include "internal/systemd/systemd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

namespace vt::systemd {

namespace {

constexpr uint64_t kCallTimeoutUsec = 25ULL * 1000 * 1000;

Error bareErrno(int code) { return Error::withPayload(errnoText(code), Errno{code}); }

// One connection for the whole process, made on first use.
struct Bus {
    std::mutex mu;
    sd_bus* bus = nullptr;
};

Bus& sharedBus() {
    static Bus* b = new Bus();  // kept until exit, like the connection
    return *b;
}

}  // namespace

Result<void> Inhibitor::Release() {
    // initDone_ stays true after the close, so a second call gets past this line and fails on the
    // empty fd_.
    if (!initDone_) return {};
    if (!fd_) return errorf("inhibitor is not active");
    if (auto r = fd_.close("inhibitor"); !r)
        return errorf("failed to release inhibitor: %w", newError("failed to close fd: %w", r.error()));
    return {};
}

Result<UniqueFd> Inhibit(const std::string& what, const std::string& who, const std::string& why,
                         const std::string& mode) {
    Bus& b = sharedBus();
    std::lock_guard lk(b.mu);
    // b.bus is set only after a successful open, so a failed attempt is repeated by the next call.
    if (!b.bus) {
        sd_bus* bus = nullptr;
        int r = sd_bus_open_system(&bus);
        if (r < 0) return Unexpected(bareErrno(-r));
        b.bus = bus;
    }

    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    auto cleanup = [&] {
        sd_bus_message_unref(call);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&err);
    };
    // Takes a negative errno. The cause copies the bus's own text before cleanup frees it.
    auto fail = [&](int r) {
        Error cause;
        if (sd_bus_error_is_set(&err))
            cause = Error::withPayload(err.message ? err.message : err.name, Errno{-r});
        else
            cause = bareErrno(-r);
        cleanup();
        return errorf("failed to call Inhibit method: %w", cause);
    };

    int r = sd_bus_message_new_method_call(b.bus, &call, std::string(kLogin1Destination).c_str(),
                                           std::string(kLogin1Path).c_str(), std::string(kLogin1Interface).c_str(),
                                           "Inhibit");
    if (r < 0) return fail(r);
    r = sd_bus_message_append(call, "ssss", what.c_str(), who.c_str(), why.c_str(), mode.c_str());
    if (r < 0) return fail(r);
    r = sd_bus_call(b.bus, call, kCallTimeoutUsec, &err, &reply);
    if (r < 0) return fail(r);
    int fd = -1;
    r = sd_bus_message_read(reply, "h", &fd);
    if (r < 0) return fail(r);
    // The reply owns its descriptor; keep a copy of our own.
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // -errno is evaluated before fail runs cleanup, so the frees cannot change it.
    if (own < 0) return fail(-errno);
    cleanup();
    return UniqueFd(own);
}

Result<Inhibitor> InhibitShutdown(const std::string& why) {
    struct stat st;
    // Any stat failure counts as having no bus and gives an inactive inhibitor, not an error.
    if (::stat(std::string(kSystemBusSocket).c_str(), &st) != 0) return Inhibitor();
    auto fd = TRY_WRAP(Inhibit("shutdown", "vantrel", why, "block"), "failed to inhibit shutdown: %w");
    return Inhibitor(std::move(fd));
}

}  // namespace vt::systemd
