/*
 * Tells from the boot marker whether the layer was applied as overlays.
 */
#include "internal/subcmd/writable/writable.h"

#include <fcntl.h>

#include "pkg/base/fd.h"

namespace vt::writable {

bool writableOverlay() {
    auto text = readRegularFile(kBootedMarker);
    return text && *text == "overlay";
}

}  // namespace vt::writable
