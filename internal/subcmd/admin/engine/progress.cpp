/*
 * Turns progress events into JSON lines and writes them to one process-wide status file.
 * SetStatusFd fills or empties the slot, ProgressScope does so for the length of a command, and
 * both stage updates and free-form events end in EmitProgress. One mutex guards the slot and stays
 * held during the write, so lines from different threads do not mix. A failed write is logged and
 * not returned to the caller.
 */
#include "internal/subcmd/admin/engine/progress.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "internal/subcmd/admin/engine/logger.h"
#include "pkg/base/json.h"

namespace vt::admin {

namespace {

std::mutex& progressMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<StatusFile>& slot() {
    static std::shared_ptr<StatusFile> s;
    return s;
}

std::atomic<MissingStatusFile>& missingMode() {
    static std::atomic<MissingStatusFile> m{MissingStatusFile::Silent};
    return m;
}

const backupStage kStages[kBackupStageCount] = {
    {0, "Starting backup process"},      {10, "Merging modification directories"}, {30, "Checking out system files"},
    {50, "Syncing system files"},        {70, "Moving system files"},              {80, "Committing"},
    {90, "Checking out deploy directory"}, {100, "Backup completed"},
};

// The line of an event that a missing status file may warn about: only the deploy's stages.
void emitStageLine(int64_t progress, std::string_view description) {
    // The check and the write lock separately; if the slot is emptied in between, EmitProgress
    // finds it empty and writes nothing.
    if (!statusFile()) {
        if (missingMode().load() == MissingStatusFile::Warn) logger().warningf("backup step file not opened");
        return;
    }
    EmitProgress(progress, description);
}

}  // namespace

// Indexes without a check, so the stage must already be in 0 to 7.
const backupStage& backupStageAt(int stage) { return kStages[stage]; }

std::string formatProgressLine(int64_t progress, std::string_view description) {
    Json j = Json::object();
    j["progress"] = progress;
    j["description"] = std::string(description);
    return jsonEncode(j) + "\n";
}

void SetStatusFd(std::shared_ptr<StatusFile> file) {
    std::lock_guard lk(progressMutex());
    slot() = std::move(file);
}

std::shared_ptr<StatusFile> statusFile() {
    std::lock_guard lk(progressMutex());
    return slot();
}

void EmitProgress(int64_t progress, std::string_view description) {
    std::lock_guard lk(progressMutex());
    // Reads slot() directly because statusFile() would lock the same non-recursive mutex again.
    if (!slot()) return;
    if (auto r = slot()->write(formatProgressLine(progress, description)); !r)
        logger().warningf("failed to write backup progress information: %v", r.error());
}

void setMissingStatusFileWarning(MissingStatusFile mode) { missingMode().store(mode); }

void updateBackupProgress(int stage) {
    // Checked before the range: without a status file, stage 8 gives the missing-file warning or
    // silence, not the invalid-stage warning.
    if (!statusFile()) {
        if (missingMode().load() == MissingStatusFile::Warn) logger().warningf("backup step file not opened");
        return;
    }
    if (stage < 0 || stage >= kBackupStageCount) {
        logger().warningf("invalid backup stage: %d", stage);
        return;
    }
    EmitProgress(kStages[stage].Prog, kStages[stage].Desc);
}

ProgressScope::ProgressScope(std::shared_ptr<StatusFile> file, ProgressLine first, ProgressLine onSuccess,
                             ProgressLine onFailure, log::Logger& log, log::FmtLoc closeWarning)
    : file_(std::move(file)),
      onSuccess_(std::move(onSuccess)),
      onFailure_(std::move(onFailure)),
      log_(log),
      closeWarning_(closeWarning) {
    SetStatusFd(file_);
    emitStageLine(first.progress, first.description);
}

ProgressScope::ProgressScope(StatusFile file, ProgressLine first, ProgressLine onSuccess, ProgressLine onFailure,
                             log::Logger& log, log::FmtLoc closeWarning)
    : ProgressScope(file.present() ? std::make_shared<StatusFile>(std::move(file)) : nullptr, std::move(first),
                    std::move(onSuccess), std::move(onFailure), log, closeWarning) {}

ProgressScope::~ProgressScope() {
    // The order matters: the last line needs the slot still filled and the file open, and the slot
    // is emptied before the close so that later events find no file instead of a closed one.
    const ProgressLine& last = succeeded_ ? onSuccess_ : onFailure_;
    emitStageLine(last.progress, last.description);
    SetStatusFd(nullptr);
    if (file_)
        if (auto r = file_->close(); !r) log_.warningf(closeWarning_, r.error());
}

}  // namespace vt::admin
