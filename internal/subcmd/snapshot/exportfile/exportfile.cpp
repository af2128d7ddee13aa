#include "internal/subcmd/snapshot/exportfile/exportfile.h"
#include "internal/subcmd/snapshot/exportfile/envelope.h"

#include <archive.h>
#include <archive_entry.h>
#include <argon2.h>
#include <grp.h>
#include <linux/openat2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/subcmd/admin/engine/progress.h"
#include "pkg/base/dir.h"
#include "pkg/base/fd.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/file/file.h"
#include "pkg/log/log.h"
#include "pkg/paths/paths.h"

namespace vt::snapshot {

namespace {

log::Logger& exportLogger = log::sharedLogger("vantrel/snapshot");

constexpr size_t kCopyBufferSize = size_t{1} << 20;
constexpr uint32_t kArgonTime = 1;
constexpr uint32_t kArgonMemoryKiB = 65536;
constexpr uint32_t kArgonLanes = 4;
// Links met while resolving one destination before the walk gives up, as the kernel does.
constexpr int kMaxLinkHops = 40;

void emitTo(const ProgressFn& fn, int64_t value, std::string_view description) {
    if (fn) {
        fn(value, description);
    } else {
        admin::EmitProgress(value, description);
    }
}

std::string archiveErrorText(struct archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown archive error";
}

// --- OpenSSL ---

std::string opensslError() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "unknown OpenSSL error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

Result<std::array<unsigned char, kTagSize>> hmacFinal(EVP_MAC_CTX* ctx) {
    std::array<unsigned char, kTagSize> tag{};
    size_t len = 0;
    if (EVP_MAC_final(ctx, tag.data(), &len, tag.size()) != 1 || len != tag.size()) {
        return errorf("HMAC: %s", opensslError());
    }
    return tag;
}

Result<std::string> randomBytes(size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        return errorf("%s", opensslError());
    }
    return out;
}

// --- descriptors ---

Result<void> writeFull(int fd, const void* data, size_t n, const std::string& what) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return sysErr("write", what);
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return ok();
}

Result<void> preadFull(int fd, void* data, size_t n, off_t off, const std::string& what) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, off);
        if (r < 0) {
            if (errno == EINTR) continue;
            return sysErr("read", what);
        }
        if (r == 0) return errorf("read %s: unexpected end of file", what);
        p += r;
        n -= static_cast<size_t>(r);
        off += r;
    }
    return ok();
}

int openat2Beneath(int dirfd, const std::string& rel, int flags, mode_t mode = 0) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
}

// The names of a directory, sorted bytewise, "." and ".." left out.
Result<std::vector<std::string>> sortedNames(int dirfd, const std::string& shown) {
    DirStream d = TRY(DirStream::openAt(dirfd, shown));
    std::vector<std::string> names;
    while (const dirent* e = TRY(d.next())) names.emplace_back(e->d_name);
    std::sort(names.begin(), names.end());
    return names;
}

// --- progress ---

class ProgressReaderCounter {
public:
    explicit ProgressReaderCounter(ProgressTracker* t) : tracker_(t) {}
    void add(size_t n) {
        if (tracker_ && n > 0) tracker_->addAndReport(n);
    }

private:
    ProgressTracker* tracker_;
};

// --- writer ---


// A bounded hand-over of byte chunks from one task to another, so that the archive work and
// the compression and crypto work run side by side. Chunks come from a fixed pool.
struct Chunk {
    std::unique_ptr<char[]> bytes;
    size_t cap = 0;
    size_t len = 0;
    char* data() { return bytes.get(); }
};

class ChunkPipe {
public:
    ChunkPipe(size_t chunkSize, size_t depth) : pool_(depth), chunkSize_(chunkSize) {
        for (auto& c : pool_) {
            c.bytes = std::make_unique_for_overwrite<char[]>(chunkSize);
            c.cap = chunkSize;
            empty_.push_back(&c);
        }
    }
    size_t chunkSize() const { return chunkSize_; }

    // Producer: an empty chunk, or nullptr once the consumer has given up.
    Chunk* acquire() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return cancelled_ || !empty_.empty(); });
        if (cancelled_) return nullptr;
        auto* c = empty_.front();
        empty_.pop_front();
        c->len = 0;
        return c;
    }
    void push(Chunk* c) {
        std::lock_guard lk(mu_);
        full_.push_back(c);
        cv_.notify_all();
    }
    // Producer: no more chunks; `err` tells the consumer why when it is not empty.
    void close(Error err = {}) {
        std::lock_guard lk(mu_);
        closed_ = true;
        closeError_ = std::move(err);
        cv_.notify_all();
    }

    // Consumer: the next full chunk, or nullptr at the end (see closeError()).
    Chunk* pop() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !full_.empty() || closed_ || cancelled_; });
        if (full_.empty()) return nullptr;
        auto* c = full_.front();
        full_.pop_front();
        return c;
    }
    void release(Chunk* c) {
        std::lock_guard lk(mu_);
        empty_.push_back(c);
        cv_.notify_all();
    }
    // Either side gives up: the other side's waits end.
    void cancel() {
        std::lock_guard lk(mu_);
        cancelled_ = true;
        cv_.notify_all();
    }
    Error closeError() {
        std::lock_guard lk(mu_);
        return closeError_;
    }
    bool wasCancelled() {
        std::lock_guard lk(mu_);
        return cancelled_;
    }

private:
    std::vector<Chunk> pool_;
    size_t chunkSize_;
    std::deque<Chunk*> empty_, full_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
    bool cancelled_ = false;
    Error closeError_;
};

constexpr size_t kPipeChunk = size_t{1} << 20;
constexpr size_t kPipeDepth = 8;
constexpr size_t kZeroCopyMin = size_t{128} << 10;
// The compressed chunks that wait for the envelope's task, also while it derives the keys.
constexpr size_t kEnvelopeChunk = size_t{1} << 20;
constexpr size_t kEnvelopeDepth = 16;

// The bottom of the writer's stream, on a task of its own: the compressed chunks, encrypted in
// counter mode and fed to the HMAC over the ciphertext when a password is given, written to the
// file. With a password the task first derives the keys, while the trees are already being
// walked and compressed (the chunks wait in the bounded pipe), then writes salt and IV, and
// the tag after the last chunk.
class EnvelopeOut {
public:
    EnvelopeOut(int fd, std::string shown, std::string password, std::string salt, std::string iv)
        : fd_(fd),
          shown_(std::move(shown)),
          password_(std::move(password)),
          salt_(std::move(salt)),
          iv_(std::move(iv)),
          pipe_(kEnvelopeChunk, kEnvelopeDepth) {
        worker_ = std::thread([this] { run(); });
    }
    ~EnvelopeOut() {
        pipe_.cancel();
        if (worker_.joinable()) worker_.join();
        OPENSSL_cleanse(password_.data(), password_.size());
    }

    // Producer: an empty chunk, or nullptr once the task has failed (see error()).
    Chunk* acquire() { return pipe_.acquire(); }
    void push(Chunk* c) { pipe_.push(c); }
    void giveBack(Chunk* c) { pipe_.release(c); }

    // No more chunks: waits for the task (the tag written) and returns its first failure.
    Result<void> finish() {
        pipe_.close();
        if (worker_.joinable()) worker_.join();
        Error err = error();
        if (!err.empty()) return Unexpected(err);
        return ok();
    }

    Error error() {
        std::lock_guard lk(mu_);
        return error_;
    }

private:
    void run() {
        // A stream whose reader went away fails with EPIPE instead of ending the process: the
        // signal that the write raises stays pending on this task and goes with it.
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
        auto r = body();
        if (!r) {
            {
                std::lock_guard lk(mu_);
                error_ = r.error();
            }
            pipe_.cancel();
        }
    }

    Result<void> body() {
        MacCtx mac;
        CipherCtx cipher;
        if (!password_.empty()) {
            DerivedKeys keys = TRY(deriveKeys(password_, salt_));
            OPENSSL_cleanse(password_.data(), password_.size());
            auto c = newCtrCipher(keys.aesKey, reinterpret_cast<const unsigned char*>(iv_.data()));
            auto m = newHmac(keys.macKey);
            OPENSSL_cleanse(keys.aesKey.data(), keys.aesKey.size());
            OPENSSL_cleanse(keys.macKey.data(), keys.macKey.size());
            cipher = TRY_WRAP(std::move(c), "failed to create AES cipher: %w");
            mac = TRY(std::move(m));
            TRY_WRAP(writeFull(fd_, salt_.data(), salt_.size(), shown_), "failed to write salt: %w");
            TRY_WRAP(writeFull(fd_, iv_.data(), iv_.size(), shown_), "failed to write IV: %w");
            TRY_WRAP(hmacUpdate(mac.get(), salt_.data(), salt_.size()), "failed to feed salt to HMAC: %w");
            TRY_WRAP(hmacUpdate(mac.get(), iv_.data(), iv_.size()), "failed to feed IV to HMAC: %w");
        }
        while (auto* c = pipe_.pop()) {
            ScopeGuard giveBack([&] { pipe_.release(c); });
            auto* p = reinterpret_cast<unsigned char*>(c->data());
            if (cipher) TRY(ctrApply(cipher.get(), p, c->len));
            if (mac) TRY(hmacUpdate(mac.get(), p, c->len));
            TRY(writeFull(fd_, p, c->len, shown_));
        }
        if (pipe_.wasCancelled()) return errorf("stream abandoned");
        if (mac) {
            auto tag = TRY_WRAP(hmacFinal(mac.get()), "failed to write HMAC tag: %w");
            TRY_WRAP(writeFull(fd_, tag.data(), tag.size(), shown_), "failed to write HMAC tag: %w");
        }
        return ok();
    }

