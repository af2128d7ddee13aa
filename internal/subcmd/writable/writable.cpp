#include "internal/subcmd/writable/writable.h"

#include <fcntl.h>

#include "pkg/base/fd.h"

namespace vt::writable {

bool writableOverlay() {
    auto fd = openFd(kBootedMarker, O_RDONLY);
    if (!fd) return false;
    auto text = readAllFd(fd->get(), kBootedMarker);
    return text && *text == "overlay";
}

}  // namespace vt::writable
