// The writable layer: chosen top-level directories of the read-only installation made writable
// at boot, by an overlay over each (whose changes outside a whitelist can be discarded at every
// boot) or by remounting them read-write. Its configuration file, the manager that reads and
// changes it and applies it at boot, the boot marker, and the `whitelist` command.
//
//   if (vt::writable::writableOverlay()) return refuse();
//
//   vt::writable::Manager m = vt::writable::NewManager("/sysroot");
//   TRY(m.Trigger());
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/interfaces/interfaces.h"
#include "pkg/paths/paths.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/cli/cli.h"

namespace vt::writable {

// Written at boot when the writable layer was applied: "overlay" or "remount", no line end.
inline constexpr const char* kBootedMarker = paths::kWritableBootedMarker.data();
inline constexpr const char* kBootedMarkerDir = "/run/tarnwick";
// The configuration, below the root directory acted on.
inline constexpr const char* kConfigFile = "/etc/vantrel/writable.json";
// The layer's own directory in each tree that gets overlays, and its list of top-level entries.
inline constexpr const char* kLayerDirName = ".tarnwick";
inline constexpr const char* kFileListName = ".files";
inline constexpr const char* kMountProgram = "/usr/bin/mount";
// Top-level directories that never get an overlay and that the help text names as not
// whitelistable.
inline constexpr std::string_view kExcludedTopLevelDirs[] = {"/dev", "/proc", "/run", "/sys", "/tmp", "/.tarnwick"};
// The version of every configuration this component creates.
inline constexpr int64_t kConfigVersion = 5;

// True exactly when the marker reads as the seven bytes "overlay"; a missing or unreadable
// marker, "remount" or a trailing newline give false.
bool writableOverlay();

// The settings of writable.json. A list decoded from null stays null (nullopt) and is written
// back as null; the lists of a created configuration are empty, written as [].
struct Conf {
    bool Enable = false;
    bool Booted = false;
    std::optional<std::vector<std::string>> Whitelist;
    std::optional<std::vector<std::string>> OverlayDirs;
    bool OverlayAllDirs = false;
    bool ClearAfterReboot = false;
    bool CleanData = false;

    bool operator==(const Conf&) const = default;
};

struct Config {
    int64_t Version = 0;
    ::vt::writable::Conf Conf;

    // "Enable: %v,\nBooted: %v,\n...OverlayAllDirs: %v,\n"; the version is not shown.
    std::string String() const;
    // Indented by four spaces, keys in file order; "{}" should encoding fail.
    std::string toJSON() const;
    // Replaces the file through a temporary file beside it, so that a crash leaves either the
    // old or the new content, mode 0644.
    Result<void> save(const std::string& path) const;

    bool operator==(const Config&) const = default;
};

Config defaultConfig();
Json toJson(const Config& c);
// As a decoder into the record does it: keys match without regard to case, unknown keys are
// ignored, missing keys keep their zero value.
Result<Config> configFromJson(const Json& j);

// Reads a configuration; a blank file is replaced by the default one (or, when the marker says
// "remount", by the configuration of a layer remounting /usr), and the result of saving that
// is returned.
Result<Config> LoadConfig(const std::string& path);
// LoadConfig of an existing file; a missing file gets the default configuration.
Result<Config> InitConfig(const std::string& path);
// The stored Enable; false when the file is missing (nothing is created) or cannot be read.
bool IsEnable(const std::string& path);

// The manager of one root directory; a plain value.
class OverlayManager : public interfaces::AbstractWritableManager {
public:
    std::string RootDir;
    std::string ConfigFile;
    bool MountFstab = false;
    std::vector<std::string> WhiteList;

    Result<void> Disable() override;
    Result<void> Enable(const interfaces::WritableOptions& options) override;
    bool Enabled() override;
    Result<void> SetWhitelist(const std::vector<std::string>& whitelist) override;
    Result<void> Status(interfaces::OutputFormat format) override;
    // Applies the layer to RootDir, as at boot (root only).
    Result<void> Trigger() override;
};

// The facade the commands hold: forwards every call unchanged.
class Manager {
public:
    explicit Manager(std::shared_ptr<interfaces::AbstractWritableManager> ifc) : writableIfc(std::move(ifc)) {}

    Result<void> Disable() { return writableIfc->Disable(); }
    Result<void> Enable(const interfaces::WritableOptions& options) { return writableIfc->Enable(options); }
    bool Enabled() { return writableIfc->Enabled(); }
    Result<void> SetWhitelist(const std::vector<std::string>& whitelist) { return writableIfc->SetWhitelist(whitelist); }
    Result<void> Status(interfaces::OutputFormat format) { return writableIfc->Status(format); }
    Result<void> Trigger() { return writableIfc->Trigger(); }

private:
    std::shared_ptr<interfaces::AbstractWritableManager> writableIfc;
};

// A manager of `rootDir` ("" or "/" for the running system): the configuration below it, the
// root's fstab mounted before the layer unless rootDir is exactly "/", no extra whitelist.
Manager NewManager(const std::string& rootDir);

// The root directory the `whitelist` command builds its manager for; empty by default (the
// running system). Set it before the command first runs.
void setRootDir(std::string rootDir);
const std::string& rootDir();

// "whitelist <list>": replaces the whitelist by the comma-separated list (empty items dropped).
std::unique_ptr<cli::Command> NewWhitelistCommand();

}  // namespace vt::writable
