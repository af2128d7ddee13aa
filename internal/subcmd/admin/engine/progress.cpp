#include "internal/subcmd/admin/engine/progress.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

#include "internal/global/global.h"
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

// write(2) with SIGPIPE held back for this thread, and a SIGPIPE that the write raised taken
// away again, so that a reader that went away gives EPIPE instead of ending the process.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
    ssize_t n = ::write(fd, data, size);
    int saved = errno;
    if (n < 0 && saved == EPIPE && !wasPending) {
        struct timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

}  // namespace

Result<void> StatusFile::write(std::string_view line) {
    std::lock_guard lk(mu_);
    if (closed_) return errorf("write %s: file already closed", name_);
    ssize_t n;
    do {
        n = writeWithoutSigpipe(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return sysErr("write", name_);
    if (static_cast<size_t>(n) != line.size()) return errorf("write %s: short write", name_);
    return ok();
}

Result<void> StatusFile::close() {
    std::lock_guard lk(mu_);
    if (closed_) return errorf("close %s: file already closed", name_);
    closed_ = true;
    if (::close(fd_) != 0 && errno != EINTR) return sysErr("close", name_);
    return ok();
}

std::shared_ptr<StatusFile> openStatusFile(uint64_t fd, std::string name) {
    if (fd > static_cast<uint64_t>(INT_MAX)) return nullptr;
    if (!global::isInheritedFd(static_cast<int>(fd))) {
        logger().debugf("Status descriptor %d was not passed in, no progress is written", fd);
        return nullptr;
    }
    return std::make_shared<StatusFile>(static_cast<int>(fd), std::move(name));
}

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
    if (!slot()) return;
    if (auto r = slot()->write(formatProgressLine(progress, description)); !r)
        logger().warningf("failed to write backup progress information: %v", r.error());
}

void setMissingStatusFileWarning(MissingStatusFile mode) { missingMode().store(mode); }

void updateBackupProgress(int stage) {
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

}  // namespace vt::admin
