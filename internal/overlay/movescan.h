// Move mode's check of whether a directory of C can go into B with one rename: nothing below it
// may need the per-entry rules of the walk (a whiteout, whose fate depends on A; a
// "trusted.overlay." attribute of a plain directory, which the walk leaves out; another
// filesystem, which a rename cannot leave). The entry types come from the directory listing,
// with one attribute listing per directory. Answers are kept by the directory's path in C, so
// that no directory is scanned twice in one merge, and the sibling directories of one level can
// be scanned on a few threads at once; a scan shares nothing with the others until it ends.
//
//   MoveScan scan(cDev);
//   scan.prefetch(parentFd, "usr", {"bin", "lib"});      // on worker threads
//   if (scan.movable(binFd, "usr/bin", MoveScan::Level::Top)) rename(...);
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vt::overlay::detail {

// Runs the calls of one task on a few threads and the calling thread.
class WorkerPool {
public:
    explicit WorkerPool(unsigned workers);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Calls task(i) for every i below n and returns when all calls have returned.
    void run(size_t n, const std::function<void(size_t)>& task);

private:
    void loop();

    std::mutex mu_;
    std::condition_variable wake_, idle_;
    const std::function<void(size_t)>* task_ = nullptr;
    size_t count_ = 0;
    size_t next_ = 0;
    unsigned busy_ = 0;
    uint64_t generation_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

class MoveScan {
public:
    // The directory the merge would move, or one below it: a nested opaque directory the walk
    // moves whole with all its attributes, as the rename does, so it needs no look inside.
    enum class Level { Top, Nested };

    // cDev: the device of C; a directory on another one never moves whole.
    explicit MoveScan(dev_t cDev) : cDev_(cDev) {}

    // Whether the open directory `dirfd` of C, at `rel` below C, can move with one rename.
    bool movable(int dirfd, const std::string& rel, Level level);

    // Scans the directories `names` of the C directory `parent` (at `parentRel`) as Top, on
    // worker threads, and keeps the answers for movable(). Fewer than two are left to movable().
    void prefetch(int parent, const std::string& parentRel, const std::vector<std::string>& names);

    // How many directories were listed so far (for the tests).
    size_t scanned() const;

private:
    enum class Answer : uint8_t { No, Yes, YesAsOpaque };

    // One scan from a directory down: its path as the scan descends, the answers it found for
    // the directories below, how many it listed. Kept apart from other scans until it ends.
    struct Walk {
        std::string rel;
        std::vector<std::pair<std::string, Answer>> found;
        size_t scanned = 0;
    };

    Answer scanRoot(int dirfd, const std::string& rel, Level level);
    Answer scan(int dirfd, Walk& w, Level level, int depth);
    bool cached(const std::string& rel, Level level, Answer* out);

    dev_t cDev_;
    mutable std::shared_mutex mu_;
    std::atomic<bool> haveAnswers_{false};
    std::unordered_map<std::string, Answer> answers_;
    size_t scanned_ = 0;
    std::unique_ptr<WorkerPool> pool_;
};

}  // namespace vt::overlay::detail
