#include "internal/overlay/movescan.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <system_error>

#include "internal/overlay/fsat.h"
#include "pkg/base/fd.h"

namespace vt::overlay::detail {

// ---- the pool ----

WorkerPool::WorkerPool(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) {
        try {
            threads_.emplace_back([this] { loop(); });
        } catch (const std::system_error&) {
            // Fewer threads, or none: the calling thread does the rest.
            break;
        }
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkerPool::run(size_t n, const std::function<void(size_t)>& task) {
    {
        std::lock_guard lock(mu_);
        task_ = &task;
        count_ = n;
        next_ = 0;
        ++generation_;
    }
    wake_.notify_all();
    std::unique_lock lock(mu_);
    while (next_ < count_) {
        size_t i = next_++;
        lock.unlock();
        task(i);
        lock.lock();
    }
    // A worker that wakes after this finds no task and sleeps again.
    idle_.wait(lock, [&] { return busy_ == 0; });
    task_ = nullptr;
}

void WorkerPool::loop() {
    uint64_t seen = 0;
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        if (!task_) continue;
        const auto& task = *task_;
        ++busy_;
        while (next_ < count_) {
            size_t i = next_++;
            lock.unlock();
            task(i);
            lock.lock();
        }
        if (--busy_ == 0) idle_.notify_all();
    }
}

// ---- the scan ----

namespace {

// How deep below a directory the scan looks before it leaves the directory to the walk, which
// needs no stack and no descriptor per level to decide.
constexpr int kMaxDepth = 64;
constexpr size_t kListingBuffer = 64 * 1024;
constexpr unsigned kMaxWorkers = 7;

struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// A subdirectory opened without following a link and without crossing into another mount:
// a mount below C never moves with C's directory.
int openSubdir(int dirfd, const char* name) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
    for (;;) {
        long fd = ::syscall(SYS_openat2, dirfd, name, &how, sizeof how);
        if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) return static_cast<int>(fd);
    }
}

// The listing buffers of one thread, one per depth of the scan.
char* listingBuffer(int depth) {
    thread_local std::vector<std::unique_ptr<char[]>> buffers;
    if (buffers.size() <= static_cast<size_t>(depth)) buffers.resize(static_cast<size_t>(depth) + 1);
    auto& b = buffers[static_cast<size_t>(depth)];
    if (!b) b = std::make_unique_for_overwrite<char[]>(kListingBuffer);
    return b.get();
}

}  // namespace

size_t MoveScan::scanned() const {
    std::shared_lock lock(mu_);
    return scanned_;
}

bool MoveScan::cached(const std::string& rel, Level level, Answer* out) {
    // Nothing is kept before the first scan ends: the scans that run at once then share no lock.
    if (!haveAnswers_.load(std::memory_order_acquire)) return false;
    std::shared_lock lock(mu_);
    auto it = answers_.find(rel);
    if (it == answers_.end()) return false;
    // Scanned as a nested opaque directory, its inside was never looked at: not an answer for
    // the directory the merge would move itself.
    if (it->second == Answer::YesAsOpaque && level == Level::Top) return false;
    *out = it->second;
    return true;
}

MoveScan::Answer MoveScan::scanRoot(int dirfd, const std::string& rel, Level level) {
    Answer known;
    if (cached(rel, level, &known)) return known;
    Walk w;
    w.rel = rel;
    Answer a = scan(dirfd, w, level, 0);
    std::unique_lock lock(mu_);
    scanned_ += w.scanned;
    // The directories below matter only when the walk goes into this one: a directory that
    // moves whole takes them along.
    if (a == Answer::No) {
        for (auto& [r, ans] : w.found) answers_[std::move(r)] = ans;
    }
    answers_[rel] = a;
    haveAnswers_.store(true, std::memory_order_release);
    return a;
}