    int fd_;
    std::string shown_;
    std::string password_;
    std::string salt_;
    std::string iv_;
    ChunkPipe pipe_;
    std::thread worker_;
    std::mutex mu_;
    Error error_;
};

// The compressed stream, written straight into the chunks of the envelope's pipe.
class ZstdSink {
public:
    explicit ZstdSink(EnvelopeOut* out) : out_(out) {}
    ~ZstdSink() {
        if (cur_) out_->giveBack(cur_);
        if (cctx_) ZSTD_freeCCtx(cctx_);
    }

    Result<void> init() {
        cctx_ = ZSTD_createCCtx();
        if (!cctx_) return errorf("out of memory");
        cpu_set_t set;
        CPU_ZERO(&set);
        int workers = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        if (workers < 1) workers = 1;
        TRY(check(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT)));
        TRY(check(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 1)));
        // A library built without threads refuses workers; it then compresses on this task.
        (void)ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, workers);
        return ok();
    }

    Result<void> write(const void* data, size_t n) {
        ZSTD_inBuffer in{data, n, 0};
        while (in.pos < in.size) {
            TRY(step(&in, ZSTD_e_continue));
        }
        return ok();
    }

    Result<void> close() {
        ZSTD_inBuffer in{nullptr, 0, 0};
        for (;;) {
            size_t left = TRY(step(&in, ZSTD_e_end));
            if (left == 0) break;
        }
        if (cur_ && cur_->len > 0) out_->push(std::exchange(cur_, nullptr));
        return ok();
    }

private:
    static Result<void> check(size_t code) {
        if (ZSTD_isError(code)) return errorf("zstd: %s", ZSTD_getErrorName(code));
        return ok();
    }
    // One call of the compressor into the current chunk; a full chunk goes on.
    Result<size_t> step(ZSTD_inBuffer* in, ZSTD_EndDirective mode) {
        if (!cur_) {
            cur_ = out_->acquire();
            if (!cur_) return Unexpected(out_->error());
        }
        ZSTD_outBuffer out{cur_->data(), cur_->cap, cur_->len};
        size_t left = ZSTD_compressStream2(cctx_, &out, in, mode);
        cur_->len = out.pos;
        TRY(check(left));
        if (cur_->len == cur_->cap) out_->push(std::exchange(cur_, nullptr));
        return left;
    }

    EnvelopeOut* out_;
    ZSTD_CCtx* cctx_ = nullptr;
    Chunk* cur_ = nullptr;
};

// The archive's bytes, handed to a task of their own that compresses, encrypts, feeds the MAC
// and writes, while the caller's task walks the trees and reads the files.
class TarStreamOut {
public:
    explicit TarStreamOut(ZstdSink* sink) : sink_(sink), pipe_(kPipeChunk, kPipeDepth) {
        worker_ = std::thread([this] { consume(); });
    }
    ~TarStreamOut() { stop(); }

    Result<void> write(const void* data, size_t n) {
        auto* p = static_cast<const char*>(data);
        // File content read straight into a chunk goes on as it is, after what came before.
        if (offered_ && p == offered_->data() && n == offered_->len) {
            if (cur_) pipe_.push(std::exchange(cur_, nullptr));
            tookOver_ = std::exchange(offered_, nullptr);
            pipe_.push(tookOver_);
            return ok();
        }
        while (n > 0) {
            if (!cur_) {
                cur_ = pipe_.acquire();
                if (!cur_) return Unexpected(workerError());
            }
            size_t take = std::min(cur_->cap - cur_->len, n);
            std::memcpy(cur_->data() + cur_->len, p, take);
            cur_->len += take;
            p += take;
            n -= take;
            if (cur_->len == cur_->cap) pipe_.push(std::exchange(cur_, nullptr));
        }
        return ok();
    }

    // A chunk to read file content into; nullptr when the task has failed.
    Chunk* readChunk() { return pipe_.acquire(); }
    // The chunk, holding `len` bytes, is about to be written: taken over without a copy when
    // the archive writer passes it on unchanged.
    void offer(Chunk* c, size_t len) {
        c->len = len;
        offered_ = c;
        tookOver_ = nullptr;
    }
    // After the write: a chunk not taken over goes back to the pool.
    void settle(Chunk* c) {
        if (offered_ == c) offered_ = nullptr;
        if (c) pipe_.release(c);
    }
    // Whether the last offered chunk was taken over.
    bool taken(const Chunk* c) {
        bool t = c && tookOver_ == c;
        if (t) tookOver_ = nullptr;
        return t;
    }

    // Hands over the last chunk, waits for the task and returns its first failure.
    Result<void> finish() {
        if (cur_) pipe_.push(std::exchange(cur_, nullptr));
        pipe_.close();
        if (worker_.joinable()) worker_.join();
        Error err = workerError();
        if (!err.empty()) return Unexpected(err);
        return ok();
    }

    Error workerError() {
        std::lock_guard lk(mu_);
        return error_;
    }

    Error pending;

private:
    void consume() {
        while (auto* c = pipe_.pop()) {
            auto r = sink_->write(c->data(), c->len);
            pipe_.release(c);
            if (!r) {
                {
                    std::lock_guard lk(mu_);
                    error_ = r.error();
                }
                pipe_.cancel();
                return;
            }
        }
    }
    void stop() {
        pipe_.cancel();
        if (worker_.joinable()) worker_.join();
    }

    ZstdSink* sink_;
    ChunkPipe pipe_;
    Chunk* cur_ = nullptr;
    Chunk* offered_ = nullptr;
    Chunk* tookOver_ = nullptr;
    std::thread worker_;
    std::mutex mu_;
    Error error_;
};

la_ssize_t archiveWriteCallback(struct archive*, void* client, const void* buf, size_t n) {
    auto* out = static_cast<TarStreamOut*>(client);
    if (auto r = out->write(buf, n); !r) {
        if (out->pending.empty()) out->pending = r.error();
        return -1;
    }
    return static_cast<la_ssize_t>(n);
}

struct ArchiveWriteFree {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
struct ArchiveReadFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
struct EntryFree {
    void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};
using ArchiveWriter = std::unique_ptr<struct archive, ArchiveWriteFree>;
using ArchiveReader = std::unique_ptr<struct archive, ArchiveReadFree>;
using Entry = std::unique_ptr<struct archive_entry, EntryFree>;

// Owner and group names by ID, looked up once each.
class NameCache {
public:
    const std::string* user(uid_t uid) {
        auto it = users_.find(uid);
        if (it == users_.end()) {
            std::optional<std::string> name;
            std::vector<char> buf(16384);
            struct passwd pw {};
            struct passwd* res = nullptr;
            if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) name = res->pw_name;
            it = users_.emplace(uid, std::move(name)).first;
        }
        return it->second ? &*it->second : nullptr;
    }
    const std::string* group(gid_t gid) {
        auto it = groups_.find(gid);
        if (it == groups_.end()) {
            std::optional<std::string> name;
            std::vector<char> buf(16384);
            struct group gr {};
            struct group* res = nullptr;
            if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) == 0 && res) name = res->gr_name;
            it = groups_.emplace(gid, std::move(name)).first;
        }
        return it->second ? &*it->second : nullptr;
    }

private:
    std::unordered_map<uid_t, std::optional<std::string>> users_;
    std::unordered_map<gid_t, std::optional<std::string>> groups_;
};

// Every extended attribute of an open file (fd >= 0) or of the path itself (links not
// followed); `path` names it in errors.
Result<std::vector<std::pair<std::string, std::string>>> readXattrs(int fd, const std::string& path) {
    auto list = [&](char* buf, size_t n) {
        return fd >= 0 ? ::flistxattr(fd, buf, n) : ::llistxattr(path.c_str(), buf, n);
    };
    auto get = [&](const char* name, void* buf, size_t n) {
        return fd >= 0 ? ::fgetxattr(fd, name, buf, n) : ::lgetxattr(path.c_str(), name, buf, n);
    };
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<char> names;
    for (;;) {
        ssize_t n = list(nullptr, 0);
        if (n < 0) {
            if (errno == ENOTSUP) return out;
            return sysErr("llistxattr", path);
        }
        if (n == 0) return out;
        names.resize(static_cast<size_t>(n));
        n = list(names.data(), names.size());
        if (n < 0) {
            if (errno == ERANGE) continue;
            return sysErr("llistxattr", path);
        }
        names.resize(static_cast<size_t>(n));
        break;
    }
    for (size_t pos = 0; pos < names.size();) {
        std::string name(names.data() + pos);
        pos += name.size() + 1;
        if (name.empty()) continue;
        std::string value;
        for (;;) {
            ssize_t n = get(name.c_str(), nullptr, 0);
            if (n < 0) {
                if (errno == ENODATA) break;
                return sysErr("lgetxattr", path);
            }
            value.resize(static_cast<size_t>(n));
            n = get(name.c_str(), value.data(), value.size());
            if (n < 0) {
                if (errno == ERANGE) continue;
                if (errno == ENODATA) break;
                return sysErr("lgetxattr", path);
            }
            value.resize(static_cast<size_t>(n));
            out.emplace_back(name, std::move(value));
            break;
        }
    }
    return out;
}

