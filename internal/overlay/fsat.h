// Filesystem steps of the merger relative to directory descriptors. Every step acts on a name
// inside a directory that the merger opened itself without following links, so a symbolic link
// planted in a layer is never passed through; error texts name the layer path `shown`.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/base.h"
#include "pkg/log/log.h"

namespace vt::overlay::detail {

// The component's logger, "internal/overlay".
extern log::Logger& logger;

inline constexpr std::string_view kOverlayXattrPrefix = "trusted.overlay.";
inline constexpr std::string_view kOpaqueXattr = "trusted.overlay.opaque";

// The names of a directory in ascending byte order, "." and ".." left out.
Result<std::vector<std::string>> readNames(int dirfd, const std::string& shown);

// A name with the type the directory reports for it (DT_UNKNOWN where it reports none).
struct DirName {
    std::string name;
    unsigned char type;
    bool operator<(const DirName& o) const { return name < o.name; }
};
Result<std::vector<DirName>> readDirNames(int dirfd, const std::string& shown);

// A path that reaches `name` inside `dirfd` through the descriptor itself, for the calls that
// have no *at() form (l*xattr, bind).
std::string fdPath(int dirfd, const std::string& name);

// Where an extended-attribute call acts: an open descriptor, or a name inside a directory
// (the name itself, never followed).
struct XattrTarget {
    int fd = -1;
    int dirfd = -1;
    std::string name;
    std::string shown;

    static XattrTarget ofFd(int fd, std::string shown) { return {fd, -1, "", std::move(shown)}; }
    static XattrTarget at(int dirfd, std::string name, std::string shown) {
        return {-1, dirfd, std::move(name), std::move(shown)};
    }
};

struct Xattr {
    std::string name;
    std::string value;
};

// Whether the "trusted.overlay." attributes are read, whether the opaque marker among them is
// carried over, and whether a destination's attributes that the source lacks are removed.
enum class OverlayAttrs { Keep, Skip };
enum class OpaqueMarker { Drop, Keep };
enum class ExtraAttrs { Keep, Remove };

// The attributes in listing order; with OverlayAttrs::Skip the "trusted.overlay." ones are left
// out, except the opaque marker with OpaqueMarker::Keep.
Result<std::vector<Xattr>> getXattrs(const XattrTarget& t, OverlayAttrs overlay, OpaqueMarker opaque);
Result<void> setXattrs(const XattrTarget& t, const std::vector<Xattr>& attrs);
// Whether the directory carries the opaque marker ("y" in either case).
Result<bool> isOpaque(const XattrTarget& t);
Result<void> setOpaque(const XattrTarget& t);

// Owner, mode and extended attributes of the source onto the destination, as the merger
// copies them: never the "trusted.overlay." attributes, the opaque marker only with
// OpaqueMarker::Keep; with ExtraAttrs::Remove the destination's other attributes that the source
// lacks are removed.
// Owner and mode are set on the descriptor, or on the name without following it; a symbolic
// link keeps its mode. Times are not copied.
Result<void> syncMetadata(const struct stat& srcSt, const XattrTarget& src, const XattrTarget& dst,
                          ExtraAttrs extra, OpaqueMarker opaque);

// Removes `name` with everything below it; a missing entry is no error.
Result<void> removeAllAt(int dirfd, const std::string& name, const std::string& shown);

// A random name for a directory built beside its final place.
std::string tempName(std::string_view prefix);

// Regular file content from one descriptor into another.
Result<void> copyContent(int from, int to, const std::string& shownFrom, const std::string& shownTo);

// Leaves a Unix socket file at `name` in `dirfd`, replacing whatever is there.
Result<void> createSocketAt(int dirfd, const std::string& name, const std::string& shown);

// Usage of an entry and everything below it: regular files rounded up to the block size,
// directories by their own size, other kinds 0. A missing entry counts 0.
Result<uint64_t> diskUsageAt(int dirfd, const std::string& name, uint64_t blockSize,
                             const std::string& shown);


}  // namespace vt::overlay::detail
