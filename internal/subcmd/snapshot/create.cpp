/*
 * Registers the create subcommand and carries it out, either storing a snapshot under a new id or
 * exporting one to a file. The action first sets up the execution environment, then opens a
 * progress scope around the work, and marks that scope successful only if the work returned no
 * error. The --file value and the status descriptor are filled in by flag parsing before the
 * action reads them, so both are process-wide state.
 */
#include <unistd.h>

#include <climits>

#include "internal/execenv/execenv.h"
#include "internal/global/global.h"
#include "internal/subcmd/admin/engine/progress.h"
#include "internal/subcmd/cmdutil/output.h"
#include "internal/subcmd/snapshot/commands.h"
#include "internal/subcmd/snapshot/exportfile/exportfile.h"
#include "internal/subcmd/snapshot/manager/logger.h"
#include "pkg/base/format.h"
#include "pkg/base/path.h"

namespace vt::snapshot {

namespace {

const std::vector<std::string> kCreatePaths = {"/boot"};

// The --file value of create.
std::string gCreateFile;

// A non-empty --file takes precedence: positional arguments are then ignored and no id is
// produced. Otherwise args[0] is the name and args[1] the description.
Result<void> createWork(const std::vector<std::string>& args) {
    if (!gCreateFile.empty()) {
        std::string abs = TRY_WRAP(absolutePath(gCreateFile), "failed to get absolute path for snapshot file: %w");
        // An export written to standard output itself (--file /dev/stdout) is all that output
        // carries, byte for byte: the report of success goes to standard error then.
        const bool intoStdout = namesStreamOf(abs, STDOUT_FILENO);
        TRY_WRAP(snapshotManager().CreateToFile(abs), "failed to create snapshot to file: %w");
        // An export yields no id to report, so the JSON answer keeps its usual keys with empty
        // strings and a time of 0.
        Json answer = createAnswer("", "", "", 0);
        if (intoStdout) {
            if (cmdutil::jsonMode()) {
                cmdutil::JsonOutput out{.Code = 0, .Message = std::string(cmdutil::OutputStatusTexts[0]), .Data = answer};
                writeAllFd(STDERR_FILENO, jsonEncode(cmdutil::toJson(out)) + "\n");
            } else {
                printErr("Snapshot created successfully and exported to %s\n", gCreateFile);
            }
        } else if (cmdutil::jsonMode()) {
            cmdutil::OutputInJSONFormat(nullptr, &answer);
        } else {
            printOut("Snapshot created successfully and exported to %s\n", gCreateFile);
        }
        return {};
    }
    if (args.size() < 2) return errorf("name and description are required");
    std::string id = TRY_WRAP(snapshotManager().Create(args[0], args[1]), "failed to create snapshot: %w");
    // The JSON answer takes name, description and time from the manager's record, not from the
    // arguments. The lookup runs in text mode too, so an error here ends the command after Create
    // has already succeeded.
    interfaces::Snapshot2 s = TRY(snapshotManager().Get(id));
    if (cmdutil::jsonMode()) {
        Json answer = createAnswer(id, s.Name, s.Desc, s.Time);
        cmdutil::OutputInJSONFormat(nullptr, &answer);
    } else {
        printOut("Snapshot created successfully, ID: %s\n", id);
    }
    return {};
}

// Setup comes before the progress scope, so a failure there returns without any progress being
// reported.
Result<void> createAction(cli::Command&, const std::vector<std::string>& args) {
    TRY_WRAP(execenv::SetupCommandExecEnv(kCreatePaths, global::runSettings().lockWait),
             "failed to setup command execution environment: %w");
    // Only a descriptor the caller passed receives progress and is closed at the end: another
    // number may be the lock file or the log socket of this process.
    admin::ProgressScope progress(admin::StatusFile::fromInherited(statusFdFlag(), "snapStatusFd"),
                                  {0, "Starting snapshot creation"}, {100, "Snapshot creation completed"},
                                  {100, "Snapshot creation failed"}, logger(), "failed to close status file: %v");
    // An error returns from here, skipping succeeded(), and the scope ends unmarked.
    TRY(createWork(args));
    progress.succeeded();
    return {};
}

}  // namespace

// With a working directory of /root, "a.zst" becomes "/root/a.zst". An absolute path never
// consults the working directory, so it still resolves when getcwd would fail, for instance after
// that directory was removed.
Result<std::string> absolutePath(const std::string& p) {
    if (path::isAbs(p)) return path::clean(p);
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return sysErr0("getwd");
    return path::join(std::string(buf), p);
}

Json createAnswer(const std::string& id, const std::string& name, const std::string& desc, int64_t time) {
    return Json{{"version", 2}, {"id", id}, {"name", name}, {"desc", desc}, {"time", time}};
}

void addCreateCommand(cli::Command& group) {
    cli::Command& create = group.addCommand("create");
    create.shortHelp = "Create a snapshot based on specified information.";
    create.example =
        "vantrel snapshot create \"Snapshot Name\" \"Snapshot Description\"\n"
        "vantrel snapshot create  --file /path/to/snapshot.tar.zst";
    // The parser lets through zero or one argument because --file needs none; createWork refuses
    // fewer than two when --file is absent.
    create.args = cli::maximumNArgs(2);
    attachHooks(create, Guard::CodeTextOnly, History::Yes);
    create.flags().addText("file", 0, "", "Export snapshot to zstd file", &gCreateFile);
    create.flags().addUnsigned("status-fd", 's', 3,
                               "File descriptor to output snapshot progress information in JSON format, and can be "
                               "read through a pipe",
                               &statusFdFlag());
    create.action = createAction;
}

}  // namespace vt::snapshot