bool nonAscii(const char* s) {
    if (!s) return false;
    for (; *s; ++s)
        if (static_cast<unsigned char>(*s) > 127) return true;
    return false;
}

// Whether a name of the entry needs the binary fallback of the pax writer.
bool hasNonAsciiName(struct archive_entry* e) {
    return nonAscii(archive_entry_pathname(e)) || nonAscii(archive_entry_symlink(e)) ||
           nonAscii(archive_entry_hardlink(e)) || nonAscii(archive_entry_uname(e)) || nonAscii(archive_entry_gname(e));
}

time_t roundedSeconds(const struct timespec& ts) { return ts.tv_sec + (ts.tv_nsec >= 500'000'000 ? 1 : 0); }

class TarWriter {
public:
    TarWriter(struct archive* a, ProgressTracker* tracker) : a_(a), tracker_(tracker) {}

    std::string archiveError() const {
        const char* s = archive_error_string(a_);
        return s ? s : "unknown archive error";
    }

    Result<Entry> headerFor(const struct stat& st, const std::string& name, const std::string& linkText) {
        Entry e(archive_entry_new());
        if (!e) return errorf("out of memory");
        archive_entry_set_pathname(e.get(), name.c_str());
        switch (st.st_mode & S_IFMT) {
            case S_IFDIR: archive_entry_set_filetype(e.get(), AE_IFDIR); break;
            case S_IFREG:
                archive_entry_set_filetype(e.get(), AE_IFREG);
                archive_entry_set_size(e.get(), st.st_size);
                break;
            case S_IFLNK:
                archive_entry_set_filetype(e.get(), AE_IFLNK);
                archive_entry_set_symlink(e.get(), linkText.c_str());
                break;
            case S_IFCHR:
                archive_entry_set_filetype(e.get(), AE_IFCHR);
                archive_entry_set_rdev(e.get(), st.st_rdev);
                break;
            case S_IFBLK:
                archive_entry_set_filetype(e.get(), AE_IFBLK);
                archive_entry_set_rdev(e.get(), st.st_rdev);
                break;
            case S_IFIFO: archive_entry_set_filetype(e.get(), AE_IFIFO); break;
            case S_IFSOCK: return errorf("sockets are not supported: %s", name);
            default: return errorf("unsupported file type %o: %s", st.st_mode & S_IFMT, name);
        }
        archive_entry_set_perm(e.get(), st.st_mode & 07777);
        archive_entry_set_uid(e.get(), st.st_uid);
        archive_entry_set_gid(e.get(), st.st_gid);
        if (auto* u = names_.user(st.st_uid)) archive_entry_copy_uname(e.get(), u->c_str());
        if (auto* g = names_.group(st.st_gid)) archive_entry_copy_gname(e.get(), g->c_str());
        // Whole seconds: the header then needs no extended record for the time.
        archive_entry_set_mtime(e.get(), roundedSeconds(st.st_mtim), 0);
        return e;
    }

    Result<void> addXattrs(struct archive_entry* e, int fd, const std::string& path, const std::string& shownName) {
        auto attrs = TRY_WRAP(readXattrs(fd, path), "failed to get xattrs for %s: %w", shownName);
        for (auto& [k, v] : attrs) archive_entry_xattr_add_entry(e, k.c_str(), v.data(), v.size());
        return ok();
    }

    Result<void> writeHeader(struct archive_entry* e, const std::string& name) {
        int rc = archive_write_header(a_, e);
        // Names are bytes. The pax writer stores them as UTF-8 records; one it cannot translate
        // (in the C locale this program runs in, any byte above 127) it stores unchanged under
        // "hdrcharset=BINARY" for that entry alone and says so with a warning: that fallback
        // is what keeps every name as it was, and the entries of ASCII names as they always were.
        if (rc == ARCHIVE_WARN && hasNonAsciiName(e)) rc = ARCHIVE_OK;
        if (rc < ARCHIVE_OK) {
            return errorf("failed to write tar header for %s: %w", name, streamError());
        }
        return ok();
    }

    // Copies `size` bytes of the open file; a file that changed size meanwhile fails.
    // Copies `size` bytes of the open file, read straight into the stream's chunks; a file
    // that shrank meanwhile fails.
    Result<void> copyContent(int fd, int64_t size, const std::string& shown) {
        int64_t left = size;
        while (left > 0) {
            Chunk* c = sink->readChunk();
            if (!c) return Unexpected(streamError());
            ScopeGuard giveBack([&] { sink->settle(c); });
            size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(c->cap)));
            ssize_t r;
            do {
                r = ::read(fd, c->data(), want);
            } while (r < 0 && errno == EINTR);
            if (r < 0) return sysErr("read", shown);
            if (r == 0) return errorf("%s shrank while being archived", shown);
            if (tracker_) tracker_->addAndReport(static_cast<uint64_t>(r));
            auto n = static_cast<size_t>(r);
            // Large pieces travel without a copy; small ones are gathered with the headers.
            if (n >= kZeroCopyMin) sink->offer(c, n);
            const char* p = c->data();
            size_t rest = n;
            while (rest > 0) {
                la_ssize_t w = archive_write_data(a_, p, rest);
                if (w <= 0) return Unexpected(streamError());
                p += w;
                rest -= static_cast<size_t>(w);
            }
            if (sink->taken(c)) {
                giveBack.dismiss();
            }
            left -= r;
        }
        return ok();
    }

    Error streamError() {
        if (sink && !sink->pending.empty()) return sink->pending;
        if (sink) {
            if (Error e = sink->workerError(); !e.empty()) return e;
        }
        return Error(archiveError());
    }

    Result<void> finishEntry() {
        if (archive_write_finish_entry(a_) < ARCHIVE_OK) return Unexpected(streamError());
        return ok();
    }

    TarStreamOut* sink = nullptr;

private:
    struct archive* a_;
    ProgressTracker* tracker_;
    NameCache names_;

public:
    NameCache& names() { return names_; }
};

// One tree: pre-order, names sorted within each directory.
Result<void> addDirToTar(TarWriter& w, int dirfd, const std::string& dirPath, const std::string& entryPrefix) {
    auto names = TRY(sortedNames(dirfd, dirPath));
    for (const auto& n : names) {
        std::string path = dirPath + "/" + n;
        std::string name = entryPrefix + "/" + n;
        struct stat st {};
        if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysErr("lstat", path);
        std::string linkText;
        if (S_ISLNK(st.st_mode)) {
            std::string buf(static_cast<size_t>(std::max<off_t>(st.st_size, 64)) + 1, '\0');
            for (;;) {
                ssize_t r = ::readlinkat(dirfd, n.c_str(), buf.data(), buf.size());
                if (r < 0) {
                    return errorf("Failed to resolve symlink for %q: %w", path, sysError("readlink", path, errno));
                }
                if (static_cast<size_t>(r) < buf.size()) {
                    linkText.assign(buf.data(), static_cast<size_t>(r));
                    break;
                }
                buf.resize(buf.size() * 2);
            }
        }
        Entry e = TRY_WRAP(w.headerFor(st, name, linkText), "failed to create tar header: %w");
        UniqueFd fd;
        if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
            int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
            int raw = ::openat(dirfd, n.c_str(), flags);
            if (raw < 0) {
                Error err = sysError("open", path, errno);
                if (S_ISREG(st.st_mode)) return errorf("failed to open file: %w", err);
                return Unexpected(err);
            }
            fd.reset(raw);
        }
        // Through the open file where there is one: no second walk of the path.
        TRY(w.addXattrs(e.get(), fd ? fd.get() : -1, path, path));
        TRY(w.writeHeader(e.get(), name));
        if (S_ISREG(st.st_mode)) {
            TRY_WRAP(w.copyContent(fd.get(), st.st_size, path), "failed to write file content for %s: %w", name);
        }
        TRY_WRAP(w.finishEntry(), "failed to write file content for %s: %w", name);
        if (S_ISDIR(st.st_mode)) TRY(addDirToTar(w, fd.get(), path, name));
    }
    return ok();
}

Result<void> addFileToTar(TarWriter& w, const std::string& name, const std::string& path) {
    UniqueFd fd = TRY_WRAP(openFd(path, O_RDONLY), "failed to open file %s: %w", path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errorf("failed to stat file %s: %w", path, sysError("fstat", path, errno));
    if (!S_ISREG(st.st_mode)) return errorf("failed to stat file %s: not a regular file", path);
    Entry e = TRY(w.headerFor(st, name, ""));
    archive_entry_set_uname(e.get(), nullptr);
    archive_entry_set_gname(e.get(), nullptr);
    auto attrs = TRY_WRAP(readXattrs(fd.get(), path), "failed to get xattrs for %s: %w", path);
    for (auto& [k, v] : attrs) archive_entry_xattr_add_entry(e.get(), k.c_str(), v.data(), v.size());
    TRY(w.writeHeader(e.get(), path));
    TRY_WRAP(w.copyContent(fd.get(), st.st_size, path), "failed to write file content for %s: %w", path);
    TRY_WRAP(w.finishEntry(), "failed to write file content for %s: %w", path);
    return ok();
}

// The synthetic "extra/var" directory of an extra tree that lacks one.
Result<void> addEmptyExtraVar(TarWriter& w) {
    struct stat st {};
    st.st_mode = S_IFDIR | 0755;
    clock_gettime(CLOCK_REALTIME, &st.st_mtim);
    std::string name = std::string(kExtraTreeKey) + "/" + std::string(kExtraVarDir);
    Entry e = TRY_WRAP(w.headerFor(st, name, ""), "failed to create tar header: %w");
    TRY(w.writeHeader(e.get(), name));
    return w.finishEntry();
}

Result<uint64_t> dirSizeAt(int dirfd, const std::string& shown) {
    uint64_t total = 0;
    auto names = TRY(sortedNames(dirfd, shown));
    for (const auto& n : names) {
        struct stat st {};
        if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysErr("lstat", shown + "/" + n);
        if (S_ISREG(st.st_mode)) {
            total += static_cast<uint64_t>(st.st_size);
        } else if (S_ISDIR(st.st_mode)) {
            int raw = ::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (raw < 0) return sysErr("open", shown + "/" + n);
            UniqueFd sub(raw);
            total += TRY(dirSizeAt(sub.get(), shown + "/" + n));
        }
    }
    return total;
}

bool isMissingDir(const std::string& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT;
}

std::string fileTypeName(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return "regular file";
        case S_IFDIR: return "directory";
        case S_IFLNK: return "symbolic link";
        case S_IFCHR: return "character device";
        case S_IFBLK: return "block device";
        case S_IFIFO: return "FIFO";
        case S_IFSOCK: return "socket";
        default: return vt::sprintf("file of type %o", mode & S_IFMT);
    }
}

