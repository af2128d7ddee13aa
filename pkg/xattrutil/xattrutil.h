// Extended attributes of files in the modification layers, always of the path itself and
// never through a symbolic link. The overlay file system keeps private attributes under
// "trusted.overlay."; synchronisation leaves them out, except the opaque-directory marker
// when asked to keep it.
//
//   auto attrs = TRY(xattrutil::getFileXAttrs(src, xattrutil::skipOverlayAttrs));
//   TRY(xattrutil::syncXAttrs(src, dst, IgnoreMissingSource::No, RemoveExtra::Yes, KeepOpaque::Yes));
//   bool opaque = TRY(xattrutil::isOpaqueDir(dir));
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vt::xattrutil {

inline constexpr std::string_view kOverlayPrefix = "trusted.overlay.";
inline constexpr std::string_view kOpaqueXattr = "trusted.overlay.opaque";
inline constexpr std::string_view kOpaqueValue = "y";

// Attribute name to value bytes.
using XAttrSet = std::map<std::string, std::string>;
// Answers true for a name that is to be left out.
using NameFilter = std::function<bool(const std::string& name)>;

// Leaves out every "trusted.overlay." name.
bool skipOverlayAttrs(const std::string& name);
// Leaves out every "trusted.overlay." name except the opaque marker.
bool skipOverlayAttrsKeepOpaque(const std::string& name);

enum class IgnoreMissingSource { No, Yes };
enum class RemoveExtra { No, Yes };
enum class KeepOpaque { No, Yes };
enum class OpaqueMarker { Remove, Set };

// The system calls, on the path itself. Errors are the bare errno text ("no data available")
// with an Errno payload; callers add the name and the path.
Result<std::vector<std::string>> listXAttrs(const std::string& path);
Result<std::string> getXAttr(const std::string& path, const std::string& name);
Result<void> setXAttr(const std::string& path, const std::string& name, std::string_view value);
Result<void> removeXAttr(const std::string& path, const std::string& name);
// The same on an open file.
Result<void> setXAttrFd(int fd, const std::string& name, std::string_view value);

// Reads every attribute the filter does not leave out. No attributes at all (ENODATA) is an
// empty set. Errors: "failed to list xattrs for %s: %w", "failed to get xattr %s for %s: %w".
Result<XAttrSet> getFileXAttrs(const std::string& path, const NameFilter& filter = nullptr);

// Sets every attribute (created or replaced); stops at the first failure with
// "failed to set xattr %s for %s: %w", leaving those already set.
Result<void> setFileXAttrs(const std::string& path, const XAttrSet& attrs);

// Removes from the path each name of `present` that `wanted` lacks; one already gone is fine.
// Error: "failed to remove xattr %s for %s: %w".
Result<void> removeExtraXAttrs(const std::string& path, const XAttrSet& wanted, const XAttrSet& present);

// Copies the source's attributes onto the destination, leaving out the overlay's private
// ones (but the opaque marker with KeepOpaque::Yes). RemoveExtra::Yes also removes the
// destination's attributes that the source lacks (never those the filter leaves out).
// IgnoreMissingSource::Yes turns a missing source into success without any change.
Result<void> syncXAttrs(const std::string& src, const std::string& dst, IgnoreMissingSource ignoreMissing,
                        RemoveExtra removeExtra, KeepOpaque keepOpaque);

// Whether the opaque marker is set to "y" (either case). Absent: false.
Result<bool> isOpaqueDir(const std::string& path);

// Sets the marker to "y", or removes it (removing an absent marker is an error).
Result<void> setOpaqueAttr(const std::string& path, OpaqueMarker marker);

}  // namespace vt::xattrutil
