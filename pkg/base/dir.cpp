/*
 * Lists a directory through a stream that is closed with its owner. Both ways of opening get a new
 * descriptor and pass it to adopt, which turns it into the stream that next reads.
 */
#include "pkg/base/dir.h"

#include <cerrno>
#include <cstring>

namespace vt {

DirStream& DirStream::operator=(DirStream&& o) noexcept {
    if (this != &o) {
        reset();
        dir_ = std::exchange(o.dir_, nullptr);
        shown_ = std::move(o.shown_);
    }
    return *this;
}

void DirStream::reset() {
    // closedir of a directory only read from does not fail in a way that loses data.
    if (dir_) ::closedir(dir_);
    dir_ = nullptr;
}

Result<DirStream> DirStream::open(const std::string& path) {
    UniqueFd fd = TRY(openFd(path, O_RDONLY | O_DIRECTORY));
    return adopt(std::move(fd), path);
}

Result<DirStream> DirStream::openAt(int dirfd, const std::string& shown) {
    // Opening "." makes a new open file description with its own offset; a dup would share the
    // caller's.
    int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return sysErr("open", shown);
    return adopt(UniqueFd(fd), shown);
}

Result<DirStream> DirStream::adopt(UniqueFd fd, const std::string& shown) {
    DIR* d = ::fdopendir(fd.get());
    if (!d) return sysErr("fdopendir", shown);
    // After a successful fdopendir the stream owns the descriptor, so keeping it here would close
    // it twice.
    fd.release();
    return DirStream(d, shown);
}

Result<const dirent*> DirStream::next() {
    if (!dir_) return errorf("readdirent %s: directory not open", shown_);
    for (;;) {
        // readdir returns null both at the end and on failure; only a changed errno tells them
        // apart.
        errno = 0;
        const dirent* e = ::readdir(dir_);
        if (!e) {
            if (errno != 0) return sysErr("readdirent", shown_);
            return nullptr;
        }
        if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
        return e;
    }
}

}  // namespace vt
