/*
 * Builds the snapshot command group and holds what its commands share: the manager, the status
 * descriptor number, and the hooks that run around an action. A hook before the action can refuse
 * it while a writable overlay is active, and a hook after it writes the history entry. AddTo
 * installs the real manager last.
 */
#include "internal/subcmd/snapshot/snapshot.h"

#include "internal/errtypes/errtypes.h"
#include "internal/subcmd/cmdutil/errors/errors.h"
#include "internal/subcmd/cmdutil/history.h"
#include "internal/subcmd/snapshot/commands.h"
#include "internal/subcmd/snapshot/manager/manager.h"
#include "internal/subcmd/writable/writable.h"

namespace vt::snapshot {

namespace {

std::unique_ptr<interfaces::AbstractSnapShotManager> gManager;
uint64_t gStatusFd = 3;

constexpr const char* kWritableOverlayNotice =
    "The system currently has a writable layer overlay.\nPlease disable this feature and 'reboot' system first "
    "(See: 'tarnwick disable'), then rerun this command.";

std::string notSupportedText() { return std::string(cmdutil::CommonErrorTexts.text("000004")); }

Result<void> createGuard(cli::Command&, const std::vector<std::string>&) {
    if (writable::writableOverlay()) return Unexpected(createRefusal());
    return {};
}

Result<void> changeGuard(cli::Command&, const std::vector<std::string>&) {
    if (writable::writableOverlay()) return Unexpected(changeRefusal());
    return {};
}

Result<void> historyHook(cli::Command&, const std::vector<std::string>&) {
    cmdutil::WriteHistoryLog();
    return {};
}

}  // namespace

// Creates the real manager on first use if none was set. The reference stays valid until
// setSnapshotManager replaces the object, so fetch it anew and do not keep it.
interfaces::AbstractSnapShotManager& snapshotManager() {
    if (!gManager) gManager = std::make_unique<Manager>(std::make_shared<OSTreeManager>());
    return *gManager;
}

void setSnapshotManager(std::unique_ptr<interfaces::AbstractSnapShotManager> manager) {
    gManager = std::move(manager);
}

Error createRefusal() { return errtypes::newOperationError(errtypes::Error{"000004", {notSupportedText()}}, nullptr); }

Error changeRefusal() {
    return errtypes::newOperationError(errtypes::Error{"000004", {notSupportedText(), kWritableOverlayNotice}}, nullptr);
}

// An empty function means no hook. historyHook sits after the run, so a refused or failed command
// leaves no entry.
void attachHooks(cli::Command& cmd, Guard guard, History history) {
    switch (guard) {
        case Guard::None: cmd.persistentPreRun = cli::RunFn(); break;
        case Guard::CodeTextOnly: cmd.persistentPreRun = createGuard; break;
        case Guard::TwoLines: cmd.persistentPreRun = changeGuard; break;
    }
    cmd.persistentPostRun = history == History::Yes ? cli::RunFn(historyHook) : cli::RunFn();
}

// Handed out by reference so that a flag can be bound to the variable and the action can later
// read the parsed number.
uint64_t& statusFdFlag() { return gStatusFd; }

void AddTo(cli::Command& root) {
    cli::Command& group = root.addCommand("snapshot");
    group.shortHelp = "Manage snapshots in the system.";
    // Without a subcommand, or with a first argument that names none: the usage, then
    // "subcommand is required" or "unknown command %q for %q".
    group.action = cli::requireSubcommand;

    // In this order.
    addListCommand(group);
    addShowCommand(group);
    addModifyCommand(group);
    addCreateCommand(group);
    addDeleteCommand(group);
    addRollbackCommand(group);

    // Replaces a manager set earlier, so a substitute has to be installed after AddTo.
    setSnapshotManager(std::make_unique<Manager>(std::make_shared<OSTreeManager>()));
}

}  // namespace vt::snapshot
