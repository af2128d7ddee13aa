/*
 * Finds the deployment a command means, loads that deployment's configuration from its data
 * directory, and renders the version text of a system tree. The lookup of the booted deployment
 * first asks for its ID and then builds the file path the same way as a lookup by ID. Nothing here
 * keeps state. Lookups hand failures back as wrapped errors, while the version text has no error
 * path and is empty instead.
 */
#include "internal/subcmd/admin/engine/config.h"

#include <cctype>
#include <cstdint>
#include <optional>

#include "internal/subcmd/admin/engine/paths.h"
#include "pkg/base/path.h"
#include "pkg/base/strconv.h"
#include "pkg/booted/booted.h"

namespace vt::admin {

namespace {

// A signed decimal 64-bit integer: an optional sign and digits only (no base prefix).
std::optional<int64_t> parseDecimal(std::string_view s) {
    // The sign is split off so that zeros can be cut behind it: "-007" is parsed as "-7", "+5" as
    // "5" and "000" as "0". A lone sign leaves no digits and is refused.
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Leading zeros would read as octal in the Go-style parser.
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    auto n = parseInt(std::string(negative ? "-" : "") + std::string(digits));
    if (!n) return std::nullopt;
    return *n;
}

std::string lower(std::string s) {
    // The cast to unsigned char matters: std::tolower is undefined for negative values other than
    // EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string deployConfigPath(const std::string& id) { return path::join(kDataDir, id, kConfigName); }

Result<deploycfg::Config> GetBootedDeployConfig() {
    std::string id = TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
    return TRY_WRAP(deploycfg::Load(deployConfigPath(id)), "failed to load booted deploy config: %w");
}

Result<deploycfg::Config> GetDeployConfig(const std::string& id) {
    return TRY_WRAP(deploycfg::Load(deployConfigPath(id)), "failed to load deploy config %s: %w", id);
}

Result<interfaces::DeployInfo> resolveDeployRef(const std::vector<interfaces::DeployInfo>& list, const std::string& arg) {
    if (arg.empty()) return errorf("deployment ID or index cannot be empty");
    for (const auto& d : list)
        if (d.DataDeployID == arg) return d;
    // Reached only when no ID matched, so an exact ID always wins over an index.
    auto n = parseDecimal(arg);
    if (!n) return errorf("invalid deployment ID or index %q", arg);
    for (const auto& d : list)
        if (d.Index == *n) return d;
    return errorf("deployment index %q out of range", arg);
}

std::string composeSystemVersion(const sysinfo::SystemInfo& info) {
    if (info.DistroClass == 2 || info.EditionType == 7) {
        // One filled part is enough: "10" with an empty minor version gives "10-".
        if (info.MajorVersion.empty() && info.MinorVersion.empty()) return "";
        return info.MajorVersion + "-" + info.MinorVersion;
    }
    if (info.IsOwnDistro) {
        if (info.MajorVersion.empty() && info.MinorVersion.empty()) return "";
        // With edition 3, name "Abc", versions "10" and "1" and build "5", the result is
        // "abc-V10-1-5"; without a build it ends at "abc-V10-1".
        std::string prefix = info.EditionType == 3 ? lower(info.SystemName) : "KYR";
        std::string v = prefix + "-V" + info.MajorVersion + "-" + info.MinorVersion;
        return info.Build.empty() ? v : v + "-" + info.Build;
    }
    if (info.ReleaseVersionID.empty() && info.ReleaseID.empty()) return "";
    return info.ReleaseVersionID + "-" + info.ReleaseID;
}

std::string getSystemVersion(const std::string& root) {
    return composeSystemVersion(sysinfo::loadSystemInfo(root.empty() ? "/" : root));
}

}  // namespace vt::admin
