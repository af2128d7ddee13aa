/*
 * Formats sizes, makes random identifiers, probes the running system and runs hook programs,
 * keeping no state between calls. Most failures go back to the caller as Result errors with
 * context added, while RunHook folds them into its own answer so that one bad program does not
 * stop the rest. GetDistributionName builds on GetLanguage, so the caller's environment decides
 * which localized keys of the version file it reads.
 */
#include "pkg/utils/utils.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "pkg/paths/paths.h"
#include "pkg/base/format.h"
#include "pkg/base/path.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"
#include "pkg/ini/ini.h"
#include "pkg/utils/text_internal.h"

namespace vt::utils {

namespace {

constexpr const char* kOsVersionFile = "/etc/os-version";

// An unset variable and one set to nothing look the same to the caller, so GetLanguage can test
// for both with empty().
std::string envValue(const char* name) {
    const char* v = ::getenv(name);
    return v ? v : "";
}

}  // namespace

std::string HumanReadableSize(uint64_t bytes) {
    struct Unit {
        double threshold;
        const char* format;
    };
    // Ordered from largest to smallest, because the loop takes the first threshold reached. 1536
    // falls through to the last row and gives 1536 / 1024, "1.50 KiB".
    static constexpr Unit kUnits[] = {
        {1152921504606846976.0, "%.2f EiB"}, {1125899906842624.0, "%.2f PiB"}, {1099511627776.0, "%.2f TiB"},
        {1073741824.0, "%.2f GiB"},          {1048576.0, "%.2f MiB"},          {1024.0, "%.2f KiB"},
    };
    // A double has 53 bits of precision, so very large counts round: UINT64_MAX becomes 2^64 and
    // prints as "16.00 EiB".
    double x = static_cast<double>(bytes);
    for (const auto& u : kUnits) {
        if (x >= u.threshold) return sprintf(u.format, x / u.threshold);
    }
    return sprintf("%d B", bytes);
}

Result<std::string> GenerateRandHash(int length) {
    if (length <= 0) return errorf("length must be greater than 0");
    // Each byte gives two digits, so an odd length rounds up: 15 needs 8 bytes, whose 16 digits
    // are cut to 15 at the end.
    size_t n = (static_cast<size_t>(length) + 1) / 2;
    std::string bytes(n, '\0');
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so each round
    // continues after the bytes already filled.
    while (got < n) {
        ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return errorf("failed to generate random bytes: %v", sysError("getrandom", "", errno));
        }
        got += static_cast<size_t>(r);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    // The unsigned type matters: a negative char would shift to a negative index into kHex.
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
    out.resize(static_cast<size_t>(length));
    return out;
}

bool IsRoot() { return ::geteuid() == 0; }

// Compares the device and inode of process 1's root with those of the caller's root; a difference
// in either means the caller lives under another root.
Result<bool> InsideChroot() {
    struct stat init {};
    if (::stat("/proc/1/root/.", &init) != 0) {
        // No entry for process 1, as in a new root without /proc, counts as being inside a chroot.
        if (errno == ENOENT) return true;
        // Looking through another process's root needs privilege, so a caller refused here gets
        // false and not an error.
        if (errno == EACCES || errno == EPERM) return false;
        return errorf("failed to get stat for /proc/1/root: %w", sysError("stat", "/proc/1/root/.", errno));
    }
    struct stat self {};
    if (::stat("/", &self) != 0) return errorf("failed to get stat for /: %w", sysError("stat", "/", errno));
    return init.st_dev != self.st_dev || init.st_ino != self.st_ino;
}

// The slash added to both sides keeps the match on whole components: "/usr/" is no prefix of
// "/usrlocal/". The size test rules out equal paths.
bool IsChild(const std::string& parent, const std::string& child) {
    std::string p = path::clean(parent), c = path::clean(child);
    if (!p.ends_with('/')) p += '/';
    if (!c.ends_with('/')) c += '/';
    return c.size() > p.size() && c.starts_with(p);
}

Result<std::string> GetDeviceFromBlkid(const std::string& source) {
    if (!source.starts_with("UUID=") && !source.starts_with("LABEL=") && !source.starts_with("TYPE="))
        return errorf("failed to get block devices");
    executil::Cmd cmd{.path = std::string(kBlkidProgram), .args = {"-l", "-o", "device", "-t", source}};
    std::string out = TRY_WRAP(executil::getOutput(cmd), "failed to get block devices: %w");
    std::string last;
    // When blkid prints several lines, the last one that is not blank wins.
    for (auto line : internal::split(internal::trimSpace(out), '\n')) {
        if (!internal::trimSpace(line).empty()) last = std::string(line);
    }
    if (last.empty()) return errorf("no block devices found");
    return last;
}

std::string GetLanguage() {
    std::string lang = envValue("LANG");
    std::string language = envValue("LANGUAGE");
    std::string value;
    if (!language.empty()) {
        // LANG=C overrides a LANGUAGE setting, which is otherwise taken before the variables
        // below.
        value = lang == "C" ? "en_US" : language;
    } else {
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            value = envValue(name);
            if (!value.empty()) break;
        }
        if (value.empty()) value = "en_US";
    }
    // Cuts at the first dot, so "zh_CN.UTF-8" becomes "zh_CN", while a list such as "zh_CN:en_US"
    // has none and is returned whole.
    size_t dot = value.find('.');
    return dot == std::string::npos ? value : value.substr(0, dot);
}

