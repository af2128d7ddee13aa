#include "cmd/vantrel/root.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/autorefresh/autorefresh.h"
#include "internal/global/global.h"
#include "pkg/paths/paths.h"
#include "internal/subcmd/admin/admin.h"
#include "internal/subcmd/cmdutil/output.h"
#include "internal/subcmd/snapshot/snapshot.h"
#include "internal/subcmd/upgrade/upgrade.h"
#include "pkg/base/duration.h"
#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/timefmt.h"
#include "pkg/file/file.h"
#include "pkg/log/log.h"
#include "pkg/utils/utils.h"

namespace vt::vantrel {

namespace {

vt::log::Logger& logger = vt::log::sharedLogger("vantrel");

constexpr Duration kDefaultWaitTimeout = std::chrono::minutes(10);

// The program a process runs, without the mark of a replaced binary.
std::optional<std::string> exePath(const std::string& link) {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
    if (n < 0) return std::nullopt;
    std::string p(buf, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
    return p;
}

// Whether SIGUSR1 would not kill the process: it catches, blocks or ignores the signal.
bool takesSigusr1(pid_t pid) {
    auto text = readRegularFile(sprintf("/proc/%d/status", pid));
    if (!text) return false;
    constexpr uint64_t kBit = uint64_t{1} << (SIGUSR1 - 1);
    for (const char* key : {"\nSigBlk:", "\nSigIgn:", "\nSigCgt:"}) {
        size_t at = text->find(key);
        if (at == std::string::npos) continue;
        uint64_t mask = std::strtoull(text->c_str() + at + std::strlen(key), nullptr, 16);
        if (mask & kBit) return true;
    }
    return false;
}

}  // namespace

void firstWaitCallback(int64_t secondsWaited) {
    if (secondsWaited > 1) return;
    auto pid = autorefresh::getAutoRefreshPID();
    if (!pid || *pid < 1) return;

    // A crashed refresh leaves its PID file behind and the number may now belong to any
    // process, which SIGUSR1 would kill: only a process that runs this program and takes the
    // signal (as a running refresh does) is signalled. The pidfd keeps the number from being
    // reused between the checks and the signal.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    int pidfdErrno = errno;
    UniqueFd pidfdOwner(pidfd);
    auto self = exePath("/proc/self/exe");
    auto other = exePath(sprintf("/proc/%d/exe", *pid));
    if (!self || !other || *self != *other || !takesSigusr1(*pid)) return;

    int rc;
    if (pidfd >= 0) {
        rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGUSR1, nullptr, 0));
    } else if (pidfdErrno == ENOSYS) {
        rc = ::kill(*pid, SIGUSR1);
    } else {
        logger.warningf("Failed to find process %d: %v", *pid, newError("%s", errnoText(pidfdErrno)));
        return;
    }
    if (rc != 0) {
        logger.warningf("Failed to send SIGUSR1 signal to process %d: %v", *pid, newError("%s", errnoText(errno)));
        return;
    }
    logger.infof("Sent SIGUSR1 signal to process %d", *pid);
}

Result<bool> checkImmutable() {
    bool booted = TRY(file::fileExists(std::string(paths::kOstreeBootedFile)));
    if (!booted) return false;
    bool chroot = TRY(utils::InsideChroot());
    if (chroot) return false;
    auto marker = file::fileExists(std::string(paths::kWritableBootedMarker));
    if (marker && *marker) return false;
    return true;
}

Result<void> rootPreRun(cli::Command& leaf, const std::vector<std::string>&) {
    auto& settings = global::runSettings();
    global::setStartTime(Time::now());

    bool verbose = TRY_WRAP(leaf.getBool("verbose"), "failed to get verbose flag: %w");
    vt::log::setVerbose(verbose);

    vt::log::setConfiguredLevel(global::config().logLevel);
    vt::log::refreshLevels();

    const char* waitEnv = std::getenv(kWaitLockEnv);
    if (waitEnv && std::string_view(waitEnv) == "1") {
        logger.infof("VANTREL_WAIT_LOCK environment variable is set to 1, enabling wait");
        TRY_WRAP(leaf.setFlag("wait", "true"), "failed to set wait flag: %w");
    }
    const char* waitBootEnv = std::getenv(kWaitBootLockEnv);
    if (waitBootEnv && std::string_view(waitBootEnv) == "1") {
        logger.infof("VANTREL_WAIT_BOOT_LOCK environment variable is set to 1, enabling wait-boot");
        TRY_WRAP(leaf.setFlag("wait-boot", "true"), "failed to set wait-boot flag: %w");
    }
    // Presence decides, not the value: --wait=false waits too.
    global::LockWait wait;
    wait.global = leaf.flagChanged("wait") ? global::WaitLock::Yes : global::WaitLock::No;
    wait.boot = leaf.flagChanged("wait-boot") ? global::WaitLock::Yes : global::WaitLock::No;

    std::string timeoutText = TRY_WRAP(leaf.getText("wait-timeout"), "failed to get wait-timeout flag: %w");
    Duration timeout = kDefaultWaitTimeout;
    if (!timeoutText.empty()) {
        auto d = parseDuration(timeoutText);
        if (d) {
            timeout = *d;
        } else {
            logger.warningf(
                "Invalid wait-timeout value %q: %v (example: 10m, 30s, 1h, negative value for forever). Using default "
                "10m",
                timeoutText, d.error());
        }
    }
    logger.debugf("Wait timeout: %s", durationString(timeout));
    if (timeout >= Duration::zero()) wait.timeout = timeout;
    wait.callback = firstWaitCallback;
    settings.lockWait = std::move(wait);

    bool json = TRY_WRAP(leaf.getBool("json"), "failed to get json flag: %w");
    cmdutil::setJsonMode(json);
    return {};
}

