/*
 * Puts checks and preparation around the admin commands. attachHooks gives a command its guard
 * before the action and its history entry after it; the action itself calls one of the preparation
 * functions and then the manager held here. Two of those preparations go through one remount
 * helper, while setupChangingCommandEnv hands its paths and the lock wait to execenv.
 */
#include "internal/subcmd/admin/hooks.h"

#include <memory>

#include "internal/errtypes/errtypes.h"
#include "internal/execenv/execenv.h"
#include "internal/filelock/filelock.h"
#include "internal/global/global.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/lifecycle/manager.h"
#include "internal/subcmd/cmdutil/errors/errors.h"
#include "internal/subcmd/cmdutil/history.h"
#include "internal/subcmd/writable/writable.h"
#include "pkg/base/strings.h"
#include "pkg/utils/utils.h"

namespace vt::admin {

namespace {

// Null until setAdminManager stores a manager or the first adminManager() call makes the default
// one.
std::unique_ptr<interfaces::AbstractAdminManager> gManager;

const std::vector<std::string> kChangingPaths = {"/usr", "/boot"};
const std::vector<std::string> kFileOperationPaths = {"/usr", "/boot"};
const std::vector<std::string> kExecPaths = {"/usr", "/sysroot/ostree", "/boot"};

constexpr const char* kWritableOverlayNotice =
    "The system currently has a writable layer overlay.\nPlease disable this feature and 'reboot' system first "
    "(See: 'tarnwick disable'), then rerun this command.";

// A failed remount ends the call before the directory check. The check's own error goes back
// unwrapped; the wrap names the paths joined by commas, as in "/usr,/boot".
Result<void> remount(const std::vector<std::string>& paths) {
    TRY_WRAP(execenv::ReMountFsInReExec(paths, "rw"), "failed to remount %s in re-exec: %w", strings::join(paths, ","));
    return execenv::CheckFixedDirs();
}

}  // namespace

interfaces::AbstractAdminManager& adminManager() {
    if (!gManager) gManager = std::make_unique<Manager>(NewManager());
    return *gManager;
}

// The previous manager is destroyed here, so a reference taken earlier from adminManager() must
// not be used afterwards. After a null argument the next adminManager() call builds the default.
void setAdminManager(std::unique_ptr<interfaces::AbstractAdminManager> manager) { gManager = std::move(manager); }

Error writableOverlayRefusal() {
    errtypes::Error record{"000004",
                           {std::string(cmdutil::CommonErrorTexts.text("000004")), kWritableOverlayNotice}};
    return errtypes::newOperationError(std::move(record), nullptr);
}

Result<void> writableOverlayGuard(cli::Command&, const std::vector<std::string>&) {
    if (writable::writableOverlay()) return std::unexpected(writableOverlayRefusal());
    return {};
}

Result<void> historyHook(cli::Command&, const std::vector<std::string>&) {
    cmdutil::WriteHistoryLog();
    return {};
}

void attachHooks(cli::Command& cmd, Guard guard, History history) {
    // Both hooks are assigned on each call, so Guard::None or History::No also clears a hook set
    // before.
    cmd.persistentPreRun = guard == Guard::WritableOverlay ? cli::RunFn(writableOverlayGuard) : cli::RunFn();
    cmd.persistentPostRun = history == History::Yes ? cli::RunFn(historyHook) : cli::RunFn();
}

Result<void> setupChangingCommandEnv() {
    TRY_WRAP(execenv::SetupCommandExecEnv(kChangingPaths, global::runSettings().lockWait),
             "failed to setup command execution environment: %w");
    return {};
}

Result<void> remountForFileOperation() { return remount(kFileOperationPaths); }

Result<void> prepareExecEnv() {
    if (!utils::IsRoot()) return {};
    TRY(remount(kExecPaths));
    if (auto r = filelock::LockGlobal(global::runSettings().lockWait); !r)
        logger().debugf("Failed to acquire global lock: %v", r.error());
    return {};
}

}  // namespace vt::admin
