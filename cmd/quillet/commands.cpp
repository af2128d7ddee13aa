/*
 * Turns a command line into one registry or drop-in operation and an exit status. runMain prepares
 * the process, then hands the arguments to the tree from buildRootCommand. The chosen command's
 * argument rule is checked first, then rootPreRun sets up logging, then the action reads its flags
 * and forwards to the function that does the work. Errors travel back as Results, and runMain
 * turns them, or a failed standard output, into status 1.
 */
#include "cmd/quillet/commands.h"

#include <unistd.h>

#include "cmd/quillet/dropin.h"
#include "cmd/quillet/paths.h"
#include "cmd/quillet/registry.h"
#include "cmd/quillet/unit_file.h"
#include "cmd/quillet/wrap.h"
#include "internal/global/global.h"
#include "pkg/base/error.h"
#include "pkg/base/format.h"
#include "pkg/log/log.h"

namespace vt::quillet {

namespace {

using cli::Command;
using Args = std::vector<std::string>;

// The help texts are raw literals: line breaks, quotes and "#" are printed as typed, so wrap lines
// by hand.
constexpr const char* kRootLong = R"(quillet makes /usr/share writable for opted-in systemd services on systems
whose /usr is a read-only overlay.

The set of services is a runtime registry kept in /etc/vantrel/services.list
(one normalised service name a line; blank lines and lines starting with "#"
are ignored), managed with "enable" and "disable". The package ships a default
registry with a chosen set of enabled services, which administrators may extend
or trim; dpkg file triggers regenerate the overrides when a registered
service's unit file is updated by a package upgrade.)";

// With User=bar, "ExecStart=-/usr/bin/foo --x" becomes "ExecStart=-/usr/sbin/quillet wrap --
// /usr/bin/foo --x"; the leading "-" stays in front of the wrapper.
constexpr const char* kGenLong = R"(Reads ExecStart= from the vendor unit file and the vendor drop-ins under
/usr/lib/systemd/system/<svc>.d/ and produces a drop-in that forces
PrivateMounts=yes, wraps each ExecStart with "quillet wrap", and adds
AmbientCapabilities=CAP_SYS_ADMIN when the service runs as a non-root user.)";

constexpr const char* kCleanLong = R"(Removes every generated drop-in
/etc/systemd/system/<svc>.d/99-usr-share-rw.conf, then reloads systemd. The
registry is left untouched: "clean" is the bulk inverse of "gen --all", as the
package's removal script runs it ("disable" also unregisters). On a clean tree
it prints "No overrides to clean." and skips the reload.)";

// If generation fails, a newly added entry is taken out again, while one that was already
// registered stays.
constexpr const char* kEnableLong = R"(Registers a service and generates its override. Enabling again only refreshes
the drop-in. systemd is reloaded before generation when the service was newly
registered, so that systemctl sees a just-installed unit, and after generation
only when the override changed, so that enabling an already correct service
does not reload systemd needlessly.)";

// A leftover drop-in of an unregistered service is still removed, and systemd reloaded.
constexpr const char* kDisableLong = R"(Unregisters a service and removes its override. Disabling a service that is
not enabled changes nothing in the registry. With --all, every registered
service is disabled.)";

// Output is sorted without duplicates: entries b, a.service, b print as a.service, b.
constexpr const char* kListLong = R"(Prints the registered service names, one a line. The registry file is the
source of truth; a missing or empty file prints nothing.)";

constexpr const char* kWrapLong = R"(The internal exec wrapper installed as the ExecStart= of an opted-in service.
It must run inside a PrivateMounts=yes mount namespace so that the remount does
not reach the host, and is not meant to be run by hand: it refuses unless both
a systemd system-service control group and a private mount namespace are
detected.)";

// The flag belongs to the root but is read through the chosen command, so "quillet --verbose rm x"
// and "quillet list -v" both work.
Result<void> rootPreRun(Command& leaf, const Args&) {
    bool verbose = TRY_WRAP(leaf.getBool("verbose"), "failed to get verbose flag: %w");
    log::setVerbose(verbose);
    // The configuration's log-level is never handed over: the environment alone decides.
    log::refreshLevels();
    return {};
}

// The permitted count depends on a flag, which a fixed rule such as exactArgs cannot express: none
// with --all, otherwise exactly one.
Result<void> disableArgs(Command& cmd, const Args& args) {
    bool all = TRY_WRAP(cmd.getBool("all"), "disable: failed to get --all flag: %w");
    if (all) {
        // Refusing "disable --all foo" keeps a request that names one service from disabling them
        // all.
        if (!args.empty()) return errorf("disable: --all and a service name are mutually exclusive");
        return {};
    }
    if (args.size() != 1) return errorf("disable: specify a service name, or use --all");
    return {};
}

}  // namespace

