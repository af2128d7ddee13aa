// The owner of an open directory stream, so that a listing closes its directory on every way out.
//
//   DirStream d = TRY(DirStream::open("/proc/self/fd"));
//   while (const dirent* e = TRY(d.next())) use(e->d_name);   // "." and ".." are skipped
#pragma once

#include <dirent.h>

#include <string>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/base/fd.h"

namespace vt {

class DirStream {
public:
    DirStream() = default;
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
    DirStream(DirStream&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)), shown_(std::move(o.shown_)) {}
    DirStream& operator=(DirStream&& o) noexcept;
    ~DirStream() { reset(); }

    // Opens the directory `path` (O_DIRECTORY | O_CLOEXEC): "open <path>: ..." on failure.
    static Result<DirStream> open(const std::string& path);
    // A stream of its own over the directory `dirfd` (which keeps its offset and stays open),
    // shown as `shown` in errors.
    static Result<DirStream> openAt(int dirfd, const std::string& shown);
    // Takes over a descriptor of a directory; it is closed even when this fails.
    static Result<DirStream> adopt(UniqueFd fd, const std::string& shown);

    // The next entry other than "." and "..", or nullptr at the end: "readdirent <shown>: ..."
    // when the read fails. The entry lives until the next call.
    Result<const dirent*> next();

    // The stream's descriptor, for *at() calls on its entries.
    int fd() const { return dir_ ? ::dirfd(dir_) : -1; }
    bool valid() const { return dir_ != nullptr; }

private:
    DirStream(DIR* d, std::string shown) : dir_(d), shown_(std::move(shown)) {}
    void reset();

    DIR* dir_ = nullptr;
    std::string shown_;
};

}  // namespace vt
