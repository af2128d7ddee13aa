// Keeping deployments that share /opt in line with a new mainline, the /opt part of a
// snapshot's incremental layer, and the next boot entry.
//
//   if (auto r = updateSharedOptRefsForNewMainline(newID); !r) logger().warningf("...: %v", r.error());
//   TRY(setNextBootEntry("0"));
#pragma once

#include <string>

#include "internal/deploycfg/deploycfg.h"
#include "pkg/base/error.h"

namespace vt::admin {

// Points every other opt-sharing deployment of the status list (the expired one included) at
// the new mainline's /opt layers. Fails only when the mainline's configuration or the list
// cannot be read; every other deployment's failure is a warning.
Result<void> updateSharedOptRefsForNewMainline(const std::string& newMainlineID);
Result<void> updateSharedOptRefsForNewMainlineIn(const std::string& dataRoot, const std::string& statusListPath,
                                                 const std::string& newMainlineID);
// The name other command trees call.
inline Result<void> UpdateSharedOptRefsForNewMainline(const std::string& newMainlineID) {
    return updateSharedOptRefsForNewMainline(newMainlineID);
}

// When the new mainline does not share /opt, its /opt lower layer may be the live /opt upper
// layer of opt-sharing deployments (the expired one included): those get one private copy of
// it, a new layer named by its bare ID in their "opt_upper". Once the copy starts, every
// failure is returned; deployments already rewritten stay rewritten.
Result<void> decoupleOptUpperForNonSharedMainline(const std::string& newMainlineID);
Result<void> decoupleOptUpperForNonSharedMainlineIn(const std::string& dataRoot, const std::string& overlayRoot,
                                                    const std::string& statusListPath, const std::string& newMainlineID);

// Builds "<incrementDir>/opt" from the deployment's resolved /opt layers over the base tree's
// /opt (`layerA`), after checking the free space of `freeSpacePath`'s file system.
Result<void> prepareOptForSnapshot(const std::string& incrementDir, const std::string& layerA,
                                   const std::string& freeSpacePath, const deploycfg::OptRefsResolution& refs);

// The GRUB entry that the next boot (only) starts.
Result<void> setNextBootEntry(const std::string& entry);

}  // namespace vt::admin
