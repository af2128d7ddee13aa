/*
 * Writes the text to a randomly named hidden file in the target's directory, flushes it and
 * renames it over the target. The steps on the file go through one open directory descriptor.
 */
#include "internal/subcmd/upgrade/base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"

namespace vt::upgrade {

Result<void> replaceFile(const std::string& target, std::string_view text, mode_t mode) {
    std::string dirPath = path::dir(target);
    std::string base = path::base(target);
    UniqueFd dirFd = TRY(openFd(dirPath, O_RDONLY | O_DIRECTORY));

    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string tmp;
    UniqueFd fd;
    for (int attempt = 0;; attempt++) {
        tmp = sprintf(".%s.tmp-%d", base, rng() % 1000000000);
        int raw = ::openat(dirFd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (raw >= 0) {
            fd.reset(raw);
            break;
        }
        // Only a name already taken is worth another try, and after 102 names that fails too.
        if (errno != EEXIST || attempt > 100) return sysErr("open", path::join(dirPath, tmp));
    }
    std::string tmpPath = path::join(dirPath, tmp);
    bool renamed = false;
    // Covers the failing returns before the rename.
    ScopeGuard removeTmp([&] {
        if (!renamed) ::unlinkat(dirFd.get(), tmp.c_str(), 0);
    });
    TRY(writeAll(fd.get(), text, tmpPath));
    if (::fsync(fd.get()) != 0) return sysErr("fsync", tmpPath);
    TRY(fd.close(tmpPath));
    if (::renameat(dirFd.get(), tmp.c_str(), dirFd.get(), base.c_str()) != 0) return sysErr("rename", tmpPath);
    renamed = true;
    // The flush makes the rename itself durable. If it fails, the new file is already in place
    // although an error is returned.
    if (::fsync(dirFd.get()) != 0) return sysErr("fsync", dirPath);
    return {};
}

}  // namespace vt::upgrade
