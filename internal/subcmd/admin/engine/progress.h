// Progress lines for the program that started a backup, a deploy or a snapshot operation: one
// compact JSON line {"progress":<percent>,"description":<text>} per event, written to the
// status descriptor that the caller passed. Progress never fails an operation.
//
//   SetStatusFd(openStatusFile(statusFdFlag, "statusFd"));   // nullptr: no status file
//   updateBackupProgress(1);                                  // {"progress":10,...}
//   EmitProgress(40, "Exporting snapshot");
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vt::admin {

// A status descriptor handed in by the caller. Only a descriptor that the process inherited
// makes one: a number the process did not inherit is a file of its own (a lock file, the log
// socket), which must never receive progress lines nor be closed here.
class StatusFile {
public:
    StatusFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    StatusFile(const StatusFile&) = delete;
    StatusFile& operator=(const StatusFile&) = delete;
    ~StatusFile() = default;  // the descriptor is the caller's until close()

    const std::string& name() const { return name_; }
    // Writes in one call; a reader that went away is an error, never the end of the process.
    Result<void> write(std::string_view line);
    // Closes the descriptor (once); later writes fail.
    Result<void> close();

private:
    std::mutex mu_;
    int fd_;
    std::string name_;
    bool closed_ = false;
};

// A status file for the descriptor number, or nullptr when the number does not fit a signed
// integer or the process did not inherit that descriptor.
std::shared_ptr<StatusFile> openStatusFile(uint64_t fd, std::string name);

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
inline void emitProgress(int64_t progress, std::string_view description) { EmitProgress(progress, description); }

// Whether a stage without a status file is worth a warning: only when the running command
// asked for a backup (admin deploy --backup), which its handler tells here.
enum class MissingStatusFile { Silent, Warn };
void setMissingStatusFileWarning(MissingStatusFile mode);
// Writes the line of the stage (0 to 7); another number is only a warning.
void updateBackupProgress(int stage);

}  // namespace vt::admin
