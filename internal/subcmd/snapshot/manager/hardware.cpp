/*
 * Asks the sync service for the machine's data over the system bus and returns the ID from the
 * reply. getHardwareIdByHelper connects, builds the call, sends it and hands the reply to
 * readHardware, while a failed call is turned into an error by busError. A missing bus or service
 * is logged and gives an empty string; other failures are returned as errors. The connection and
 * both messages are held by unique_ptrs, so every return path releases them.
 */
#include "internal/subcmd/snapshot/manager/hardware.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <memory>

#include "internal/subcmd/snapshot/manager/logger.h"

namespace vt::snapshot {

namespace {

// Bus errors that mean nobody offers the service: the machine has no sync service.
constexpr const char* kAbsentErrors[] = {
    "org.freedesktop.DBus.Error.ServiceUnknown",
    "org.freedesktop.DBus.Error.NameHasNoOwner",
};

// Prefers the D-Bus error, as "name: message" or the bare name when the message is empty, and
// falls back to the errno text. r is a negative errno, so -r goes in as the payload, which lets
// callers test the result with isErrno.
Error busError(int r, const sd_bus_error& err) {
    if (sd_bus_error_is_set(&err)) {
        std::string text = err.name ? err.name : "";
        if (err.message && *err.message) text += std::string(": ") + err.message;
        return Error::withPayload(text, Errno{-r});
    }
    return Error::withPayload(errnoText(-r), Errno{-r});
}

struct MessageFree {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageFree>;

// The strings read here point into the reply and die with it, so they are copied into h before
// returning. The arguments must follow kHardwareSignature in order and type.
Result<Hardware> readHardware(sd_bus_message* reply) {
    Hardware h;
    const char *id, *host, *user, *os, *cpu, *nics, *disks;
    // sd-bus stores a D-Bus boolean as an int, so reading straight into the bool field would write
    // past it.
    int laptop = 0;
    const char* d[12];
    int r = sd_bus_message_read(reply, std::string(kHardwareSignature).c_str(), &id, &host, &user, &os, &cpu,
                                &laptop, &h.Memory, &h.DiskTotal, &nics, &disks, &d[0], &d[1], &d[2], &d[3], &d[4],
                                &d[5], &d[6], &d[7], &d[8], &d[9], &d[10], &d[11]);
    if (r < 0) {
        const char* sig = sd_bus_message_get_signature(reply, 1);
        return errorf("unexpected reply %q: %s", sig ? sig : "", errnoText(-r));
    }
    h.ID = id;
    h.Hostname = host;
    h.Username = user;
    h.OS = os;
    h.CPU = cpu;
    h.Laptop = laptop != 0;
    h.NetworkCardList = nics;
    h.DiskList = disks;
    std::string* dmi[12] = {&h.Dmi.BiosVendor,  &h.Dmi.BiosVersion,  &h.Dmi.BiosDate,      &h.Dmi.BoardName,
                            &h.Dmi.BoardSerial, &h.Dmi.BoardVendor,  &h.Dmi.BoardVersion,  &h.Dmi.ProductName,
                            &h.Dmi.ProductFamily, &h.Dmi.ProductSerial, &h.Dmi.ProductUUID, &h.Dmi.ProductVersion};
    for (int i = 0; i < 12; ++i) *dmi[i] = d[i];
    return h;
}

}  // namespace

Result<std::string> getHardwareIdByHelper() {
    sd_bus* raw = nullptr;
    int r = sd_bus_open_system(&raw);
    if (r < 0) {
        Error cause = Error::withPayload(errnoText(-r), Errno{-r});
        // No socket, or nobody listening on it: there is no system bus, hence no sync service.
        if (r == -ENOENT || r == -ECONNREFUSED) {
            logger().warningf("failed to get system bus: %v", cause);
            return std::string();
        }
        return errorf("failed to get hardware info by helper: %w", newError("failed to get system bus: %w", cause));
    }
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(raw, sd_bus_flush_close_unref);

    sd_bus_message* rawCall = nullptr;
    r = sd_bus_message_new_method_call(bus.get(), &rawCall, std::string(kSyncHelperDestination).c_str(),
                                       std::string(kSyncHelperPath).c_str(),
                                       std::string(kSyncHelperInterface).c_str(),
                                       std::string(kGetHardwareMethod).c_str());
    // Ownership is taken before r is checked; on failure rawCall is still null and the unique_ptr
    // frees nothing.
    Message call(rawCall);
    if (r < 0) return errorf("failed to get hardware info by helper: %w", Error::withPayload(errnoText(-r), Errno{-r}));

    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* rawReply = nullptr;
    // No time limit of our own: the library's default applies.
    r = sd_bus_call(bus.get(), call.get(), 0, &err, &rawReply);
    Message reply(rawReply);
    if (r < 0) {
        // The cause copies its texts out of err, and the name checks below read err as well, so
        // both have to come before sd_bus_error_free.
        Error cause = busError(r, err);
        bool absent = false;
        for (const char* name : kAbsentErrors)
            if (sd_bus_error_has_name(&err, name)) absent = true;
        sd_bus_error_free(&err);
        if (absent) {
            logger().warningf("failed to get hardware info by helper: %v", cause);
            return std::string();
        }
        return errorf("failed to get hardware info by helper: %w", cause);
    }
    Hardware h = TRY_WRAP(readHardware(reply.get()), "failed to get hardware info by helper: %w");
    return h.ID;
}

}  // namespace vt::snapshot