// The root owns its subcommands, so the references below stay valid while it lives. The actions
// capture nothing and may outlive this call.
std::unique_ptr<Command> buildRootCommand() {
    auto root = std::make_unique<Command>("quillet");
    root->shortHelp = "Manage /usr/share-writable drop-in overrides for systemd services";
    root->longHelp = kRootLong;
    // Only hides "help" from the command list; "quillet help disable" still works.
    root->listHelpCommand = false;
    root->persistentFlags().addBool("verbose", 'v', false, "Show verbose log output");
    root->persistentPreRun = rootPreRun;

    Command& gen = root->addCommand("gen");
    gen.shortHelp = "Generate (or refresh) override drop-ins";
    gen.longHelp = kGenLong;
    gen.hidden = true;
    gen.args = cli::noArgs();
    gen.flags().addBool("all", 0, false, "regenerate the override for every service in the registry");
    gen.flags().addText("service", 0, "", "regenerate the override for this one service (e.g. foo.service)");
    // Both values go on unchecked because dispatchGen enforces exactly one of them. An empty
    // --service counts as not given.
    gen.action = [](Command& cmd, const Args&) -> Result<void> {
        bool all = TRY(cmd.getBool("all"));
        std::string service = TRY(cmd.getText("service"));
        return dispatchGen(all, service);
    };

    Command& rm = root->addCommand("rm <service>");
    rm.shortHelp = "Delete the override drop-in for one service";
    rm.hidden = true;
    rm.args = cli::exactArgs(1);
    rm.action = [](Command&, const Args& args) -> Result<void> {
        // A missing drop-in is a success, not an error; systemd is then not reloaded, as nothing
        // changed.
        bool existed = TRY(cmdRm(args));
        if (existed) daemonReload();
        return {};
    };

    Command& clean = root->addCommand("clean");
    clean.shortHelp = "Remove ALL generated overrides in one shot";
    clean.longHelp = kCleanLong;
    clean.hidden = true;
    clean.args = cli::noArgs();
    clean.action = [](Command&, const Args&) -> Result<void> { return cmdClean(); };

    Command& enable = root->addCommand("enable <service>");
    enable.shortHelp = "Register a service + generate its override";
    enable.longHelp = kEnableLong;
    enable.args = cli::exactArgs(1);
    enable.action = [](Command&, const Args& args) -> Result<void> { return cmdEnable(args); };

    Command& disable = root->addCommand("disable <service>");
    disable.shortHelp = "Unregister a service + remove its override";
    disable.longHelp = kDisableLong;
    disable.args = disableArgs;
    disable.flags().addBool("all", 'a', false, "disable every service in the registry");
    disable.action = [](Command& cmd, const Args& args) -> Result<void> {
        bool all = TRY(cmd.getBool("all"));
        if (all) return cmdDisableAll();
        return cmdDisable(args);
    };

    Command& list = root->addCommand("list");
    list.shortHelp = "List registered (enabled) service names";
    list.longHelp = kListLong;
    list.args = cli::noArgs();
    list.action = [](Command&, const Args&) -> Result<void> { return cmdList(); };

    Command& wrap = root->addCommand("wrap <cmd> [args...]");
    wrap.shortHelp = "(internal) make /usr/share rw in this namespace, then exec";
    wrap.longHelp = kWrapLong;
    wrap.hidden = true;
    // The wrapper prints its own refusals, so the generic error and usage text stay off. A bare
    // "quillet wrap" therefore fails with status 1 and no output.
    wrap.silenceErrors = true;
    wrap.silenceUsage = true;
    wrap.args = cli::minimumNArgs(1);
    // Written by gen for a non-root service whose own unit grants CAP_SYS_ADMIN.
    wrap.flags().addBool(kKeepCapFlag, 0, false, "keep CAP_SYS_ADMIN for the command").hidden = true;
    // The flag name is the shared constant from dropin.h, so the option written into drop-ins and
    // the one parsed here cannot drift apart. On success the process image is replaced and nothing
    // after this call runs.
    wrap.action = [](Command& cmd, const Args& args) -> Result<void> {
        bool keep = TRY(cmd.getBool(kKeepCapFlag));
        return cmdWrap(args, keep ? KeepSysAdmin::Yes : KeepSysAdmin::No);
    };

    return root;
}

int runMain(int argc, char** argv) {
    // Comes first, so that descriptors opened by the later steps are not counted as inherited.
    global::recordInheritedFds();
    global::loadConfig();
    log::Logger& log = logger();
    compileUnitPatterns();
    std::unique_ptr<Command> root = buildRootCommand();

    cli::setTraverseRunHooks(true);
    // Drops the program name: {quillet, enable, foo} gives {enable, foo}. With argc 0 the range is
    // empty instead of starting past its end.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int status = 0;
    // Only logged here, since execute has already printed the error for commands that do not
    // silence it.
    if (auto r = root->execute(args); !r) {
        log.errorf("execute failed: %v", r.error());
        status = 1;
    }
    // A message that never reached its reader (a full disk, a closed pipe) fails the command.
    if (int err = standardOutputErrno(); err != 0) {
        Error e = newError("failed to write to standard output: %w", sysError("write", "/dev/stdout", err));
        log.errorf("%v", e);
        // Written straight to standard error because the log reaches the console only with
        // --verbose.
        writeAllFd(STDERR_FILENO, sprintf("Error: %s\n", e.text()));
        status = 1;
    }
    return status;
}

namespace {
// Made at process start, shared with every other user of the name.
vt::log::Logger& componentLogger = vt::log::sharedLogger("quillet");
}  // namespace

// The reference is bound during static initialisation, so static initialisers in other source
// files must not rely on this call.
vt::log::Logger& logger() { return componentLogger; }

}  // namespace vt::quillet