Result<std::string> GetDistributionName() {
    ini::File f = TRY(ini::load(kOsVersionFile));
    const ini::Section* v = f.findSection("Version");
    if (!v) return errorf("version section not found");
    std::string lang = GetLanguage();
    std::string name = v->value(sprintf("SystemName[%s]", lang));
    if (name.empty()) name = v->value("SystemName");
    std::string plainEdition = v->value("EditionName");
    std::string edition = v->value(sprintf("EditionName[%s]", lang));
    if (edition.empty()) edition = plainEdition;
    std::string major = v->value("MajorVersion");
    // Tests the untranslated edition, because the localized text may differ: "Community" shown as
    // "Comm" must still give the form without the V.
    if (plainEdition == "Community") return sprintf("%s %s %s", name, major, edition);
    return sprintf("%s V%s %s", name, major, edition);
}

Result<bool> IsBlockDevice(const std::string& p) { return file::isBlockDevice(p); }

Result<Time> GetModifiedTime(const std::string& p) {
    struct stat st = TRY(file::lstatPath(p));
    return Time::fromUnix(st.st_mtim.tv_sec);
}

HookResult RunHook(const std::string& dir, const std::vector<std::string>& args) {
    HookResult result;
    auto entries = file::readDir(dir);
    if (!entries) {
        // A missing directory means there are no hooks, which is a success with empty output.
        if (isErrno(entries.error(), ENOENT)) return result;
        return HookResult{false, sprintf("failed to read rollback hook dir: %v", entries.error())};
    }
    std::vector<std::string> outputs;
    for (const auto& e : *entries) {
        if (e.isDir()) continue;
        std::string program = path::join(dir, e.name);
        auto run = executil::combinedOutput(executil::Cmd{.path = program, .args = args});
        if (!run.status) {
            printOut("failed to run rollback hook %s: %v\n", program, run.status.error());
            result.success = false;
        }
        outputs.push_back(std::move(run.output));
    }
    // The separator is added even after output that ends in a newline, so "err\n" and "second\n"
    // are joined with an empty line between them.
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (i) result.output += '\n';
        result.output += outputs[i];
    }
    return result;
}

bool StrSliceContains(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

std::string SysDeployDir(const std::string& sysDeployID) { return path::join(paths::kSysDeployRoot, sysDeployID); }

std::string DataDeployCheckoutDir(const std::string& dataDeployID) {
    return path::join(paths::kOstreeDataDir, dataDeployID, "checkout");
}

Result<bool> WritableBooted() { return file::fileExists(std::string(paths::kWritableBootedMarker)); }

}  // namespace vt::utils
