// Started by the progress tests: takes the status descriptor as a changing command does and
// writes every kind of event to it.
//
//   progress_probe FD        FD as the caller passed it
//   progress_probe FD own    FD opened by the probe itself before it is taken
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/subcmd/admin/engine/progress.h"

int main(int argc, char** argv) {
    using namespace vt::admin;
    if (argc < 2) return 2;
    // As a shell or a test runner may have ignored it: a broken pipe must be survived anyway.
    ::signal(SIGPIPE, SIG_DFL);
    int fd = std::atoi(argv[1]);
    bool own = argc > 2 && std::string(argv[2]) == "own";
    if (own && ::open("/dev/null", O_WRONLY) != fd) return 3;
    auto status = StatusFile::fromInherited(static_cast<uint64_t>(fd), "statusFd");
    auto file = status.present() ? std::make_shared<StatusFile>(std::move(status)) : nullptr;
    std::printf("%s", file ? "status file" : "no status file");
    SetStatusFd(file);
    for (int stage = -1; stage <= kBackupStageCount; ++stage) updateBackupProgress(stage);
    EmitProgress(55, "<a&b>");
    if (file) {
        if (auto r = file->close(); !r) std::printf(", %s", r.error().text().c_str());
    }
    updateBackupProgress(7);  // a closed file: only a warning
    SetStatusFd(nullptr);
    EmitProgress(99, "after the slot was emptied");
    std::printf(", fd %s\n", ::fcntl(fd, F_GETFD) == -1 ? "closed" : "open");
    return 0;
}