Result<void> rootAction(cli::Command& cmd, const std::vector<std::string>&) {
    bool status = TRY_WRAP(cmd.getBool("immutable-status"), "failed to get immutable-status flag: %w");
    if (!status) return cmd.usage();
    bool immutable = TRY_WRAP(checkImmutable(), "failed to check immutable status: %w");
    printOut("Immutable mode:%v\n", immutable);
    return {};
}

std::unique_ptr<cli::Command> newRootCommand() {
    auto root = std::make_unique<cli::Command>("vantrel");
    root->shortHelp = "vantrel is a command line tool for immutable systems";
    root->longHelp =
        "This tool can be used to install extended applications, configure writable directories, snapshot "
        "management and other functions";
    root->silenceErrors = true;
    root->silenceUsage = true;
    root->persistentPreRun = rootPreRun;
    root->action = rootAction;

    root->flags().addBool("immutable-status", 's', false, "Check the system if the immutable system");
    auto& pf = root->persistentFlags();
    pf.addBool("verbose", 'v', false, "Show verbose output");
    pf.addBool("json", 'j', false, "Show command output in JSON format");
    pf.addBool("wait", 'w', false, "Wait for the lock file to be released");
    pf.addBool("wait-boot", 'W', false, "Wait for the boot lock file to be released");
    pf.addText("wait-timeout", 't', durationString(kDefaultWaitTimeout),
               "Timeout for waiting for the lock (example: 10m, 30s, 1h; negative value means wait forever)");

    admin::AddTo(*root);
    snapshot::AddTo(*root);
    upgrade::AddTo(*root);

    cli::Command& completion = root->addCommand("completion");
    completion.hidden = true;
    completion.shortHelp = "Generate the bash completion script";
    completion.persistentPreRun = [](cli::Command&, const std::vector<std::string>&) -> Result<void> { return {}; };
    completion.persistentPostRun = completion.persistentPreRun;
    completion.action = [](cli::Command& cmd, const std::vector<std::string>&) -> Result<void> {
        std::string script = TRY_WRAP(cmd.genBashCompletion(), "failed to generate bash completion: %w");
        TRY_WRAP(writeAll(1, script, "/dev/stdout"), "failed to generate bash completion: %w");
        return {};
    };
    return root;
}

int exitStatus(const Result<void>& result) {
    if (result) return cmdutil::handleError(Error());
    // A changing command that ran the program again in a private mount namespace: that run did
    // the work and reported it, so this one only passes its status on.
    if (const auto* done = as<ExitStatus>(result.error())) return done->code;
    return cmdutil::handleError(result.error());
}

// After the error handler has written its output: a failed write of standard output (a full
// disk, a reader that went away) is a failure of the command, never a success without data.
int finishStandardOutput(int status) {
    int err = standardOutputErrno();
    if (std::fflush(stdout) != 0 && err == 0) err = errno;
    if (err == 0 && std::ferror(stdout)) err = EIO;
    if (err == 0) return status;
    Error e = newError("failed to write to standard output: %w", sysError("write", "/dev/stdout", err));
    logger.warningf("%v", e);
    writeAllFd(STDERR_FILENO, sprintf("Error: %s\n", e.text()));
    return 1;
}

int runMain(int argc, char** argv) {
    global::recordInheritedFds();
    // A reader of standard output that went away gives EPIPE and a failed command, never a
    // command ended half-way by the signal. Children get the default disposition back
    // (executil), since an ignored signal outlives exec.
    ::signal(SIGPIPE, SIG_IGN);
    // Deep trees need a descriptor per level in the walks; children get the old limit back.
    if (auto r = raiseOpenFileLimit(); !r) logger.warningf("Failed to raise the open file limit: %v", r.error());
    global::loadConfig();
    cli::setTraverseRunHooks(true);
    std::unique_ptr<cli::Command> root = newRootCommand();
    std::vector<std::string> args(argv + 1, argv + argc);
    return finishStandardOutput(exitStatus(root->execute(args)));
}

}  // namespace vt::vantrel