bool MoveScan::movable(int dirfd, const std::string& rel, Level level) {
    // Answered by a prefetch, which never crosses into another mount.
    if (Answer known; cached(rel, level, &known)) return known != Answer::No;
    struct stat st;
    if (::fstat(dirfd, &st) != 0 || st.st_dev != cDev_) return false;
    // The caller's descriptor may have been read from already.
    if (::lseek(dirfd, 0, SEEK_SET) != 0) return false;
    return scanRoot(dirfd, rel, level) != Answer::No;
}

void MoveScan::prefetch(int parent, const std::string& parentRel, const std::vector<std::string>& names) {
    if (names.size() < 2) return;
    unsigned workers = std::min(kMaxWorkers, std::max(1u, std::thread::hardware_concurrency()) - 1);
    if (workers == 0) return;
    if (!pool_) pool_ = std::make_unique<WorkerPool>(workers);
    pool_->run(names.size(), [&](size_t i) {
        std::string rel = parentRel.empty() ? names[i] : parentRel + "/" + names[i];
        Answer a;
        if (cached(rel, Level::Top, &a)) return;
        int fd = openSubdir(parent, names[i].c_str());
        // Left to movable(), which sees what the walk opened.
        if (fd < 0) return;
        UniqueFd child(fd);
        scanRoot(fd, rel, Level::Top);
    });
}

MoveScan::Answer MoveScan::scan(int dirfd, Walk& w, Level level, int depth) {
    auto answer = [&](Answer a) {
        if (depth > 0) w.found.emplace_back(w.rel, a);
        return a;
    };
    if (depth > 0) {
        if (Answer known; cached(w.rel, level, &known)) return known;
    }
    if (depth >= kMaxDepth) return answer(Answer::No);
    ++w.scanned;
    char names[4096];
    ssize_t len = ::flistxattr(dirfd, names, sizeof names);
    if (len < 0) return answer(Answer::No);  // too many to list here, or unreadable: the walk decides
    bool overlayAttr = false, opaque = false;
    for (ssize_t i = 0; i < len;) {
        std::string_view n(names + i, ::strnlen(names + i, static_cast<size_t>(len - i)));
        i += static_cast<ssize_t>(n.size()) + 1;
        if (!n.starts_with(kOverlayXattrPrefix)) continue;
        overlayAttr = true;
        if (n == kOpaqueXattr) {
            auto o = isOpaque(XattrTarget::ofFd(dirfd, ""));
            opaque = o && *o;
        }
    }
    if (level == Level::Nested && opaque) return answer(Answer::YesAsOpaque);
    if (overlayAttr) return answer(Answer::No);
    // In listing order: the answer does not depend on it.
    char* buf = listingBuffer(depth);
    for (;;) {
        long n = ::syscall(SYS_getdents64, dirfd, buf, kListingBuffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return answer(Answer::No);
        if (n == 0) break;
        for (long off = 0; off < n;) {
            const auto* e = reinterpret_cast<const LinuxDirent64*>(buf + off);
            off += e->d_reclen;
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            unsigned char type = e->d_type;
            if (type == DT_CHR || type == DT_UNKNOWN) {
                struct stat est;
                if (::fstatat(dirfd, name, &est, AT_SYMLINK_NOFOLLOW) != 0) return answer(Answer::No);
                if (S_ISCHR(est.st_mode) && est.st_rdev == 0) return answer(Answer::No);  // a whiteout
                type = S_ISDIR(est.st_mode) ? DT_DIR : DT_REG;
            }
            if (type != DT_DIR) continue;
            int fd = openSubdir(dirfd, name);
            if (fd < 0) return answer(Answer::No);
            UniqueFd child(fd);
            // The path grows in place as the scan descends: no string per directory.
            size_t keep = w.rel.size();
            w.rel += '/';
            w.rel += name;
            Answer sub = scan(fd, w, Level::Nested, depth + 1);
            w.rel.resize(keep);
            if (sub == Answer::No) return answer(Answer::No);
        }
    }
    return answer(Answer::Yes);
}

}  // namespace vt::overlay::detail
