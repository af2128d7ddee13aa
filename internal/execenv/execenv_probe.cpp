// A test program for the execution environment: prepares it as a changing command does, then
// records where it ran and ends as told.
//
//   execenv_probe remount:<status>|signal|setup MARKER PATH...
//
// remount:<status>  ReMountFsInReExec(PATH..., "rw"), then writes "<pid> <mount ns>" to MARKER
//                   and exits with <status>
// signal            the same, then kills itself with SIGKILL
// setup             SetupCommandExecEnv(PATH...), then writes MARKER and exits 0
// A failed preparation prints its text on stderr and exits 40, or 41 for a permission error; a
// preparation that ran the program again exits with that run's status.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/errtypes/errtypes.h"
#include "internal/execenv/execenv.h"
#include "pkg/base/fd.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: execenv_probe MODE MARKER PATH...\n");
        return 2;
    }
    std::string mode = argv[1];
    std::string marker = argv[2];
    std::vector<std::string> paths(argv + 3, argv + argc);

    vt::Result<void> prepared;
    if (mode == "setup") {
        prepared = vt::execenv::SetupCommandExecEnv(paths, vt::global::LockWait{});
    } else {
        auto r = vt::execenv::ReMountFsInReExec(paths, "rw");
        if (!r) prepared = vt::Unexpected(r.error());
    }
    if (!prepared) {
        // As the program's entry does: the run in a new namespace did the work.
        if (const auto* done = vt::as<vt::ExitStatus>(prepared.error())) return done->code;
        std::fprintf(stderr, "%s\n", prepared.error().text().c_str());
        return vt::is<vt::errtypes::PermissionDeniedError>(prepared.error()) ? 41 : 40;
    }

    char ns[256] = {};
    ssize_t n = ::readlink("/proc/self/ns/mnt", ns, sizeof ns - 1);
    if (n < 0) return 3;
    std::string text = std::to_string(::getpid()) + " " + ns + "\n";
    auto fd = vt::openFd(marker, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd || !vt::writeAll(fd->get(), text)) return 4;
    fd->reset();

    if (mode == "signal") ::kill(::getpid(), SIGKILL);
    if (mode.rfind("remount:", 0) == 0) return std::atoi(mode.c_str() + 8);
    return 0;
}
