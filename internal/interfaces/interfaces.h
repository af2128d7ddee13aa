// The contracts between the command handlers and the managers that do the work, and the
// records that cross them. Each command tree reaches its manager only through one of the
// abstract classes below:
//
//   vt::interfaces::AbstractAdminManager& m = ...;
//   OSVersionState st = TRY(m.BackupOS("", BackupExtraFiles::Yes, ExcludeOpt::No));
//   std::string id = TRY(m.DeployOS(st, DeployPushFront));
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"

namespace vt::interfaces {

// How a new deployment enters the status list. Other values are representable on purpose:
// the deploy refuses them with "invalid deploy type: %d".
enum DeployType : unsigned {
    DeployPushFront = 1,     // push to the front
    DeployReplaceFront = 2,  // replace the front entry
    DeployInsertSecond = 3,  // insert at the second place
    DeployAppendLegacy = 4,  // the deprecated --append placement (front, at most three entries)
    DeployDeleteOthers = 5,  // the new deployment becomes the only entry
};

// The commits of a backup, and the input of a deploy. Only the three commits are serialised
// (inside the merge cache).
struct OSVersionState {
    std::string SysCommit;
    std::string DataCommit;
    std::string DataIncrementCommit;  // snapshot backups only
    std::string ExtraFilesBackupDir;  // not serialised
    std::string SystemVersion;        // not serialised
    // Not serialised: an extracted increment tree (etc, opt, usr, boot) that the deploy moves
    // into the new modification layer in place of a checkout of DataIncrementCommit.
    std::string DataIncrementDir;

    bool operator==(const OSVersionState&) const = default;
};

// One line of the deployment status.
struct DeployInfo {
    std::string DataDeployID;    // "CommitIDIdx"
    std::string SystemDeployID;  // "BaseCommitIDIdx"
    bool IsBooted = false;
    bool IsRollbackBackup = false;
    int64_t Time = 0;  // Unix seconds
    int Index = 0;     // 0 for the default
    bool Hidden = false;  // shown only because it is booted while no longer listed
    std::string SystemVersion;
    std::string Replace;  // not serialised

    bool operator==(const DeployInfo&) const = default;
};

// The can-rollback answer.
struct CanRollbackResult {
    bool CanRollback = false;
    int64_t Time = 0;  // Unix seconds of the rollback target
    std::string Name;
    bool Auto = false;
    bool Reboot = false;
    bool Simplified = false;  // not serialised: output form of the administration commands

    // "Can Rollback: true\nTime: <RFC 1123Z, local>\nName: ...\nAuto: ...\nReboot: ..." or just
    // "Can Rollback: false"; no trailing newline.
    std::string String() const;

    bool operator==(const CanRollbackResult&) const = default;
};

// The fields that both layouts of the snapshot list share; inline in the entries' JSON.
struct CommonSnapshot {
    int64_t Serial = 0;  // "serial": creation order, unique, > 0
    std::string Name;    // "name"
    std::string Desc;    // "desc"
    bool IsIncremental = false;      // "isIncremental"
    bool SupportsOptShared = false;  // "supportsOptShared"

    bool operator==(const CommonSnapshot&) const = default;
};

// An entry of the version-1 layout, the one that is written.
struct Snapshot : CommonSnapshot {
    std::string Time;       // "time": local "2006-01-02 15:04:05"
    int64_t Timestamp = 0;  // "timestamp": the same instant, Unix seconds

    bool operator==(const Snapshot&) const = default;
};

// An entry of the version-2 layout, the form every operation works with.
struct Snapshot2 : CommonSnapshot {
    int64_t Time = 0;  // "time": Unix seconds

    bool operator==(const Snapshot2&) const = default;
};

// The snapshot lists, keyed by snapshot ID (written in ascending byte order of the IDs).
struct Config {
    int Version = 0;
    std::map<std::string, Snapshot> Snapshots;

    bool operator==(const Config&) const = default;
};

struct Config2 {
    int Version = 0;
    std::map<std::string, Snapshot2> Snapshots;

    bool operator==(const Config2&) const = default;
};

// One configured package remote.
struct RemoteRepoInfo {
    std::string Name;  // "name"
    std::string Url;   // "url"

