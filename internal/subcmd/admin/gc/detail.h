// A deployment's boot-time layout gathered into one record: the layer references of its
// configuration, the directories they resolve to, the live overlays of the running system (for
// the booted deployment) and its marks; with the text form and the reports of the status
// command's debug views.
//
//   deployDetail d = TRY(getBootedDeployDetail(RefsOnly::No));
//   std::cout << d.String();
//   deployConfig live = TRY(getBootedDeployConfig());   // live.Upper, live.OptLower, ...
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/deploycfg/deploycfg.h"
#include "pkg/base/error.h"

namespace vt::admin {

struct deployDetail {
    std::string Upper, Lower;        // live /usr overlay references (booted only)
    std::string OptUpper, OptLower;  // live /opt overlay references (booted only)
    std::string CfgUpper, CfgLower, CfgOptUpper, CfgOptLower;
    std::string OptUpperDir;
    std::vector<std::string> OptLowerDirs;
    std::string OptResolveError;
    std::string DataDeployID;
    std::string SysDeployID;
    std::string ReplaceDeployID;
    std::string UpperDir;
    std::vector<std::string> LowerDirs;  // top first
    std::string WorkDir;
    int64_t Time = 0;  // Unix seconds of the configuration's "time"
    bool IsBooted = false;
    bool IsRollbackBackup = false;
    bool UpgradeFailed = false;
    bool MergeModification = false;
    bool PendingClean = false;
    bool OptSharedAcrossDeploys = false;

    // The text form: one "Label: value" line each, lists as "  - entry" lines.
    std::string String() const;
};

// What one live overlay's options say.
struct overlayMountInfo {
    std::string Upper, Lower;  // layer references
    std::string UpperDir;      // raw "upperdir="
    std::string LowerDirRaw;   // raw "lowerdir="
    std::string LowerDir;      // its first directory, cleaned
    std::string WorkDir;       // raw "workdir="
};

// The running deployment's effective settings for the refresh and the backup of its layers.
struct deployConfig {
    std::string Upper, Lower, OptUpper, OptLower;  // live references
    std::string Replace;
    bool OptSharedAcrossDeploys = false;
};

// The debug form of the record ("%+v" in the logs).
FmtValue toFmt(const deployConfig& c);

enum class RefsOnly { No, Yes };

Result<overlayMountInfo> parseOverlayMountOptions(const std::string& mountPoint, const std::string& ownDeployID);
Result<overlayMountInfo> resolveOverlayLayerIDs(const std::string& mountPoint, const std::string& ownDeployID,
                                                const std::vector<std::string>& options);

Result<deployDetail> getBootedDeployDetail(RefsOnly refsOnly);
// `selector`: a position in the status list (counted over its lines) or a data deploy ID;
// anything else is "invalid deploy selector %q".
Result<deployDetail> getDeployDetail(const std::string& selector, const std::string& bootedID);
void fillOptResolveDetail(deployDetail& detail, const deploycfg::Config& cfg);

// The debug reports; each prints on standard output.
Result<void> showBootedDeployDetail();
Result<void> showDeployDetail(const std::string& selector);
Result<void> showExpiredDeployDetail();
Result<void> showAllDeployDetails();

Result<deployConfig> getBootedDeployConfig();
// The booted configuration with the live layer references in place of the configured ones;
// none when the file cannot be loaded (a warning). Never fails.
std::optional<deploycfg::Config> loadBootedRealConfig(const std::string& bootedID);

}  // namespace vt::admin
