// The machine's hardware ID, asked of the sync service on the system bus. The ID is the
// password of the snapshot export file: an empty ID means the file is written and read in the
// clear, so only a service that is truly absent gives one; a service that refuses or does not
// answer in time fails the operation that needs the ID.
//
//   std::string id = TRY_WRAP(getHardwareIdByHelper(), "...: %w");
//   if (id.empty()) logger().warningf("hardware ID is empty, ...");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vt::snapshot {

inline constexpr std::string_view kSyncHelperDestination = "com.orvane.sync.Helper";
inline constexpr std::string_view kSyncHelperPath = "/com/orvane/sync/Helper";
inline constexpr std::string_view kSyncHelperInterface = "com.orvane.sync.Helper";
inline constexpr std::string_view kGetHardwareMethod = "GetHardware";
// D-Bus signature of the reply.
inline constexpr std::string_view kHardwareSignature = "(sssssbxxss(ssssssssssss))";

struct DMI {
    std::string BiosVendor, BiosVersion, BiosDate, BoardName, BoardSerial, BoardVendor, BoardVersion, ProductName,
        ProductFamily, ProductSerial, ProductUUID, ProductVersion;
};

// The reply of GetHardware; only ID is used.
struct Hardware {
    std::string ID, Hostname, Username, OS, CPU;
    bool Laptop = false;
    int64_t Memory = 0;
    int64_t DiskTotal = 0;
    std::string NetworkCardList, DiskList;
    DMI Dmi;
};

// The ID field of the sync service's answer. Empty, with a warning, when there is no system bus
// socket or nobody owns the service's name on the bus; empty as the service says it. Any other
// error reply, a reply of another shape or no reply within the bus library's default time
// (25 seconds) is an error: "failed to get hardware info by helper: %w".
Result<std::string> getHardwareIdByHelper();

}  // namespace vt::snapshot
