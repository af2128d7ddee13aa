/*
 * Works out which deployment the running system was booted from, and whether that was a rollback.
 * For the deploy ID, the kernel's mount table is reduced to lines of file system type and options,
 * the overlay line is split into its options, and the upperdir or lowerdir path found there holds
 * the ID. The rollback answer takes an ID from the caller and looks it up in a status list, with
 * the kernel command line as fallback. Nothing is cached between calls.
 */
#include "pkg/booted/booted.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "pkg/paths/paths.h"
#include "pkg/base/path.h"
#include "pkg/file/file.h"
#include "pkg/utils/text_internal.h"

namespace vt::booted {

namespace internal = utils::internal;

// From "overlay rw,lowerdir=/a:/b" come the options "rw" and "lowerdir=/a:/b". The first overlay
// line wins; nullopt means there is none.
std::optional<std::vector<std::string>> overlayOptionsFromFindmnt(std::string_view out) {
    for (std::string_view line : internal::split(internal::trimSpace(out), '\n')) {
        auto f = internal::fields(line);
        if (f.size() < 2 || f[0] != "overlay") continue;
        std::vector<std::string> opts;
        for (std::string_view o : internal::split(f[1], ',')) opts.emplace_back(o);
        return opts;
    }
    return std::nullopt;
}

namespace {

constexpr size_t kMountTableCap = 16 << 20;

// The mount table of this process as the kernel shows it; empty when it cannot be read.
std::string mountTable() {
    int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A table cut short could lack the very mount asked for, so a read error or a size above
        // 16 MiB yields nothing at all. n < 0 is tested first because the cast would turn -1 into
        // a huge number.
        if (n < 0 || out.size() + static_cast<size_t>(n) > kMountTableCap) {
            out.clear();
            break;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// A field of the mount table with its octal escapes ("\\040" for a space) undone.
std::string unmangle(std::string_view f) {
    std::string out;
    out.reserve(f.size());
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '\\' && f.size() - i >= 4) {
            std::string_view o = f.substr(i + 1, 3);
            // The first digit stops at 3 because \377 is 255, the largest byte. \040 gives 0*64 +
            // 4*8 + 0 = 32, a space; a backslash without three such digits is copied as it stands.
            if (o[0] >= '0' && o[0] <= '3' && o[1] >= '0' && o[1] <= '7' && o[2] >= '0' && o[2] <= '7') {
                out.push_back(static_cast<char>((o[0] - '0') * 64 + (o[1] - '0') * 8 + (o[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(f[i]);
    }
    return out;
}

// Removes the first option named `name` (with or without a value) from a comma list.
void removeOption(std::vector<std::string>& opts, std::string_view name) {
    for (auto it = opts.begin(); it != opts.end(); ++it) {
        std::string_view o = *it;
        // The character after the name must be '=', so removing "ro" leaves "rootcontext=x" alone.
        if (o == name || (o.starts_with(name) && o.size() > name.size() && o[name.size()] == '=')) {
            opts.erase(it);
            return;
        }
    }
}

bool startsReadOnly(std::string_view optstr) { return optstr == "ro" || optstr.starts_with("ro,"); }

// The mount's options and its file system's as one list, "rw" or "ro" first.
std::string mergeOptions(const std::string& vfs, const std::string& fs) {
    if (vfs.empty() || fs.empty()) return vfs.empty() ? fs : vfs;
    if (vfs == fs) return vfs;
    const std::string both = vfs + "," + fs;
    std::vector<std::string> opts;
    for (std::string_view o : internal::split(both, ',')) opts.emplace_back(o);
    // The mount's and the file system's own "rw" or "ro" give way to the one in front.
    for (int i = 0; i < 2; ++i) {
        // Two rounds, as both lists can bring their own. "rw,relatime" and "ro,lowerdir=/a" leave
        // relatime and lowerdir=/a, and the result is "ro,relatime,lowerdir=/a": read-only on
        // either side wins.
        removeOption(opts, "rw");
        removeOption(opts, "ro");
    }
    std::string out = startsReadOnly(vfs) || startsReadOnly(fs) ? "ro" : "rw";
    for (const auto& o : opts) {
        if (o.empty()) continue;
        out += ",";
        out += o;
    }
    return out;
}

// The last part of a canonical path taken off; false at the root.
bool parentDir(std::string& p) {
    if (p == "/") return false;
    size_t i = p.rfind('/');
    // "/usr/lib" becomes "/usr", then "/". A text without a slash also becomes "/", so repeated
    // calls end at the root.
    p = i == 0 || i == std::string::npos ? "/" : p.substr(0, i);
    return true;
}

}  // namespace

// Climbs from the target towards the root until a mount point equals the path exactly, so the
// deepest mount point wins. The comparison is by text, hence the need for a canonical path.
std::optional<std::string> findmntLinesFromMountinfo(std::string_view table, const std::string& canonicalTarget) {
    struct Entry {
        std::string target, fstype, vfs, fs;
    };
    std::vector<Entry> entries;
    for (std::string_view line : internal::split(table, '\n')) {
        std::vector<std::string_view> f;
        for (std::string_view x : internal::split(line, ' '))
            if (!x.empty()) f.push_back(x);
        // Six fixed fields come first, then zero or more optional ones, then "-". With one
        // optional field the dash is f[7], the type f[8] and the file system's options f[10].
        size_t sep = 6;
        while (sep < f.size() && f[sep] != "-") ++sep;
        if (f.size() < 6 || sep + 1 >= f.size()) continue;
        // Escapes are undone only after the split, or an escaped space in a path would break the
        // fields apart.
        Entry e{unmangle(f[4]), unmangle(f[sep + 1]), unmangle(f[5]), sep + 3 < f.size() ? unmangle(f[sep + 3]) : ""};
        entries.push_back(std::move(e));
    }
    std::string p = canonicalTarget;
    for (;;) {
        // Every mount stacked on that mount point, in the table's order.
        std::string out;
        for (const auto& e : entries)
            if (e.target == p) out += e.fstype + " " + mergeOptions(e.vfs, e.fs) + "\n";
        if (!out.empty()) return out;
        if (!parentDir(p)) return std::nullopt;
    }
}

namespace {

// The line of the mount that holds `target`, from this process's mount table: what findmnt
// prints, without a run of the program for each of the few targets a command asks about.
Result<std::string> findmntOutput(const std::string& target) {
    std::string table = mountTable();
    if (table.empty()) return errorf("failed to read the mount table of %s", target);
    // The mount table lists resolved paths, so links in the target are followed first. Given
    // nullptr, realpath allocates the buffer, which is why it is freed below.
    char* raw = ::realpath(target.c_str(), nullptr);
    if (!raw) return errorf("failed to find the mount of %s: %w", target, sysError("realpath", target, errno));
    std::string canonical(raw);
    std::free(raw);
    auto line = findmntLinesFromMountinfo(table, canonical);
    if (!line) return errorf("no mount holds %s", target);
    return *line;
}

}  // namespace

Result<std::vector<std::string>> GetOverlayOptions(const std::string& target) {
    std::string out = TRY(findmntOutput(target));
    if (auto opts = overlayOptionsFromFindmnt(out)) return *opts;
    return errorf("failed to find overlay fs");
}

Result<std::string> GetOverlayOptionDir(const std::string& target, const std::string& key) {
    auto opts = TRY_WRAP(GetOverlayOptions(target), "failed to get overlay options for target %s: %w", target);
    // With '=' in the prefix, a longer option name that begins with key does not match.
    const std::string prefix = key + "=";
    for (const auto& o : opts)
        if (o.starts_with(prefix)) return o.substr(prefix.size());
    return errorf("failed to find %s option", key);
}

Result<std::string> GetBootedDataCheckoutDir() {
    // An upperdir on the root overlay decides at once. Any failure here, even an unreadable mount
    // table, leads on to the lowerdir of /usr.
    if (auto upper = GetOverlayOptionDir("/", "upperdir")) return *upper;
    std::string lower = TRY_WRAP(GetOverlayOptionDir("/usr", "lowerdir"), "failed to get upperdir and lowerdir: %w");
    for (std::string_view dir : internal::split(lower, ':')) {
        std::string cleaned = path::clean(dir);
        if (cleaned.ends_with("/checkout/usr") && cleaned.find(paths::kOstreeDataDir) != std::string::npos)
            return cleaned.substr(0, cleaned.size() - std::string_view("/usr").size());
    }
    return errorf("failed to find checkout directory");
}

Result<std::string> GetBootedDataDeployID() {
    std::string dir = TRY_WRAP(GetBootedDataCheckoutDir(), "failed to get booted root upper dir: %w");
    // Tested first, and here everything behind the directory is the ID. In the other case a
    // trailing "/checkout" is taken off as well.
    if (size_t i = dir.find(paths::kPersistentSystemDeployDir); i != std::string::npos) return dir.substr(i + paths::kPersistentSystemDeployDir.size());
    if (size_t i = dir.find(paths::kOstreeDataDir); i != std::string::npos) {
        std::string id = dir.substr(i + paths::kOstreeDataDir.size());
        if (id.ends_with("/checkout")) id.resize(id.size() - std::string_view("/checkout").size());
        return id;
    }
    return errorf("failed to get booted commit ID idx");
}

Result<std::string> getBootedKernelImage() {
    std::string cmdline = TRY_WRAP(file::readFile(std::string(kProcCmdline)), "failed to read /proc/cmdline: %w");
    constexpr std::string_view kKey = "BOOT_IMAGE=";
    for (std::string_view word : internal::fields(cmdline))
        if (word.starts_with(kKey)) return std::string(word.substr(kKey.size()));
    return errorf("boot image not found in cmdline");
}

Result<bool> IsBootedRollbackEnv(const std::string& dataDeployID) {
    const std::string listPath(paths::kBootedStatusListFile);
    auto exists = file::fileExists(listPath);
    // A missing or unreadable list is no error, and neither is an ID absent from it: the kernel
    // image then decides.
    if (exists && *exists) {
        if (auto content = file::readFile(listPath)) {
            auto lines = internal::split(*content, '\n');
            for (size_t i = 0; i < lines.size(); ++i) {
                std::string_view line = internal::trimSpace(lines[i]);
                // The position decides: the ID on the first line means false, on a later one true.
                // Blank lines are passed over but still count towards i, and an empty dataDeployID
                // never matches.
                if (!line.empty() && line == dataDeployID) return i > 0;
            }
        }
    }
    std::string image = TRY_WRAP(getBootedKernelImage(), "failed to get booted kernel image: %w");
    internal::logger().debugf("Booted kernel image: %s", image);
    return image.find(paths::kBootImmutableDir) != std::string::npos;
}

}  // namespace vt::booted
