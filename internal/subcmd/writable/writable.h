// The writable layer as the other command trees see it: the boot marker that the layer's
// boot-time trigger writes and the test, used by the changing commands' guards, of whether the
// layer was applied as an overlay.
//
//   if (vt::writable::writableOverlay()) return refuse();
#pragma once

namespace vt::writable {

// Written at boot when the writable layer was applied: "overlay" or "remount", no line end.
inline constexpr const char* kBootedMarker = "/run/tarnwick/booted";

// True exactly when the marker reads as the seven bytes "overlay"; a missing or unreadable
// marker, "remount" or a trailing newline give false.
bool writableOverlay();

}  // namespace vt::writable
