// The manager's configuration operations and the `whitelist` command.
#include "internal/subcmd/cmdutil/output.h"
#include "internal/subcmd/writable/fsutil.h"
#include "internal/subcmd/writable/pathlist.h"
#include "internal/subcmd/writable/writable.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/file/file.h"
#include "pkg/utils/utils.h"

namespace vt::writable {

namespace {

Result<void> requireRoot() {
    if (!utils::IsRoot()) return errorf("this operation requires root privileges");
    return ok();
}

// Returns a reference without copying; the static empty list gives it something lasting to refer
// to when l is unset. Otherwise it is valid only as long as the optional it came from.
const std::vector<std::string>& listOf(const std::optional<std::vector<std::string>>& l) {
    static const std::vector<std::string> none;
    return l ? *l : none;
}

void printOut(const std::string& text) { writeAllFd(1, text); }

}  // namespace

// The configuration path is fixed here from rootDir, so a manager goes on using the same file.
// MountFstab is set for roots other than "/".
Manager NewManager(const std::string& rootDir) {
    auto m = std::make_shared<OverlayManager>();
    m->RootDir = rootDir;
    m->ConfigFile = path::join(rootDir, kConfigFile);
    m->MountFstab = rootDir != "/";
    return Manager(std::move(m));
}

Result<void> OverlayManager::Status(interfaces::OutputFormat format) {
    const bool jsonOutput = format == interfaces::OutputFormat::Json;
    // Without a configuration file the defaults are shown, and InitConfig is not called because it
    // would create the file.
    Config c = defaultConfig();
    bool exists = TRY_WRAP(file::fileExists(ConfigFile), "failed to check file: %w");
    if (exists) c = TRY_WRAP(InitConfig(ConfigFile), "failed to read config file: %w");
    // Stored paths are checked against the tree as it is now, so a listed directory deleted since
    // then makes the command fail before it prints.
    TRY(CheckWhitelistValid(RootDir, listOf(c.Conf.Whitelist)));
    TRY(CheckOverlayDirValid(RootDir, listOf(c.Conf.OverlayDirs)));
    auto booted = utils::WritableBooted();
    // The stored flag is replaced by what the running system reports, and a failed query counts as
    // not booted. The change is for display and is not saved.
    c.Conf.Booted = booted && *booted;
    if (jsonOutput) {
        Json data = toJson(c);
        cmdutil::OutputInJSONFormat(nullptr, &data);
    } else {
        printOut(vt::sprintf("Status:\n%v\n", c.String()));
    }
    return ok();
}

// Validates before it changes anything, then stores the options in one save. CleanData follows
// from two of them: clearAfterReboot Yes with cleanData No still gives true.
Result<void> OverlayManager::Enable(const interfaces::WritableOptions& options) {
    using Opts = interfaces::WritableOptions;
    const bool clearAfterReboot = options.clearAfterReboot == Opts::ClearAfterReboot::Yes;
    const std::vector<std::string>& overlayDirs = options.overlayDirs;
    const bool overlayAllDirs = options.overlayAllDirs == Opts::OverlayAllDirs::Yes;
    const bool cleanData = options.cleanData == Opts::CleanData::Yes;
    // Privileges are checked before InitConfig, which can itself write the file.
    TRY(requireRoot());
    Config c = TRY_WRAP(InitConfig(ConfigFile), "failed to load config: %w");
    TRY(CheckWhitelistValid(RootDir, listOf(c.Conf.Whitelist)));
    TRY(CheckOverlayDirValid(RootDir, overlayDirs));
    // An enabled layer is left as it is and the call succeeds, so the options given now are not
    // stored; changing them takes a Disable first.
    if (c.Conf.Enable) {
        logger().infof("This operation is already enabled");
        return ok();
    }
    logger().debugf("Save config...");
    c.Conf.Enable = true;
    // An empty argument is stored as an empty list, which is written as [] and not as null.
    c.Conf.OverlayDirs = overlayDirs;
    c.Conf.OverlayAllDirs = overlayAllDirs;
    c.Conf.ClearAfterReboot = clearAfterReboot;
    // Discarding changes needs an upper layer: the clean-up selects overlay mode.
    c.Conf.CleanData = clearAfterReboot || cleanData;
    TRY_WRAP(c.save(ConfigFile), "failed to save config: %w");
    printOut("Writable layer has been enabled, please reboot to take effect\n");
    return ok();
}

Result<void> OverlayManager::Disable() {
    TRY(requireRoot());
    Config c = TRY_WRAP(InitConfig(ConfigFile), "failed to load config: %w");
    TRY(CheckWhitelistValid(RootDir, listOf(c.Conf.Whitelist)));
    TRY(CheckOverlayDirValid(RootDir, listOf(c.Conf.OverlayDirs)));
    if (!c.Conf.Enable) {
        logger().infof("This operation is already disabled");
        return ok();
    }
    logger().debugf("Save config...");
    // Only this flag changes. The lists and clean-up settings stay in the file; a later Enable
    // keeps the whitelist and overwrites the others.
    c.Conf.Enable = false;
    TRY_WRAP(c.save(ConfigFile), "failed to save config: %w");
    printOut("Writable layer has been disabled, please reboot to take effect\n");
    return ok();
}

// Replaces the whole list and adds nothing to the old one, so an empty argument clears it. The
// overlay directories already stored are checked as well and can make the call fail, though they
// are not changed.
Result<void> OverlayManager::SetWhitelist(const std::vector<std::string>& whitelist) {
    TRY(requireRoot());
    Config c = TRY_WRAP(InitConfig(ConfigFile), "failed to load config: %w");
    TRY(CheckWhitelistValid(RootDir, whitelist));
    TRY(CheckOverlayDirValid(RootDir, listOf(c.Conf.OverlayDirs)));
    // Stored as given: the trigger normalises the list at boot.
    c.Conf.Whitelist = whitelist;
    logger().infof("Status: \n%v\n", c.toJSON());
    TRY_WRAP(c.save(ConfigFile), "failed to save config: %w");
    printOut("Writable layer whitelist has been set, please reboot to take effect\n");
    return ok();
}

bool OverlayManager::Enabled() { return IsEnable(ConfigFile); }

namespace {

// A static inside the function is built at first use, so it is ready even if called while other
// globals are being initialised. It is empty until setRootDir runs.
std::string& rootDirSetting() {
    static std::string dir;
    return dir;
}

std::string whitelistLongHelp() {
    // The names come from the table itself, so the help follows when the table changes.
    std::vector<std::string> dirs(std::begin(kExcludedTopLevelDirs), std::end(kExcludedTopLevelDirs));
    return vt::sprintf(
        "Set writable whitelist which . \nUsed to set a whitelist. If the writable layer needs to be cleaned up when "
        "the system is started next time, \nthe content of the directory configured in the whitelist will still be "
        "retained.\nSome directories do not allow whitelisting, \nincluding %s",
        strings::join(dirs, ","));
}

}  // namespace

// Must run before the whitelist command is first executed: its manager takes the root at that
// moment and does not see later changes.
void setRootDir(std::string rootDir) { rootDirSetting() = std::move(rootDir); }
const std::string& rootDir() { return rootDirSetting(); }

std::unique_ptr<cli::Command> NewWhitelistCommand() {
    auto cmd = std::make_unique<cli::Command>("whitelist");
    cmd->shortHelp = "Set writable whitelist.";
    cmd->example = "tarnwick set whitelist \"/path1,/path2,/path3\"";
    cmd->longHelp = whitelistLongHelp();
    cmd->args = cli::exactArgs(1);
    cmd->action = [](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
        // Built on first use and kept for the rest of the process.
        static Manager manager = NewManager(rootDir());
        // Empty pieces are dropped, so "/a,,/b," gives /a and /b. An argument of only commas gives
        // an empty list, which passes validation and clears the whitelist.
        std::vector<std::string> list;
        for (auto item : strings::split(args[0], ','))
            if (!item.empty()) list.emplace_back(item);
        logger().debugf("Whitelist: %v", list);
        TRY_WRAP(manager.SetWhitelist(list), "failed to set writable whitelist: %w");
        return ok();
    };
    return cmd;
}

}  // namespace vt::writable
