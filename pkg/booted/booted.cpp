#include "pkg/booted/booted.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "pkg/paths/paths.h"
#include "pkg/base/path.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"
#include "pkg/utils/text_internal.h"

namespace vt::booted {

namespace internal = utils::internal;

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

// The last answer of findmnt for each target, with what it depends on: the mount table and the
// target's inode. A command asks for the same few targets dozens of times while neither
// changes, and each run of the program costs more than reading the table.
struct FindmntAnswer {
    std::string table;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string out;
};
std::mutex findmntMu;
std::map<std::string, FindmntAnswer> findmntAnswers;

Result<std::string> findmntOutput(const std::string& target) {
    std::string table = mountTable();
    struct stat st {};
    const bool keyed = !table.empty() && ::stat(target.c_str(), &st) == 0;
    if (keyed) {
        std::lock_guard lock(findmntMu);
        auto it = findmntAnswers.find(target);
        if (it != findmntAnswers.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
            it->second.table == table)
            return it->second.out;
    }
    executil::Cmd cmd{.path = std::string(kFindmntProgram), .args = {"-T", target, "-n", "-o", "FSTYPE,OPTIONS"}};
    std::string out = TRY_WRAP(executil::getOutput(cmd), "failed to run findmnt command: %w");
    if (keyed) {
        std::lock_guard lock(findmntMu);
        findmntAnswers[target] = FindmntAnswer{std::move(table), st.st_dev, st.st_ino, out};
    }
    return out;
}

}  // namespace

Result<std::vector<std::string>> GetOverlayOptions(const std::string& target) {
    std::string out = TRY(findmntOutput(target));
    if (auto opts = overlayOptionsFromFindmnt(out)) return *opts;
    return errorf("failed to find overlay fs");
}

Result<std::string> GetOverlayOptionDir(const std::string& target, const std::string& key) {
    auto opts = TRY_WRAP(GetOverlayOptions(target), "failed to get overlay options for target %s: %w", target);
    const std::string prefix = key + "=";
    for (const auto& o : opts)
        if (o.starts_with(prefix)) return o.substr(prefix.size());
    return errorf("failed to find %s option", key);
}

Result<std::string> GetBootedDataCheckoutDir() {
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
    if (exists && *exists) {
        if (auto content = file::readFile(listPath)) {
            auto lines = internal::split(*content, '\n');
            for (size_t i = 0; i < lines.size(); ++i) {
                std::string_view line = internal::trimSpace(lines[i]);
                if (!line.empty() && line == dataDeployID) return i > 0;
            }
        }
    }
    std::string image = TRY_WRAP(getBootedKernelImage(), "failed to get booted kernel image: %w");
    internal::logger().debugf("Booted kernel image: %s", image);
    return image.find(paths::kBootImmutableDir) != std::string::npos;
}

}  // namespace vt::booted
