// A root command that holds the writable layer's `whitelist` command beside commands for the
// manager's other operations, so that tests drive the layer from the command line as its boot
// and administration tools would. Built, never installed.
//
//   writable-testcli [--root DIR] [--json] [--verbose] whitelist "/a,/b"
//   writable-testcli --root DIR enable [--clear-after-reboot] [--overlay-all-dirs] [--clean-data] [DIR...]
//   writable-testcli --root DIR disable | status | enabled | trigger
#include <string>
#include <vector>

#include "internal/subcmd/cmdutil/output.h"
#include "internal/subcmd/writable/writable.h"
#include "pkg/base/format.h"
#include "pkg/cli/cli.h"
#include "pkg/log/log.h"

namespace {

using vt::Result;
using vt::cli::Command;

// Called inside the actions and not while the commands are built, because the root directory is
// only known once the pre-run hook has stored the --root value.
vt::writable::Manager manager() { return vt::writable::NewManager(vt::writable::rootDir()); }

}  // namespace

int main(int argc, char** argv) {
    vt::cli::setTraverseRunHooks(true);
    Command root("tarnwick");
    root.shortHelp = "Configure and apply the writable layer";
    root.silenceErrors = true;
    root.silenceUsage = true;
    root.persistentFlags().addText("root", 0, "", "Root directory of the system acted on");
    root.persistentFlags().addBool("json", 'j', false, "Print JSON");
    root.persistentFlags().addBool("verbose", 'v', false, "Log to standard error");
    // Copies the global flags into process-wide settings before the chosen action runs; the
    // actions read them back through rootDir() and jsonMode(). A flag that cannot be read returns
    // its error from here.
    root.persistentPreRun = [](Command& leaf, const std::vector<std::string>&) -> Result<void> {
        vt::writable::setRootDir(TRY(leaf.getText("root")));
        vt::cmdutil::setJsonMode(TRY(leaf.getBool("json")));
        vt::log::setVerbose(TRY(leaf.getBool("verbose")));
        return {};
    };
    root.addCommand(vt::writable::NewWhitelistCommand());

    Command& status = root.addCommand("status");
    status.args = vt::cli::noArgs();
    // The format is chosen when the action runs, after the hook has set the JSON mode.
    status.action = [](Command&, const std::vector<std::string>&) { 
        return manager().Status(vt::cmdutil::jsonMode() ? vt::interfaces::OutputFormat::Json
                                                        : vt::interfaces::OutputFormat::Text);
    };

    // Unlike the other commands defined here, this one sets no noArgs rule: its positional
    // arguments are the directories to overlay.
    Command& enable = root.addCommand("enable [dir...]");
    enable.flags().addBool("clear-after-reboot", 0, false, "Discard changes outside the whitelist at boot");
    enable.flags().addBool("overlay-all-dirs", 0, false, "Make every top-level directory writable");
    enable.flags().addBool("clean-data", 0, false, "Use overlays (else remount read-write)");
    enable.action = [](Command& cmd, const std::vector<std::string>& args) -> Result<void> {
        using Opts = vt::interfaces::WritableOptions;
        // The manager takes enums in place of bare booleans, so each flag is translated by name. A
        // flag that is not given is false and becomes No. The directories are passed on unchecked,
        // which leaves judging them to Enable.
        Opts options;
        options.clearAfterReboot =
            TRY(cmd.getBool("clear-after-reboot")) ? Opts::ClearAfterReboot::Yes : Opts::ClearAfterReboot::No;
        options.overlayDirs = args;
        options.overlayAllDirs =
            TRY(cmd.getBool("overlay-all-dirs")) ? Opts::OverlayAllDirs::Yes : Opts::OverlayAllDirs::No;
        options.cleanData = TRY(cmd.getBool("clean-data")) ? Opts::CleanData::Yes : Opts::CleanData::No;
        return manager().Enable(options);
    };

    Command& disable = root.addCommand("disable");
    disable.args = vt::cli::noArgs();
    disable.action = [](Command&, const std::vector<std::string>&) { return manager().Disable(); };

    Command& enabled = root.addCommand("enabled");
    enabled.args = vt::cli::noArgs();
    // The answer is the printed value: a layer that is not enabled is no error, so the command
    // returns success either way.
    enabled.action = [](Command&, const std::vector<std::string>&) -> Result<void> {
        vt::printOut("%v\n", manager().Enabled());
        return {};
    };

    Command& trigger = root.addCommand("trigger");
    trigger.args = vt::cli::noArgs();
    trigger.action = [](Command&, const std::vector<std::string>&) { return manager().Trigger(); };

    // Leaves out the program name, since execute expects the arguments alone.
    std::vector<std::string> args(argv + 1, argv + argc);
    auto r = root.execute(args);
    // Success is passed on as an empty Error, so both outcomes take their exit status from
    // handleError.
    return vt::cmdutil::handleError(r ? vt::Error() : r.error());
}
