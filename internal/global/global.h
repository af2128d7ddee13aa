// The system-wide settings (/etc/vantrel/vantrel.conf, section "global"), loaded once at start,
// and the settings of one run that the root pre-run hook fixes.
//
//   vt::global::loadConfig();                       // first thing of main(), once
//   if (vt::global::config().optSharedAcrossDeploys) ...
//   filelock::LockGlobal(vt::global::runSettings().lockWait)   // built by the root pre-run hook
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "pkg/base/duration.h"
#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"

namespace vt::global {

inline constexpr const char* kConfigFile = "/etc/vantrel/vantrel.conf";
inline constexpr const char* kConfigFallbackDir = "/root";

// One field per key of the configuration file, named after the key.
struct Config {
    bool skipSystemPackagesMigration = false;  // skip-system-packages-migration
    int64_t maxBackupDeploys = 1;              // max-backup-deploys, 1..99
    bool keepFailedBootEntry = false;          // keep-failed-boot-entry
    std::string logLevel;                      // log-level
    bool autoRollbackOnFailure = true;         // auto-rollback-on-failure
    bool mergeModificationEnabled = false;     // merge-modification-enabled
    bool refreshFullMergeEnabled = false;      // refresh-full-merge-enabled
    bool optSharedAcrossDeploys = true;        // opt-shared-across-deploys
    std::string ostreePreferredDomains;        // ostree-preferred-domains
    int64_t autoRefreshSizeThreshold = 200;    // auto-refresh-size-threshold (MiB)
};

// The loaded configuration (the defaults until loadConfig() ran).
const Config& config();

// Loads kConfigFile, else the same path below kConfigFallbackDir, else keeps every default,
// writing the failure messages and the value warnings to standard error behind the date.
// `root` prefixes both paths (tests); empty in the programs. Runs once: later calls do nothing.
void loadConfig(const std::string& root = "");

// For tests: a fresh load of the given files, with the messages written to `diag`.
Config loadConfigFrom(const std::string& first, const std::string& second,
                      const std::function<void(const std::string&)>& diag);
// One file into `cfg`: "failed to load config from %s: %w".
Result<void> loadAndParseConfig(const std::string& path, Config& cfg,
                                const std::function<void(const std::string&)>& diag);

// The plain diagnostic writer of start-up: "2006/01/02 15:04:05 " and the text, on stderr.
void diagPrint(const std::string& text);

enum class WaitLock { No, Yes };

// How a busy lock is waited for: one value, built by the root pre-run hook from --wait,
// --wait-boot and --wait-timeout and handed to the lock by whoever takes it.
struct LockWait {
    WaitLock global = WaitLock::No;      // the operation lock
    WaitLock boot = WaitLock::No;        // the boot lock
    Duration timeout = Duration::max();  // no limit
    std::function<void(int64_t secondsWaited)> callback;  // for the operation lock; may be empty
};

struct RunSettings {
    LockWait lockWait;
    std::optional<Time> startTime;
};

RunSettings& runSettings();
inline void setStartTime(Time t) { runSettings().startTime = t; }

// Descriptors inherited from the parent, recorded at start before the program opens anything:
// a descriptor number the program did not inherit belongs to a file of its own (a lock file,
// the syslog socket) and must never be written as a status descriptor.
void recordInheritedFds();  // called first thing in main()
bool isInheritedFd(int fd);

}  // namespace vt::global