bool isStreamType(mode_t mode) { return S_ISCHR(mode) || S_ISFIFO(mode); }

// The output file under a temporary name beside its final one.
struct PendingOutput {
    UniqueFd fd;
    std::string tmpPath;
};

Result<PendingOutput> createPendingOutput(const std::string& outputPath) {
    std::string dir = path::dir(outputPath);
    std::string base = path::base(outputPath);
    for (int tries = 0; tries < 100; ++tries) {
        auto suffix = TRY(randomBytes(6));
        std::string hex;
        for (unsigned char c : suffix) hex += vt::sprintf("%02x", static_cast<int>(c));
        std::string tmp = path::join(dir, "." + base + ".tmp-" + hex);
        int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return PendingOutput{UniqueFd(fd), tmp};
        if (errno != EEXIST) return sysErr("open", tmp);
    }
    return sysErr("open", outputPath, EEXIST);
}

}  // namespace

Result<ExportOutput> ExportOutput::open(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return sysErr("lstat", path);
        // A new file: its directory must be there to hold it.
        std::string dir = path::dir(path);
        struct stat dst {};
        if (::stat(dir.c_str(), &dst) != 0) return sysErr("stat", dir);
        if (!S_ISDIR(dst.st_mode)) return errorf("%s is a %s, not a directory", dir, fileTypeName(dst.st_mode));
        return ExportOutput(path, Kind::Replace, UniqueFd());
    }
    if (S_ISREG(st.st_mode)) return ExportOutput(path, Kind::Replace, UniqueFd());
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        if (::stat(path.c_str(), &target) != 0) {
            return errorf("%s is a symbolic link that leads nowhere: %w", path, sysError("stat", path, errno));
        }
        if (!isStreamType(target.st_mode)) {
            return errorf("%s is a symbolic link to a %s; only a character device or a FIFO is written through a link",
                          path, fileTypeName(target.st_mode));
        }
        st = target;
    } else if (!isStreamType(st.st_mode)) {
        return errorf("%s is a %s, not a regular file, a character device or a FIFO", path, fileTypeName(st.st_mode));
    }
    // A FIFO's open waits for its reader, as any writer of a FIFO does.
    int raw;
    do {
        raw = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return sysErr("open", path);
    UniqueFd fd(raw);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return sysErr("fstat", path);
    if (!isStreamType(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        return errorf("%s changed while it was opened", path);
    }
    return ExportOutput(path, Kind::Stream, std::move(fd));
}

bool namesStreamOf(const std::string& path, int fd) {
    struct stat a {}, b {};
    if (::stat(path.c_str(), &a) != 0 || ::fstat(fd, &b) != 0 || !isStreamType(a.st_mode)) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

namespace {

// --- reader ---

// The decompressed archive: pulls from the HmacReader, requires complete frames.
class ZstdSource {
public:
    explicit ZstdSource(HmacReader* in) : in_(in) {}
    ~ZstdSource() {
        if (dctx_) ZSTD_freeDCtx(dctx_);
    }
    Result<void> init() {
        dctx_ = ZSTD_createDCtx();
        if (!dctx_) return errorf("out of memory");
        inBuf_.resize(ZSTD_DStreamInSize() * 8);
        return ok();
    }

    // Decodes the next piece of the archive into dst; 0 at the end of the stream.
    Result<size_t> next(char* dst, size_t cap) {
        for (;;) {
            if (in_pos_ == in_size_ && !inputDone_) {
                in_size_ = TRY(in_->read(reinterpret_cast<unsigned char*>(inBuf_.data()), inBuf_.size()));
                in_pos_ = 0;
                if (in_size_ == 0) inputDone_ = true;
            }
            if (inputDone_ && in_pos_ == in_size_ && !pendingOutput_) {
                if (!sawInput_) return errorf("zstd: empty stream");
                if (lastHint_ != 0) return errorf("zstd: truncated stream");
                return size_t{0};
            }
            ZSTD_inBuffer in{inBuf_.data(), in_size_, in_pos_};
            ZSTD_outBuffer out{dst, cap, 0};
            size_t hint = ZSTD_decompressStream(dctx_, &out, &in);
            if (ZSTD_isError(hint)) return errorf("zstd: %s", ZSTD_getErrorName(hint));
            if (in.pos > in_pos_) sawInput_ = true;
            in_pos_ = in.pos;
            lastHint_ = hint;
            // A full output buffer may leave more decoded data inside the decoder.
            pendingOutput_ = out.pos == out.size;
            if (out.pos > 0) return out.pos;
            if (inputDone_ && in_pos_ == in_size_) pendingOutput_ = false;
        }
    }

private:
    HmacReader* in_;
    ZSTD_DCtx* dctx_ = nullptr;
    std::vector<char> inBuf_;
    size_t in_pos_ = 0;
    size_t in_size_ = 0;
    bool inputDone_ = false;
    bool sawInput_ = false;
    bool pendingOutput_ = false;
    size_t lastHint_ = 1;
};

// The decoded archive from a task of its own that reads the file, feeds the MAC, decrypts and
// decompresses, while the caller's task extracts.
class TarStreamIn {
public:
    explicit TarStreamIn(ZstdSource* source) : source_(source), pipe_(kPipeChunk, kPipeDepth) {
        worker_ = std::thread([this] { produce(); });
    }
    ~TarStreamIn() { stop(); }

    // The next chunk, valid until the next call; empty at the end. A failure of the task
    // shows here.
    Result<std::pair<const void*, size_t>> next() {
        if (held_) pipe_.release(std::exchange(held_, nullptr));
        auto* c = pipe_.pop();
        if (!c) {
            Error err = pipe_.closeError();
            if (!err.empty()) return Unexpected(err);
            return std::pair<const void*, size_t>{nullptr, 0};
        }
        held_ = c;
        return std::pair<const void*, size_t>{c->data(), c->len};
    }

    // Takes what the archive reader left, to the end of the stream, and ends the task.
    Result<void> drain() {
        for (;;) {
            auto [p, n] = TRY(next());
            if (n == 0) break;
        }
        if (worker_.joinable()) worker_.join();
        return ok();
    }

    bool ended = false;
    Error pending;

private:
    void produce() {
        for (;;) {
            auto* c = pipe_.acquire();
            if (!c) return;
            auto r = source_->next(c->data(), c->cap);
            if (!r) {
                pipe_.release(c);
                pipe_.close(r.error());
                return;
            }
            if (*r == 0) {
                pipe_.release(c);
                pipe_.close();
                return;
            }
            c->len = *r;
            pipe_.push(c);
        }
    }
    void stop() {
        pipe_.cancel();
        if (worker_.joinable()) worker_.join();
    }

    ZstdSource* source_;
    ChunkPipe pipe_;
    Chunk* held_ = nullptr;
    std::thread worker_;
};

la_ssize_t archiveReadCallback(struct archive*, void* client, const void** buf) {
    auto* src = static_cast<TarStreamIn*>(client);
    auto r = src->next();
    if (!r) {
        if (src->pending.empty()) src->pending = r.error();
        return -1;
    }
    *buf = r->first;
    if (r->second == 0) src->ended = true;
    return static_cast<la_ssize_t>(r->second);
}

// A name of an entry as its bytes. A name stored as raw bytes ("hdrcharset=BINARY", or the
// plain header fields) comes back unchanged; a UTF-8 record that the C locale cannot hold (the
// form other writers use for non-ASCII names) has no form in the locale, and its UTF-8 bytes
// are the name.
using NameGetter = const char* (*)(struct archive_entry*);
std::string entryName(struct archive_entry* e, NameGetter inLocale, NameGetter utf8) {
    if (const char* s = inLocale(e)) return s;
    const char* u = utf8(e);
    return u ? u : "";
}

int tarTypeByte(mode_t filetype) {
    switch (filetype) {
        case AE_IFREG: return '0';
        case AE_IFLNK: return '2';
        case AE_IFCHR: return '3';
        case AE_IFBLK: return '4';
        case AE_IFDIR: return '5';
        case AE_IFIFO: return '6';
        default: return 0;
    }
}

// Where the entries of one tree go: the tree's directory below an anchor directory that the
// extraction made itself, so every creation is made beneath the anchor without following links.
struct TreeTarget {
    std::string dir;     // the target directory
    std::string anchor;  // its parent
    std::string top;     // its name in the anchor
    UniqueFd anchorFd;
    // Symbolic links this extraction made in the tree, by relative path: the only links that
    // can stand in the way of a later entry, since the tree started empty.
    std::unordered_set<std::string> links;
    // The last parent directory opened, kept for the entries that follow it.
    std::string cachedParent;
    UniqueFd cachedParentFd;
};

class Extractor {
public:
    Extractor(struct archive* a, const TreeTable& targets) : a_(a) {
        for (const auto& [key, dir] : targets) {
            std::string k = key;
            if (!k.empty() && k.back() == '/') k.pop_back();
            TreeTarget t;
            t.dir = path::clean(dir);
            t.anchor = path::dir(t.dir);
            t.top = path::base(t.dir);
            trees_.emplace(k, std::move(t));
            keys_[k] = dir;
        }
    }

    Result<void> run() {
        for (;;) {
            struct archive_entry* e = nullptr;
            int rc = archive_read_next_header(a_, &e);
            if (rc == ARCHIVE_EOF) break;
            if (rc < ARCHIVE_WARN) return errorf("next entry: %w", readError());
            TRY(extractEntry(e));
        }
        // The archive reader also takes the end of the stream for the end of the archive;
        // a stream that ends before the end marker is a cut-off file.
        if (source && source->ended) return errorf("next entry: unexpected end of archive (no end-of-archive marker)");
        return ok();
    }

    TarStreamIn* source = nullptr;

private:
    Error readError() {
        if (source && !source->pending.empty()) return source->pending;
        const char* s = archive_error_string(a_);
        return Error(s ? s : "unknown archive error");
    }

    Result<int> anchorOf(TreeTarget& t) {
        if (!t.anchorFd) {
            int raw = ::open(t.anchor.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (raw < 0) return sysErr("open", t.anchor);
            t.anchorFd.reset(raw);
        }
        return t.anchorFd.get();
    }

    // The directory `rel` of the tree (relative to the tree's directory; empty for the tree's
    // own directory), opened beneath the anchor, its missing components made with mode 0755.
    Result<int> openTreeDir(TreeTarget& t, const std::string& rel) {
        if (t.cachedParentFd && t.cachedParent == rel) return t.cachedParentFd.get();
        int anchor = TRY(anchorOf(t));
        std::string full = rel.empty() ? t.top : t.top + "/" + rel;
        int raw = openat2Beneath(anchor, full, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (raw < 0 && errno == ENOENT) {
            UniqueFd cur(::dup(anchor));
            if (!cur) return sysErr0("dup");
            size_t start = 0;
            while (start <= full.size()) {
                size_t slash = full.find('/', start);
                if (slash == std::string::npos) slash = full.size();
                std::string comp = full.substr(start, slash - start);
                start = slash + 1;
                if (comp.empty()) continue;
                int next = openat2Beneath(cur.get(), comp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
                if (next < 0 && errno == ENOENT) {
                    if (::mkdirat(cur.get(), comp.c_str(), 0755) != 0 && errno != EEXIST) {
                        return sysErr("mkdir", path::join(t.anchor, full.substr(0, slash)));
                    }
                    next = openat2Beneath(cur.get(), comp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
                }
                if (next < 0) return sysErr("open", path::join(t.anchor, full.substr(0, slash)));
                cur.reset(next);
            }
            raw = cur.release();
        }
        if (raw < 0) return sysErr("open", path::join(t.anchor, full));
        t.cachedParentFd.reset(raw);
        t.cachedParent = rel;
        return raw;
    }

    // Whether a link this extraction made lies on the way to `rel` (itself included).
    static std::optional<std::string> linkOnPath(const TreeTarget& t, const std::string& rel) {
        if (t.links.empty()) return std::nullopt;
        if (t.links.contains("")) return std::string();
        for (size_t pos = 0;; ++pos) {
            pos = rel.find('/', pos);
            std::string prefix = rel.substr(0, pos);
            if (t.links.contains(prefix)) return prefix;
            if (pos == std::string::npos) return std::nullopt;
        }
    }

    Result<void> checkDestination(const TreeTarget& t, const std::string& rel, const std::string& dest) {
        if (!linkOnPath(t, rel)) return ok();
        return checkNoEscapingSymlink(t.dir, dest);
    }

    static std::pair<std::string, std::string> splitRel(const std::string& rel) {
        size_t slash = rel.rfind('/');
        if (slash == std::string::npos) return {"", rel};
        return {rel.substr(0, slash), rel.substr(slash + 1)};
    }

    // The parent directory's descriptor and the last name of the destination; the tree's own
    // directory is the name `top` in the anchor.
    Result<std::pair<int, std::string>> parentOf(TreeTarget& t, const std::string& rel, const std::string& mkdirText,
                                                 const std::string& dest) {
        if (rel.empty()) {
            int anchor = TRY(anchorOf(t));
            return std::pair<int, std::string>{anchor, t.top};
        }
        auto [parent, name] = splitRel(rel);
        auto fd = openTreeDir(t, parent);
        if (!fd) return errorf("%s %s: %w", mkdirText, dest, fd.error());
        return std::pair<int, std::string>{*fd, name};
    }

    Result<void> extractEntry(struct archive_entry* e) {
        std::string name = entryName(e, archive_entry_pathname, archive_entry_pathname_utf8);
        std::string cleaned = path::clean(name);
        auto where = resolveTarPath(cleaned, keys_);
        if (!where) {
            exportLogger.warningf("resolve path for %q: %v, skipping", name, where.error());
            return ok();
        }
        TreeTarget& t = trees_.at(where->key);
        std::string dest = where->rel.empty() ? t.dir : t.dir + "/" + where->rel;
        TRY_WRAP(checkDestination(t, where->rel, dest), "unsafe entry %q: %w", name);
        // Nothing is created through a link, not even one that stays inside the tree.
        if (auto link = linkOnPath(t, where->rel)) {
            return errorf("unsafe entry %q: path %q runs through the symbolic link %q", name, cleaned,
                          link->empty() ? where->key : where->key + "/" + *link);
        }

        std::string hardlinkName = entryName(e, archive_entry_hardlink, archive_entry_hardlink_utf8);
        const char* hardlink = hardlinkName.empty() ? nullptr : hardlinkName.c_str();
        mode_t type = archive_entry_filetype(e);
        // A tree is a directory: an entry that would make the tree itself a file or a link (one
        // that the commit of the tree would then follow) is refused.
        if (where->rel.empty() && (hardlink || type != AE_IFDIR)) {
            return errorf("unsafe entry %q: the tree %q must be a directory", name, where->key);
        }
        UniqueFd objFd;  // the created object, for its metadata (files and directories)
        bool isLink = false;
        int parentFd = -1;
        std::string leaf;

        if (hardlink) {
            std::string linkName = path::clean(hardlink);
            auto src = resolveTarPath(linkName, keys_);
            if (!src) {
                exportLogger.warningf("resolve hardlink target %q: %v, skipping", std::string(hardlink), src.error());
                return ok();
            }
            TreeTarget& st = trees_.at(src->key);
            std::string srcPath = src->rel.empty() ? st.dir : st.dir + "/" + src->rel;
            if (auto r = checkDestination(st, src->rel, srcPath); !r) {
                return errorf("unsafe hardlink source %q: %w", std::string(hardlink), r.error());
            }
            if (auto link = linkOnPath(st, src->rel)) {
                return errorf("unsafe hardlink source %q: path %q runs through the symbolic link %q",
                              std::string(hardlink), linkName, link->empty() ? src->key : src->key + "/" + *link);
            }
            auto [srcParentRel, srcLeaf] = splitRel(src->rel);
            int srcParent;
            if (src->rel.empty()) {
                srcParent = TRY(anchorOf(st));
                srcLeaf = st.top;
            } else {
                // Opened without creating anything: the source must exist already.
                int anchor = TRY(anchorOf(st));
                std::string full = srcParentRel.empty() ? st.top : st.top + "/" + srcParentRel;
                int raw = openat2Beneath(anchor, full, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
                if (raw < 0) {
                    return errorf("hardlink %s -> %s: %w", dest, srcPath, sysError("open", path::join(st.anchor, full), errno));
                }
                objFd.reset(raw);  // held only while linking
                srcParent = raw;
            }
            auto parent = TRY(parentOf(t, where->rel, "mkdir parent for", dest));
            if (::linkat(srcParent, srcLeaf.c_str(), parent.first, parent.second.c_str(), 0) != 0) {
                return errorf("hardlink %s -> %s: %w", dest, srcPath, sysError("link", dest, errno));
            }
            objFd.reset();
            parentFd = parent.first;
            leaf = parent.second;
            struct stat lst {};
            if (::fstatat(parentFd, leaf.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode)) {
                isLink = true;
            } else {
                int raw = ::openat(parentFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                if (raw >= 0) objFd.reset(raw);
            }
            if (isLink) t.links.insert(where->rel);
        } else if (type == AE_IFREG) {
            auto parent = TRY(parentOf(t, where->rel, "mkdir parent for", dest));
            parentFd = parent.first;
            leaf = parent.second;
            mode_t perm = archive_entry_perm(e) & 0777;
            int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
            int raw = ::openat(parentFd, leaf.c_str(), flags, perm);
            if (raw < 0 && errno == EEXIST) {
                // A later entry of the same name replaces an earlier regular file, never
                // anything else.
                struct stat old {};
                if (::fstatat(parentFd, leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
                    ::unlinkat(parentFd, leaf.c_str(), 0) == 0) {
                    raw = ::openat(parentFd, leaf.c_str(), flags, perm);
                } else {
                    errno = EEXIST;
                }
            }
            if (raw < 0) return errorf("create file %s: %w", dest, sysError("open", dest, errno));
            objFd.reset(raw);
            TRY_WRAP(copyData(objFd.get(), archive_entry_size(e), dest), "write file %s: %w", dest);
        } else if (type == AE_IFLNK) {
            auto parent = TRY(parentOf(t, where->rel, "mkdir parent for symlink", dest));
            parentFd = parent.first;
            leaf = parent.second;
            std::string linkText = entryName(e, archive_entry_symlink, archive_entry_symlink_utf8);
            if (::symlinkat(linkText.c_str(), parentFd, leaf.c_str()) != 0) {
                return errorf("symlink %s -> %s: %w", dest, linkText, sysError("symlink", dest, errno));
            }
            t.links.insert(where->rel);
            isLink = true;
        } else if (type == AE_IFDIR) {
            if (!where->rel.empty()) {
                auto [parentRel, name2] = splitRel(where->rel);
                auto pfd = openTreeDir(t, parentRel);
                if (!pfd) return errorf("mkdir %s: %w", dest, pfd.error());
                parentFd = *pfd;
                leaf = name2;
                if (::mkdirat(parentFd, leaf.c_str(), archive_entry_perm(e) & 0777) != 0 && errno != EEXIST) {
                    return errorf("mkdir %s: %w", dest, sysError("mkdir", dest, errno));
                }
                int raw = openat2Beneath(parentFd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
                if (raw < 0) return errorf("mkdir %s: %w", dest, sysError("open", dest, errno));
                objFd.reset(raw);
            } else {
                int anchor = TRY(anchorOf(t));
                parentFd = anchor;
                leaf = t.top;
                if (::mkdirat(anchor, t.top.c_str(), archive_entry_perm(e) & 0777) != 0 && errno != EEXIST) {
                    return errorf("mkdir %s: %w", dest, sysError("mkdir", dest, errno));
                }
                int raw = openat2Beneath(anchor, t.top, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
                if (raw < 0) return errorf("mkdir %s: %w", dest, sysError("open", dest, errno));
                objFd.reset(raw);
            }
        } else {
            exportLogger.warningf("skipping unsupported type %d: %s", tarTypeByte(type), name);
            return ok();
        }

        restoreMetadata(e, dest, objFd.get(), parentFd, leaf, isLink);
        return ok();
    }

    Result<void> copyData(int fd, la_int64_t size, const std::string& dest) {
        const void* buf = nullptr;
        size_t len = 0;
        la_int64_t offset = 0;
        la_int64_t end = 0;
        for (;;) {
            int rc = archive_read_data_block(a_, &buf, &len, &offset);
            if (rc == ARCHIVE_EOF) break;
            if (rc < ARCHIVE_WARN) return Unexpected(readError());
            auto* p = static_cast<const char*>(buf);
            while (len > 0) {
                ssize_t w = ::pwrite(fd, p, len, offset);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return sysErr("write", dest);
                }
                p += w;
                len -= static_cast<size_t>(w);
                offset += w;
            }
            end = std::max(end, offset);
        }
        // A sparse tail leaves the file shorter than its entry.
        if (size > end && ::ftruncate(fd, size) != 0) return sysErr("truncate", dest);
        return ok();
    }

    void restoreMetadata(struct archive_entry* e, const std::string& dest, int fd, int parentFd, const std::string& leaf,
                         bool isLink) {
        auto uid = static_cast<uid_t>(archive_entry_uid(e));
        auto gid = static_cast<gid_t>(archive_entry_gid(e));
        // Ownership first: a change of owner clears the set-user-ID bit.
        if (isLink) {
            if (::fchownat(parentFd, leaf.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
                exportLogger.warningf("lchown %s (uid=%d, gid=%d): %v", dest, uid, gid, sysError("lchown", dest, errno));
            }
            return;
        }
        if (fd < 0) return;
        if (::fchown(fd, uid, gid) != 0) {
            exportLogger.warningf("chown %s (uid=%d, gid=%d): %v", dest, uid, gid, sysError("chown", dest, errno));
        }
        if (::fchmod(fd, archive_entry_mode(e) & 07777) != 0) {
            exportLogger.warningf("chmod %s: %v", dest, sysError("chmod", dest, errno));
        }
        if (archive_entry_mtime_is_set(e)) {
            struct timespec ts[2];
            ts[1].tv_sec = archive_entry_mtime(e);
            ts[1].tv_nsec = archive_entry_mtime_nsec(e);
            if (archive_entry_atime_is_set(e)) {
                ts[0].tv_sec = archive_entry_atime(e);
                ts[0].tv_nsec = archive_entry_atime_nsec(e);
            } else {
                ts[0] = ts[1];
            }
            if (::futimens(fd, ts) != 0) exportLogger.warningf("chtimes %s: %v", dest, sysError("utimensat", dest, errno));
        }
        archive_entry_xattr_reset(e);
        const char* xname = nullptr;
        const void* value = nullptr;
        size_t size = 0;
        while (archive_entry_xattr_next(e, &xname, &value, &size) == ARCHIVE_OK) {
            if (!xname) continue;
            if (::fsetxattr(fd, xname, value, size, 0) != 0) {
                exportLogger.warningf("setxattr %s %s=%s: %v", dest, std::string(xname),
                                      std::string(static_cast<const char*>(value), size),
                                      sysError("setxattr", dest, errno));
            }
        }
    }

    struct archive* a_;
    std::map<std::string, TreeTarget> trees_;
    TreeTable keys_;
};

}  // namespace

// --- envelope ---

void CipherCtxFree::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
void MacCtxFree::operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }

Result<CipherCtx> newCtrCipher(const std::array<unsigned char, 32>& key, const unsigned char* iv) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return errorf("%s", opensslError());
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv) != 1) {
        return errorf("%s", opensslError());
    }
    return ctx;
}

Result<void> ctrApply(EVP_CIPHER_CTX* ctx, unsigned char* data, size_t n) {
    // Counter mode keeps lengths, so the bytes are transformed in place.
    while (n > 0) {
        int chunk = static_cast<int>(std::min<size_t>(n, size_t{1} << 30));
        int outLen = 0;
        if (EVP_EncryptUpdate(ctx, data, &outLen, data, chunk) != 1 || outLen != chunk) {
            return errorf("AES-CTR: %s", opensslError());
        }
        data += chunk;
        n -= static_cast<size_t>(chunk);
    }
    return ok();
}

Result<MacCtx> newHmac(const std::array<unsigned char, 32>& key) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return errorf("%s", opensslError());
    MacCtx ctx(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);
    if (!ctx) return errorf("%s", opensslError());
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return errorf("%s", opensslError());
    return ctx;
}

Result<void> hmacUpdate(EVP_MAC_CTX* ctx, const void* data, size_t n) {
    if (EVP_MAC_update(ctx, static_cast<const unsigned char*>(data), n) != 1) {
        return errorf("HMAC: %s", opensslError());
    }
    return ok();
}

HmacReader::HmacReader(int fd, std::string shown, off_t offset, uint64_t length, ProgressTracker* tracker)
    : fd_(fd), shown_(std::move(shown)), pos_(offset), left_(length), tracker_(tracker) {}

void HmacReader::setCrypto(MacCtx mac, CipherCtx cipher, const std::array<unsigned char, kTagSize>& tag) {
    mac_ = std::move(mac);
    cipher_ = std::move(cipher);
    tag_ = tag;
}

Result<size_t> HmacReader::read(unsigned char* buf, size_t n) {
    if (left_ == 0 || n == 0) return size_t{0};
    n = static_cast<size_t>(std::min<uint64_t>(n, left_));
    ssize_t r;
    do {
        r = ::pread(fd_, buf, n, pos_);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return sysErr("read", shown_);
    if (r == 0) return errorf("read %s: unexpected end of file", shown_);
    size_t got = static_cast<size_t>(r);
    pos_ += r;
    left_ -= got;
    if (mac_) TRY(hmacUpdate(mac_.get(), buf, got));
    if (cipher_) TRY(ctrApply(cipher_.get(), buf, got));
    if (tracker_) tracker_->addAndReport(got);
    return got;
}

Result<void> HmacReader::verify() {
    if (verdict_) return *verdict_;
    if (!mac_) {
        verdict_ = Result<void>(ok());
        return *verdict_;
    }
    std::vector<unsigned char> rest(kCopyBufferSize);
    while (left_ > 0) {
        auto r = read(rest.data(), rest.size());
        if (!r) {
            verdict_ = Result<void>(Unexpected(r.error()));
            return *verdict_;
        }
    }
    auto computed = hmacFinal(mac_.get());
    if (!computed) {
        verdict_ = Result<void>(Unexpected(computed.error()));
        return *verdict_;
    }
    if (CRYPTO_memcmp(computed->data(), tag_.data(), kTagSize) != 0) {
        verdict_ = Result<void>(errorf("HMAC mismatch: computed %x, expected %x",
                                       std::string(reinterpret_cast<const char*>(computed->data()), 8),
                                       std::string(reinterpret_cast<const char*>(tag_.data()), 8)));
    } else {
        verdict_ = Result<void>(ok());
    }
    return *verdict_;
}

// --- public pieces ---

ProgressTracker::ProgressTracker(int64_t totalBytes, int startProgress, int endProgress, std::string description,
                                 ProgressFn emit)
    : totalBytes_(totalBytes),
      startProgress_(startProgress),
      endProgress_(endProgress),
      lastReported_(startProgress),
      description_(std::move(description)),
      emit_(std::move(emit)) {}

void ProgressTracker::addAndReport(uint64_t n) {
    if (totalBytes_ <= 0) return;
    writtenBytes_ += n;
    double frac = static_cast<double>(writtenBytes_) / static_cast<double>(totalBytes_);
    auto value = static_cast<int64_t>(startProgress_ + static_cast<int64_t>(frac * (endProgress_ - startProgress_)));
    if (value > endProgress_) value = endProgress_;
    if (value > lastReported_) {
        lastReported_ = static_cast<int>(value);
        emitTo(emit_, value, description_);
    }
}

void ProgressTracker::reportFinal() {
    if (totalBytes_ <= 0) return;
    if (lastReported_ < endProgress_) {
        lastReported_ = endProgress_;
        emitTo(emit_, endProgress_, description_);
    }
}

Result<DerivedKeys> deriveKeys(std::string_view password, std::string_view salt) {
    std::array<unsigned char, 64> out{};
    int rc = argon2id_hash_raw(kArgonTime, kArgonMemoryKiB, kArgonLanes, password.data(), password.size(), salt.data(),
                               salt.size(), out.data(), out.size());
    if (rc != ARGON2_OK) return errorf("argon2id: %s", std::string(argon2_error_message(rc)));
    DerivedKeys keys;
    std::copy_n(out.begin(), 32, keys.aesKey.begin());
    std::copy_n(out.begin() + 32, 32, keys.macKey.begin());
    OPENSSL_cleanse(out.data(), out.size());
    return keys;
}

Result<TarPath> resolveTarPath(const std::string& cleanedName, const TreeTable& targets) {
    std::string name = cleanedName;
    if (!name.empty() && name.back() == '/') name.pop_back();
    std::optional<TarPath> best;
    for (const auto& [rawKey, dir] : targets) {
        std::string key = rawKey;
        if (!key.empty() && key.back() == '/') key.pop_back();
        if (key == name) return TarPath{key, ""};
        if (name.size() > key.size() && name.compare(0, key.size(), key) == 0 && name[key.size()] == '/') {
            if (!best || key.size() > best->key.size()) best = TarPath{key, name.substr(key.size() + 1)};
        }
    }
    if (!best) return errorf("no target mapping for %q", cleanedName);
    return *best;
}

bool isWithinDir(const std::string& dir, const std::string& p) {
    std::string d = path::clean(dir);
    std::string c = path::clean(p);
    if (c == d) return true;
    if (d == "/") return c.starts_with("/");
    return c.size() > d.size() && c.compare(0, d.size(), d) == 0 && c[d.size()] == '/';
}

Result<void> checkNoEscapingSymlink(const std::string& root, const std::string& destination) {
    std::string absRoot = path::clean(root);
    if (!path::isAbs(absRoot)) {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return sysErr0("getcwd");
        absRoot = path::join(cwd, absRoot);
    }
    std::string cleanedDest = path::clean(destination);
    if (!isWithinDir(absRoot, cleanedDest)) {
        return errorf("path %q resolves to %q, escapes extraction root %q", destination, cleanedDest, absRoot);
    }
    // Resolve the part below the root one component at a time; a link's text replaces the
    // link, a dangling one too, so only components that really do not exist stay unresolved.
    std::vector<std::string> todo;
    {
        std::string rel = cleanedDest.size() > absRoot.size() ? cleanedDest.substr(absRoot.size() + (absRoot == "/" ? 0 : 1)) : "";
        std::vector<std::string> parts;
        size_t start = 0;
        while (start < rel.size()) {
            size_t slash = rel.find('/', start);
            if (slash == std::string::npos) slash = rel.size();
            if (slash > start) parts.push_back(rel.substr(start, slash - start));
            start = slash + 1;
        }
        todo.assign(parts.rbegin(), parts.rend());
    }
    std::string cur = absRoot;
    int hops = 0;
    auto pushText = [&todo](const std::string& text) {
        std::vector<std::string> parts;
        size_t start = 0;
        while (start <= text.size()) {
            size_t slash = text.find('/', start);
            if (slash == std::string::npos) slash = text.size();
            if (slash > start) parts.push_back(text.substr(start, slash - start));
            start = slash + 1;
        }
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
    };
    while (!todo.empty()) {
        std::string comp = todo.back();
        todo.pop_back();
        if (comp == ".") continue;
        if (comp == "..") {
            cur = path::dir(cur);
            if (!isWithinDir(absRoot, cur)) {
                std::string rest;
                for (auto it = todo.rbegin(); it != todo.rend(); ++it) rest += "/" + *it;
                return errorf("path %q resolves to %q, escapes extraction root %q", destination, path::clean(cur + rest),
                              absRoot);
            }
            continue;
        }
        std::string next = cur == "/" ? "/" + comp : cur + "/" + comp;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT) return errorf("resolve %q: %w", cleanedDest, sysError("lstat", next, errno));
            // The rest does not exist: it lies where its names put it.
            std::string joined = next;
            for (auto it = todo.rbegin(); it != todo.rend(); ++it) joined += "/" + *it;
            joined = path::clean(joined);
            if (!isWithinDir(absRoot, joined)) {
                return errorf("path %q resolves to %q, escapes extraction root %q", destination, joined, absRoot);
            }
            return ok();
        }
        if (S_ISLNK(st.st_mode)) {
            if (++hops > kMaxLinkHops) return errorf("resolve %q: %w", cleanedDest, sysError("lstat", next, ELOOP));
            std::string text(PATH_MAX, '\0');
            ssize_t n = ::readlink(next.c_str(), text.data(), text.size());
            if (n < 0) return errorf("resolve %q: %w", cleanedDest, sysError("readlink", next, errno));
            text.resize(static_cast<size_t>(n));
            if (path::isAbs(text)) {
                std::string target = path::clean(text);
                if (!isWithinDir(absRoot, target)) {
                    std::string joined = target;
                    for (auto it = todo.rbegin(); it != todo.rend(); ++it) joined += "/" + *it;
                    return errorf("path %q resolves to %q, escapes extraction root %q", destination,
                                  path::clean(joined), absRoot);
                }
                cur = absRoot;
                pushText(target.substr(absRoot.size()));
            } else {
                pushText(text);
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode) && !todo.empty()) {
            return errorf("resolve %q: %w", cleanedDest, sysError("lstat", next + "/" + todo.back(), ENOTDIR));
        }
        cur = next;
    }
    return ok();
}

Result<uint64_t> dirSize(const std::string& dir) {
    int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) return sysErr("open", dir);
    UniqueFd fd(raw);
    return dirSizeAt(fd.get(), dir);
}

Result<uint64_t> calculateTotalSize(const TreeTable& dirs, const TreeTable& files) {
    uint64_t total = 0;
    for (const auto& [key, dir] : dirs) {
        if (key == kExtraTreeKey && isMissingDir(dir)) continue;
        total += TRY(dirSize(dir));
    }
    for (const auto& [name, file] : files) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) return sysErr("stat", file);
        if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
    }
    return total;
}

Result<void> createZstdFileFromDirs(const std::string& outputPath, const TreeTable& dirs, const TreeTable& files,
                                    const std::string& password, const ProgressFn& progress) {
    ExportOutput output = TRY_WRAP(ExportOutput::open(outputPath), "failed to create output file %s: %w", outputPath);
    return createZstdFileFromDirs(output, dirs, files, password, progress);
}

Result<void> createZstdFileFromDirs(ExportOutput& output, const TreeTable& dirs, const TreeTable& files,
                                    const std::string& password, const ProgressFn& progress) {
    const std::string outputPath = output.path();
    const bool toStream = output.kind() == ExportOutput::Kind::Stream;
    if (toStream && output.streamFd() < 0) {
        return errorf("failed to create output file %s: the stream was already written", outputPath);
    }
    PendingOutput out;
    if (toStream) {
        out.tmpPath = outputPath;
    } else {
        out = TRY_WRAP(createPendingOutput(outputPath), "failed to create output file %s: %w", outputPath);
    }
    ScopeGuard removeTmp("remove " + out.tmpPath, [&]() -> Result<void> {
        if (toStream) return ok();
        if (::unlink(out.tmpPath.c_str()) != 0 && errno != ENOENT) return sysErr("remove", out.tmpPath);
        return ok();
    });
    const int outFd = toStream ? output.streamFd() : out.fd.get();

    std::string salt, iv;
    if (!password.empty()) {
        salt = TRY_WRAP(randomBytes(kSaltSize), "failed to generate salt: %w");
        iv = TRY_WRAP(randomBytes(kIvSize), "failed to generate IV: %w");
    }
    // The keys are derived on the envelope's task while the trees are walked.
    EnvelopeOut envelope(outFd, out.tmpPath, password, std::move(salt), std::move(iv));
    ZstdSink sink(&envelope);
    TRY_WRAP(sink.init(), "failed to create zstd writer: %w");

    int64_t total = 0;
    if (auto t = calculateTotalSize(dirs, files); t) {
        total = static_cast<int64_t>(*t);
    } else {
        exportLogger.warningf("failed to calculate total size for progress: %v", t.error());
    }
    ProgressTracker tracker(total, 40, 99, "Creating zstd file", progress);
    TarStreamOut stream(&sink);

    ArchiveWriter a(archive_write_new());
    if (!a) return errorf("failed to create tar writer: out of memory");
    if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
        archive_write_set_options(a.get(), "pax:xattrheader=SCHILY") < ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
        archive_write_open2(a.get(), &stream, nullptr, archiveWriteCallback, nullptr, nullptr) != ARCHIVE_OK) {
        return errorf("failed to create tar writer: %s", archiveErrorText(a.get()));
    }
    TarWriter w(a.get(), &tracker);
    w.sink = &stream;

    for (const auto& [name, file] : files) {
        TRY_WRAP(addFileToTar(w, name, file), "failed to add file %s to tar: %w", file);
    }
    for (const auto& [key, dir] : dirs) {
        bool extra = key == kExtraTreeKey;
        if (extra && isMissingDir(dir)) {
            TRY_WRAP(addEmptyExtraVar(w), "failed to add directory %s to tar: %w", dir);
            continue;
        }
        int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (raw < 0) return errorf("failed to add directory %s to tar: %w", dir, sysError("open", dir, errno));
        UniqueFd dfd(raw);
        if (extra) {
            struct stat st {};
            if (::fstatat(dfd.get(), std::string(kExtraVarDir).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                TRY_WRAP(addEmptyExtraVar(w), "failed to add directory %s to tar: %w", dir);
            }
        }
        std::string k = key;
        if (!k.empty() && k.back() == '/') k.pop_back();
        TRY_WRAP(addDirToTar(w, dfd.get(), path::clean(dir), k), "failed to add directory %s to tar: %w", dir);
    }

    tracker.reportFinal();
    if (archive_write_close(a.get()) != ARCHIVE_OK) return errorf("failed to close tar writer: %w", w.streamError());
    TRY_WRAP(stream.finish(), "failed to close tar writer: %w");
    if (auto r = sink.close(); !r) {
        Error cause = envelope.error();
        return errorf("failed to close zstd writer: %w", cause.empty() ? r.error() : cause);
    }
    TRY(envelope.finish());
    if (toStream) {
        // Written in place: nothing to flush to a disk, nothing to rename.
        UniqueFd done(output.streamFdRelease());
        TRY_WRAP(done.close(outputPath), "failed to write output file %s: %w", outputPath);
        return ok();
    }
    if (::fsync(out.fd.get()) != 0) return errorf("failed to write output file %s: %w", outputPath, sysError("fsync", out.tmpPath, errno));
    TRY_WRAP(out.fd.close(out.tmpPath), "failed to write output file %s: %w", outputPath);
    if (::rename(out.tmpPath.c_str(), outputPath.c_str()) != 0) {
        return errorf("failed to create output file %s: %w", outputPath, sysError("rename", out.tmpPath, errno));
    }
    removeTmp.dismiss();
    return ok();
}

ExtractedSnapshot::ExtractedSnapshot(ExtractedSnapshot&& o) noexcept
    : dirs(std::move(o.dirs)), sysTemp_(std::exchange(o.sysTemp_, {})), dataTemp_(std::exchange(o.dataTemp_, {})) {}

ExtractedSnapshot& ExtractedSnapshot::operator=(ExtractedSnapshot&& o) noexcept {
    if (this != &o) {
        if (auto r = cleanup(); !r) warnCleanup("remove extracted snapshot", r.error());
        dirs = std::move(o.dirs);
        sysTemp_ = std::exchange(o.sysTemp_, {});
        dataTemp_ = std::exchange(o.dataTemp_, {});
    }
    return *this;
}

ExtractedSnapshot::~ExtractedSnapshot() {
    if (auto r = cleanup(); !r) warnCleanup("remove extracted snapshot", r.error());
}

Result<void> ExtractedSnapshot::cleanup() {
    Error first;
    for (std::string* dir : {&dataTemp_, &sysTemp_}) {
        if (dir->empty()) continue;
        if (auto r = file::removeAll(*dir); !r && first.empty()) first = r.error();
        dir->clear();
    }
    if (!first.empty()) return Unexpected(first);
    return ok();
}

Result<ExtractedSnapshot> extractZstdFile(const std::string& path, const std::string& password,
                                          const ProgressFn& progress) {
    return extractZstdFileIn(path, password, std::string(paths::kSysrootSnapshotDir),
                             std::string(paths::kPersistentSnapshotDir), progress);
}

Result<ExtractedSnapshot> extractZstdFileIn(const std::string& filePath, const std::string& password,
                                            const std::string& sysBase, const std::string& dataBase,
                                            const ProgressFn& progress) {
    TRY_WRAP(file::ensureFixedDir(sysBase, 0755), "failed to create sys snapshot directory: %w");
    TRY_WRAP(file::ensureFixedDir(dataBase, 0755), "failed to create snapshot directory: %w");
    file::TempDir sysTmp = TRY_WRAP(file::TempDir::create(sysBase, "snapshot-extract-*"),
                                    "failed to create sys extract directory: %w");
    file::TempDir dataTmp = TRY_WRAP(file::TempDir::create(dataBase, "snapshot-extract-*"),
                                     "failed to create data extract directory: %w");
    // From here on both temporary directories go with every error return.
    ExtractedSnapshot result(sysTmp.release(), dataTmp.release(), {});

    UniqueFd fd = TRY_WRAP(openFd(filePath, O_RDONLY), "failed to open snapshot file %s: %w", filePath);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errorf("failed to stat snapshot file: %w", sysError("fstat", filePath, errno));
    if (!S_ISREG(st.st_mode)) return errorf("failed to stat snapshot file: %s is not a regular file", filePath);
    auto size = static_cast<uint64_t>(st.st_size);

    off_t start = 0;
    uint64_t length = size;
    MacCtx mac;
    CipherCtx cipher;
    std::array<unsigned char, kTagSize> tag{};
    if (!password.empty()) {
        if (size < kEnvelopeOverhead) return errorf("encrypted file too small (%d bytes)", size);
        std::array<unsigned char, kSaltSize + kIvSize> header{};
        TRY_WRAP(preadFull(fd.get(), header.data(), header.size(), 0, filePath), "failed to read crypto header: %w");
        std::string_view salt(reinterpret_cast<const char*>(header.data()), kSaltSize);
        DerivedKeys keys = TRY(deriveKeys(password, salt));
        TRY_WRAP(preadFull(fd.get(), tag.data(), tag.size(), static_cast<off_t>(size - kTagSize), filePath),
                 "failed to read HMAC tag: %w");
        mac = TRY(newHmac(keys.macKey));
        TRY(hmacUpdate(mac.get(), header.data(), header.size()));
        cipher = TRY_WRAP(newCtrCipher(keys.aesKey, header.data() + kSaltSize), "failed to create AES cipher: %w");
        OPENSSL_cleanse(keys.aesKey.data(), keys.aesKey.size());
        OPENSSL_cleanse(keys.macKey.data(), keys.macKey.size());
        start = static_cast<off_t>(kSaltSize + kIvSize);
        length = size - kEnvelopeOverhead;
    }

    ProgressTracker tracker(static_cast<int64_t>(length), 11, 39, "Extracting snapshot file", progress);
    HmacReader reader(fd.get(), filePath, start, length, &tracker);
    if (mac) reader.setCrypto(std::move(mac), std::move(cipher), tag);
    ZstdSource source(&reader);
    TRY_WRAP(source.init(), "failed to create zstd reader: %w");
    TarStreamIn stream(&source);

    TreeTable targets{
        {std::string(kSysTreeKey), path::join(result.sysTempDir(), std::string(kSysTreeKey))},
        {std::string(kDataTreeKey), path::join(result.dataTempDir(), std::string(kDataTreeKey))},
        {std::string(kIncrementTreeKey), path::join(result.dataTempDir(), std::string(kIncrementTreeKey))},
        {std::string(kExtraTreeKey), path::join(result.dataTempDir(), std::string(kExtraTreeKey))},
    };

    {
        ArchiveReader a(archive_read_new());
        if (!a) return errorf("failed to extract tar from zstd: out of memory");
        if (archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
            archive_read_open(a.get(), &stream, nullptr, archiveReadCallback, nullptr) != ARCHIVE_OK) {
            Error cause = !stream.pending.empty() ? stream.pending
                                                  : Error(archiveErrorText(a.get()));
            return errorf("failed to extract tar from zstd: %w", cause);
        }
        Extractor x(a.get(), targets);
        x.source = &stream;
        TRY_WRAP(x.run(), "failed to extract tar from zstd: %w");
    }
    TRY_WRAP(stream.drain(), "failed to extract tar from zstd: %w");

    tracker.reportFinal();
    if (!password.empty()) TRY_WRAP(reader.verify(), "HMAC verification failed (file may be tampered): %w");

    for (auto key : {kSysTreeKey, kDataTreeKey, kIncrementTreeKey}) {
        result.dirs[std::string(key)] = targets.at(std::string(key));
    }
    std::string extra = targets.at(std::string(kExtraTreeKey));
    if (!isMissingDir(extra)) result.dirs[std::string(kExtraTreeKey)] = extra;
    return result;
}

}  // namespace vt::snapshot