    bool operator==(const RemoteRepoInfo&) const = default;
};

// JSON forms, keys in declared order.
Json toJson(const OSVersionState& s);
Json toJson(const DeployInfo& d);
Json toJson(const std::vector<DeployInfo>& list);  // [] when empty
Json toJson(const CanRollbackResult& r);
Json toJson(const Snapshot& s);
Json toJson(const Snapshot2& s);
Json toJson(const Config& c);   // "snapshots" is {} when empty, never null
Json toJson(const Config2& c);
Json toJson(const RemoteRepoInfo& r);

// Decoding as a JSON decoder into a record does it: members the record does not name are
// ignored, key names match case-insensitively, a null member leaves the field unchanged, a
// member of the wrong type (a numeric "time" for Snapshot) is an error.
Result<OSVersionState> osVersionStateFromJson(const Json& j);
Result<Config> configFromJson(const Json& j);
Result<Config2> config2FromJson(const Json& j);
Result<RemoteRepoInfo> remoteRepoInfoFromJson(const Json& j);

// %v and %+v forms ({Serial:1 Name:a ...}); CanRollbackResult prints its String() except
// under %#v.
FmtValue toFmt(const OSVersionState& s);
FmtValue toFmt(const DeployInfo& d);
FmtValue toFmt(const CanRollbackResult& r);
FmtValue toFmt(const CommonSnapshot& s);
FmtValue toFmt(const Snapshot& s);
FmtValue toFmt(const Snapshot2& s);
FmtValue toFmt(const Config& c);
FmtValue toFmt(const Config2& c);
FmtValue toFmt(const RemoteRepoInfo& r);

// The switches of the manager operations, named so that a call says what it asks for:
// BackupOS(ref, BackupExtraFiles::Yes, ExcludeOpt::No).
enum class BackupExtraFiles { No, Yes };
enum class ExcludeOpt { No, Yes };
// The first argument of BackupOsToFile, accepted and without effect.
enum class UnusedFlag { No, Yes };
// Whether a snapshot rollback moves the new checkout's /opt into the opt-upper layer.
enum class OptLayers { No, Yes };
enum class FullMerge { No, Yes };
enum class DeleteOthers { No, Yes };
enum class CleanAll { No, Yes };
enum class PrintSizes { No, Yes };
enum class OutputFormat { Text, Json };

// What the writable layer is enabled with.
struct WritableOptions {
    enum class ClearAfterReboot { No, Yes } clearAfterReboot = ClearAfterReboot::No;
    std::vector<std::string> overlayDirs;
    enum class OverlayAllDirs { No, Yes } overlayAllDirs = OverlayAllDirs::No;
    enum class CleanData { No, Yes } cleanData = CleanData::No;
};

// Implemented by the administration component's OSTreeManager.
class AbstractAdminManager {
public:
    virtual ~AbstractAdminManager() = default;

    virtual Result<void> AutoRefreshIfNeeded() = 0;
    virtual Result<OSVersionState> BackupOS(const std::string& ref, BackupExtraFiles extraFiles,
                                            ExcludeOpt excludeOpt) = 0;
    // The first argument is accepted and ignored; the trees go to sys/, data/ and increment/
    // below the three directories.
    virtual Result<OSVersionState> BackupOsToFile(UnusedFlag unused, const std::string& sysOutDir,
                                                  const std::string& dataOutDir,
                                                  const std::string& incrementOutDir) = 0;
    virtual Result<CanRollbackResult> CanRollback() = 0;
    // The new data deploy ID.
    virtual Result<std::string> DeployOS(const OSVersionState& state, DeployType type) = 0;
    virtual Result<std::string> DeployOSForSnapshotRollback(const OSVersionState& state, DeployType type,
                                                            OptLayers optLayers) = 0;
    virtual Result<void> FileOperation(const std::vector<std::string>& words) = 0;
    virtual Result<void> Finalize() = 0;
    virtual Result<void> GCDeployCascade() = 0;
    virtual Result<std::vector<DeployInfo>> GetStatus(const std::string& persistentRoot) = 0;
    virtual Result<void> Refresh(FullMerge fullMerge) = 0;
    virtual Result<void> Rollback() = 0;
    // A data deploy ID or a status-list index.
    virtual Result<void> RollbackToDeploy(const std::string& deploy) = 0;
    virtual Result<void> TriggerMergeModification() = 0;
    virtual Result<void> UndeployOS(const std::string& deploy) = 0;
};

// Implemented by the snapshot component's OSTreeManager.
class AbstractSnapShotManager {
public:
    virtual ~AbstractSnapShotManager() = default;

    // The new snapshot ID.
    virtual Result<std::string> Create(const std::string& name, const std::string& desc) = 0;
    virtual Result<void> CreateToFile(const std::string& path) = 0;
    virtual Result<void> Delete(const std::string& id) = 0;
    virtual Result<Snapshot2> Get(const std::string& id) = 0;
    virtual Result<Config2> GetAll() = 0;
    virtual Result<void> Modify(const std::string& id, const std::string& name, const std::string& desc) = 0;
    virtual Result<void> RollBack(const std::string& id, DeleteOthers deleteOthers) = 0;
    virtual Result<void> RollBackFromFile(const std::string& path) = 0;
};

// Implemented by the upgrade component's ostreeManager.
class AbstractUpgradeManager {
public:
    virtual ~AbstractUpgradeManager() = default;

    virtual Result<void> AddRemote(const std::string& name, const std::string& url,
                                   const std::vector<std::string>& options, const std::string& gpgKeyFile) = 0;
    virtual Result<void> Clean(CleanAll all, PrintSizes printSizes) = 0;
    virtual Result<void> DeleteRemote(const std::string& name) = 0;
    // Speed limit in KiB/s.
    virtual Result<void> Download(unsigned speedLimit) = 0;
    virtual Result<std::vector<RemoteRepoInfo>> GetRemotes() = 0;
    virtual Result<void> Upgrade(unsigned speedLimit) = 0;
};

// Implemented by the writable layer's OverlayManager.
class AbstractWritableManager {
public:
    virtual ~AbstractWritableManager() = default;

    virtual Result<void> Disable() = 0;
    virtual Result<void> Enable(const WritableOptions& options) = 0;
    virtual bool Enabled() = 0;
    virtual Result<void> SetWhitelist(const std::vector<std::string>& whitelist) = 0;
    virtual Result<void> Status(OutputFormat format) = 0;
    virtual Result<void> Trigger() = 0;
};

}  // namespace vt::interfaces
