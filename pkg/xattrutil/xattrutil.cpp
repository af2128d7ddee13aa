/*
 * Reads, writes, removes and copies extended attributes; the calls that take a path act on a
 * symbolic link itself and not on its target. The functions for one attribute return the bare
 * errno, and those above them add the path and tell an absent attribute from a real failure.
 * syncXAttrs ties them together: it reads the filtered source set, removes the target's extras if
 * asked, then writes the source set. Nothing is rolled back, so an error midway can leave the
 * target partly changed.
 */
#include "pkg/xattrutil/xattrutil.h"

#include <sys/xattr.h>

#include <cerrno>

namespace vt::xattrutil {

namespace {

// The number travels as a payload beside the text, so callers can branch on it with isErrno and
// need not match messages.
Error errnoError(int code) { return Error::withPayload(errnoText(code), Errno{code}); }

}  // namespace

// As a NameFilter, an answer of true means the attribute is left out.
bool skipOverlayAttrs(const std::string& name) { return name.starts_with(kOverlayPrefix); }

// Lets the opaque marker through and holds back the other overlay attributes, so a copied
// directory can stay opaque.
bool skipOverlayAttrsKeepOpaque(const std::string& name) {
    return name.starts_with(kOverlayPrefix) && name != kOpaqueXattr;
}

Result<std::vector<std::string>> listXAttrs(const std::string& path) {
    std::string buf;
    // Each round makes two calls, one for the size and one for the data. If the list no longer
    // fits by the second, the round starts over with a new size.
    for (;;) {
        ssize_t n = ::llistxattr(path.c_str(), nullptr, 0);
        if (n < 0) return Unexpected(errnoError(errno));
        if (n == 0) return std::vector<std::string>{};
        buf.resize(static_cast<size_t>(n));
        n = ::llistxattr(path.c_str(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == ERANGE) continue;  // grew meanwhile
            return Unexpected(errnoError(errno));
        }
        // The list may also have shrunk since its size was asked, so the unused tail is cut off.
        buf.resize(static_cast<size_t>(n));
        break;
    }
    std::vector<std::string> names;
    size_t start = 0;
    // Names lie one after another, each ended by a zero byte: for "user.a\0user.b\0", `start`
    // moves from 0 to 7 to 14 and two names come out.
    while (start < buf.size()) {
        size_t end = buf.find('\0', start);
        if (end == std::string::npos) end = buf.size();
        if (end > start) names.emplace_back(buf, start, end - start);
        start = end + 1;
    }
    return names;
}

Result<std::string> getXAttr(const std::string& path, const std::string& name) {
    std::string buf;
    for (;;) {
        ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
        if (n < 0) return Unexpected(errnoError(errno));
        buf.resize(static_cast<size_t>(n));
        // An attribute with an empty value exists, so this is a success. A second call with size 0
        // would only ask for the length again.
        if (n == 0) return buf;
        n = ::lgetxattr(path.c_str(), name.c_str(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == ERANGE) continue;
            return Unexpected(errnoError(errno));
        }
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
}

// Flags of 0 create the attribute or replace an existing one. The size is passed along, so `value`
// may contain zero bytes.
Result<void> setXAttr(const std::string& path, const std::string& name, std::string_view value) {
    if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
        return Unexpected(errnoError(errno));
    return {};
}

Result<void> setXAttrFd(int fd, const std::string& name, std::string_view value) {
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return Unexpected(errnoError(errno));
    return {};
}

Result<void> removeXAttr(const std::string& path, const std::string& name) {
    if (::lremovexattr(path.c_str(), name.c_str()) != 0) return Unexpected(errnoError(errno));
    return {};
}

Result<XAttrSet> getFileXAttrs(const std::string& path, const NameFilter& filter) {
    auto names = listXAttrs(path);
    if (!names) {
        if (isErrno(names.error(), ENODATA)) return XAttrSet{};
        return errorf("failed to list xattrs for %s: %w", path, names.error());
    }
    XAttrSet out;
    for (const auto& name : *names) {
        // Filtering comes before the read, so a skipped attribute cannot cause a read error.
        // Without a filter every name is kept.
        if (filter && filter(name)) continue;
        auto value = TRY_WRAP(getXAttr(path, name), "failed to get xattr %s for %s: %w", name, path);
        out[name] = std::move(value);
    }
    return out;
}

Result<void> setFileXAttrs(const std::string& path, const XAttrSet& attrs) {
    for (const auto& [name, value] : attrs) {
        TRY_WRAP(setXAttr(path, name, value), "failed to set xattr %s for %s: %w", name, path);
    }
    return {};
}

// Compares names only; an attribute present on both sides with different values is left for
// setFileXAttrs to overwrite.
Result<void> removeExtraXAttrs(const std::string& path, const XAttrSet& wanted, const XAttrSet& present) {
    for (const auto& [name, value] : present) {
        if (wanted.contains(name)) continue;
        auto r = removeXAttr(path, name);
        // An attribute that has vanished meanwhile is already in the wanted state, so ENODATA is
        // not a failure.
        if (!r && !isErrno(r.error(), ENODATA))
            return errorf("failed to remove xattr %s for %s: %w", name, path, r.error());
    }
    return {};
}

Result<void> syncXAttrs(const std::string& src, const std::string& dst, IgnoreMissingSource ignoreMissing,
                        RemoveExtra removeExtra, KeepOpaque keepOpaque) {
    // The same filter serves both sides. Were the target read without it, its overlay attributes
    // would look like extras and be removed.
    NameFilter filter = keepOpaque == KeepOpaque::Yes ? NameFilter(skipOverlayAttrsKeepOpaque)
                                                      : NameFilter(skipOverlayAttrs);
    auto srcAttrs = getFileXAttrs(src, filter);
    if (!srcAttrs) {
        // Only a missing source is forgiven, and the target is then left untouched. The check
        // relies on getFileXAttrs wrapping its error with %w, which keeps the errno within reach.
        if (ignoreMissing == IgnoreMissingSource::Yes && isErrno(srcAttrs.error(), ENOENT)) return {};
        return errorf("failed to get xattrs for %s: %w", src, srcAttrs.error());
    }
    if (removeExtra == RemoveExtra::Yes) {
        XAttrSet dstAttrs = TRY_WRAP(getFileXAttrs(dst, filter), "failed to get xattrs for %s: %w", dst);
        TRY(removeExtraXAttrs(dst, *srcAttrs, dstAttrs));
    }
    TRY_WRAP(setFileXAttrs(dst, *srcAttrs), "failed to set xattrs for %s: %w", dst);
    return {};
}

Result<bool> isOpaqueDir(const std::string& path) {
    auto value = getXAttr(path, std::string(kOpaqueXattr));
    if (!value) {
        if (isErrno(value.error(), ENODATA)) return false;
        return errorf("failed to get xattr %s for %s: %w", kOpaqueXattr, path, value.error());
    }
    // Other values count as not opaque and raise no error.
    return *value == "y" || *value == "Y";
}

Result<void> setOpaqueAttr(const std::string& path, OpaqueMarker marker) {
    if (marker == OpaqueMarker::Set) {
        TRY_WRAP(setXAttr(path, std::string(kOpaqueXattr), kOpaqueValue),
                 "failed to set opaque directory attribute for %s: %w", path);
    } else {
        // Unlike in removeExtraXAttrs, ENODATA is passed on, so clearing a marker that is not
        // there fails.
        TRY_WRAP(removeXAttr(path, std::string(kOpaqueXattr)),
                 "failed to remove opaque directory attribute for %s: %w", path);
    }
    return {};
}

}  // namespace vt::xattrutil
