// apt as the upgrade sees it: the simulated dist-upgrade and `apt policy` read into records,
// the download URIs apt would fetch, `apt download` with its status lines read from a pipe,
// apt's mirror settings, and the throw-away local repository that installs a plan.
//
//   auto records = TRY(GetUpgradablePkgs());            // "Inst", "Conf", "Remv" lines
//   auto policy = TRY(AptPolicy({"libc6"}));             // name -> installed, candidate, versions
//   TRY(DebDownloadByApt("libc6=2.36-9", cacheDir, 0, [](std::string_view line) { ... }));
//   TRY(UpgradeByLocalAptRepo(records, "/persistent/ostree/debtree/ovl-mnt", status));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/subcmd/upgrade/base/status.h"
#include "pkg/base/error.h"

namespace vt::upgrade {

inline constexpr std::string_view kAptProgram = "/usr/bin/apt";
inline constexpr std::string_view kAptConfigProgram = "/usr/bin/apt-config";
inline constexpr std::string_view kDpkgScanPackagesProgram = "/usr/bin/dpkg-scanpackages";
inline constexpr std::string_view kAptOptionEnv = "ORVANE_IMMUTABLE_UPGRADE_APT_OPTION";

// ---- extra apt options ----

// The value of ORVANE_IMMUTABLE_UPGRADE_APT_OPTION split at every single blank (two blanks in a
// row give an empty word); nothing when it is unset or empty.
std::vector<std::string> splitAptOptions(std::string_view value);
std::string aptOptionValue();
std::vector<std::string> extraAptOptions();

// The source list and source parts named by "Dir::Etc::SourceList=" and
// "Dir::Etc::SourceParts=" words of the value split at runs of white space; the last wins.
struct SourceSettings {
    std::string sourceList;
    std::string sourceParts;
    bool operator==(const SourceSettings&) const = default;
};
SourceSettings parseSourceSettings(std::string_view value);

// ---- the simulated dist-upgrade ----

struct AptRecord {
    std::string RecordType;        // "Inst", "Conf", "Remv", ...
    std::string PackageName;       // as apt prints it, ":arch" included
    std::string InstalledVersion;  // empty for a new package
    std::string CandidateVersion;  // empty for "Remv"
    std::string Origins;           // between the candidate version and the architecture
    std::string Architecture;
    bool operator==(const AptRecord&) const = default;
};

// The architecture of an installed package without an architecture qualifier, for "Remv" lines.
using ArchLookup = std::function<Result<std::string>(const std::string& name)>;
// dpkg's answer: a single installed architecture, or among several the first that is the
// native one, "all" or "any".
Result<std::string> dpkgArchOf(const std::string& name);

// Byte positions {start, end} of the runs of non-space characters (Unicode white space).
std::vector<std::pair<size_t, size_t>> FieldsIndex(std::string_view line);
Result<AptRecord> ParsePkgInfo(std::string_view line, const ArchLookup& lookup = dpkgArchOf);
// Lines that fail before the first record are apt's introduction and are skipped; after it a
// failing line ends the parse.
Result<std::vector<AptRecord>> ParsePkgInfoFromOutput(std::string_view output, const ArchLookup& lookup = dpkgArchOf);
Result<std::vector<AptRecord>> GetUpgradablePkgs();

// ---- apt policy ----

struct DebRemoteInfo {
    std::string Url;
    std::string CodeName;
    std::string Component;
    std::string Arch;
    bool operator==(const DebRemoteInfo&) const = default;
};

struct AptPolicyVersion {
    std::string Version;
    int64_t PolicyValue = 0;
    std::vector<DebRemoteInfo> RemoteInfos;
    bool operator==(const AptPolicyVersion&) const = default;
};

struct AptPolicyTable {
    std::string Name;
    std::string CurrentVersion;
    std::string CandidateVersion;
    std::vector<AptPolicyVersion> Versions;
    bool operator==(const AptPolicyTable&) const = default;
};

Result<DebRemoteInfo> ParsePolicyRemoteInfo(std::string_view line);
Result<AptPolicyVersion> ParsePolicyVersion(const std::vector<std::string_view>& lines);
Result<AptPolicyTable> ParsePackagePolicy(const std::vector<std::string_view>& lines);
Result<std::map<std::string, AptPolicyTable>> ParseAptPolicyOutput(std::string_view output);
Result<std::map<std::string, AptPolicyTable>> AptPolicy(const std::vector<std::string>& packages);

// ---- download URIs (apt download --print-uris) ----

struct DownloadInfo {
    std::string Uri;   // without apt's single quotes
    std::string Name;  // the .deb file name apt uses
    int64_t Size = 0;
    std::string Hash;  // "SHA256:<hex>" and the like
    bool operator==(const DownloadInfo&) const = default;
};

Result<DownloadInfo> ParseDownloadInfoFromLine(std::string_view line);
Result<std::vector<DownloadInfo>> ParseDownloadInfo(std::string_view text);
// The entries keyed by package name, or name:arch for a foreign architecture.
Result<std::map<std::string, DownloadInfo>> GetDownloadInfos(const std::vector<std::string>& specs);

// ---- apt download ----

// One status line of apt (with its newline).
using LineFn = std::function<void(std::string_view line)>;
// Hands every complete line read from fd to onLine; a last piece without a newline is dropped.
void updateProgress(int fd, const LineFn& onLine);
// The percentage of a "dlstatus:N:P:text" line; else "invalid apt progress info: %s".
Result<double> parseAptProgressInfo(std::string_view line);
// `apt download` of one package into dir; apt's status lines go to onLine on a reader task.
Result<void> DebDownloadByApt(const std::string& package, const std::string& dir, uint64_t speedLimitKiB,
                              const LineFn& onLine);

// ---- apt's mirror-selection settings ----

struct RoutellesConfig {
    bool Enable = false;
    std::string MainSource;
    std::string MirrorSource;
    bool operator==(const RoutellesConfig&) const = default;
};
// The text between the first and the last double quote; "invalid apt-config line: %s".
Result<std::string> parseAptConfigValue(std::string_view line);
Result<RoutellesConfig> parseRoutellesConfig(std::string_view output);
Result<RoutellesConfig> getRoutellesConfig();

// ---- the local repository of an installation ----

struct LocalAptRepoConfig {
    std::string repoDir;
    std::string sourceListFile;
    std::string releaseFile;
    std::string preferencesFile;
    std::string listsDir;
    std::string archivesDir;
    std::string pkgCacheFile;
    std::string srcPkgCacheFile;
};
LocalAptRepoConfig localAptRepoConfig(const std::string& repoDir);

// The repository "local-repo" beside the package directory, with a link a planned package, its
// Packages, Release, preferences and sources.list. The clean-up removes it.
struct PreparedRepo {
    LocalAptRepoConfig config;
    std::function<void()> cleanup;
};
Result<PreparedRepo> prepareLocalAptRepo(const std::vector<AptRecord>& records, const std::string& packageDir);
// The Release text over a Packages text.
std::string localRepoReleaseText(std::string_view arch, std::string_view date, std::string_view packages);
// The "-o" directory options that point apt at the local repository alone.
std::vector<std::string> localRepoDirOptions(const LocalAptRepoConfig& config);

Result<void> aptUpdateLocalRepo(const LocalAptRepoConfig& config);
enum class InstallRecommends { Yes, No };
Result<void> aptDistUpgradeLocalRepo(const LocalAptRepoConfig& config, InstallRecommends recommends,
                                     const StatusFile& status);
// Prepares the repository, runs apt update and dist-upgrade against it, removes it.
Result<void> UpgradeByLocalAptRepo(const std::vector<AptRecord>& records, const std::string& packageDir,
                                   const StatusFile& status);

}  // namespace vt::upgrade
