// Progress lines for the program that started a backup, a deploy or a snapshot operation: one
// compact JSON line {"progress":<percent>,"description":<text>} per event, written to the
// status descriptor that the caller passed. Progress never fails an operation.
//
//   ProgressScope scope(StatusFile::fromInherited(statusFdFlag, "statusFd"), {0, "Starting"},
//                       {100, "Completed"}, {100, "Failed"}, logger(), "failed to close: %v");
//   updateBackupProgress(1);                                  // {"progress":10,...}
//   EmitProgress(40, "Exporting snapshot");
//   scope.succeeded();                                        // the last line says "Completed"
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/subcmd/cmdutil/statusfd/statusfd.h"
#include "pkg/base/error.h"
#include "pkg/log/log.h"

namespace vt::admin {

// A status descriptor handed in by the caller; the one type of the commands.
using StatusFile = cmdutil::StatusFile;

// One backup stage: "progress" and "description".
struct backupStage {
    int Prog = 0;
    std::string Desc;
};
// Stages 0 to 7.
const backupStage& backupStageAt(int stage);
inline constexpr int kBackupStageCount = 8;

// The line of one event, newline included.
std::string formatProgressLine(int64_t progress, std::string_view description);

// Replaces the process-wide status file (nullptr: no more progress); the previous one is
// neither closed nor flushed.
void SetStatusFd(std::shared_ptr<StatusFile> file);
std::shared_ptr<StatusFile> statusFile();
// Writes one line when a status file is set; failures are warnings.
void EmitProgress(int64_t progress, std::string_view description);

// Whether a stage without a status file is worth a warning: only when the running command
// asked for a backup (admin deploy --backup), which its handler tells here.
enum class MissingStatusFile { Silent, Warn };
void setMissingStatusFileWarning(MissingStatusFile mode);
// Writes the line of the stage (0 to 7); another number is only a warning.
void updateBackupProgress(int stage);

// One line of progress.
struct ProgressLine {
    int64_t progress = 0;
    std::string description;
};
// The life of a command's status descriptor: installs it as the process-wide status file (or
// none) and writes the first line; on every way out writes the last line (the success line once
// succeeded() was called, else the failure line), resets the process-wide slot and closes the
// descriptor, a failure to close being a warning of `log` with `closeWarning` ("...: %v").
class ProgressScope {
public:
    ProgressScope(std::shared_ptr<StatusFile> file, ProgressLine first, ProgressLine onSuccess, ProgressLine onFailure,
                  log::Logger& log, log::FmtLoc closeWarning);
    // The descriptor as StatusFile::fromInherited() took it; none installs nothing.
    ProgressScope(StatusFile file, ProgressLine first, ProgressLine onSuccess, ProgressLine onFailure, log::Logger& log,
                  log::FmtLoc closeWarning);
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;
    ~ProgressScope();
    void succeeded() { succeeded_ = true; }

private:
    std::shared_ptr<StatusFile> file_;
    ProgressLine onSuccess_, onFailure_;
    log::Logger& log_;
    log::FmtLoc closeWarning_;  // a literal
    bool succeeded_ = false;
};

}  // namespace vt::admin
