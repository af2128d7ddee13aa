// The export file's stream stages: the chunk pipe, the envelope's writing task, Zstandard and tar streams.
#include "internal/subcmd/snapshot/exportfile/stream.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/base/guard.h"

namespace vt::snapshot::detail {

namespace {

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

}  // namespace

// --- pipe ---

ChunkPipe::ChunkPipe(size_t chunkSize, size_t depth) : pool_(depth), chunkSize_(chunkSize) {
    for (auto& c : pool_) {
        c.bytes = std::make_unique_for_overwrite<char[]>(chunkSize);
        c.cap = chunkSize;
        empty_.push_back(&c);
    }
}

Chunk* ChunkPipe::acquire() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return cancelled_ || !empty_.empty(); });
    if (cancelled_) return nullptr;
    auto* c = empty_.front();
    empty_.pop_front();
    c->len = 0;
    return c;
}

void ChunkPipe::push(Chunk* c) {
    std::lock_guard lk(mu_);
    full_.push_back(c);
    cv_.notify_all();
}

void ChunkPipe::close(Error err) {
    std::lock_guard lk(mu_);
    closed_ = true;
    closeError_ = std::move(err);
    cv_.notify_all();
}

Chunk* ChunkPipe::pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !full_.empty() || closed_ || cancelled_; });
    if (full_.empty()) return nullptr;
    auto* c = full_.front();
    full_.pop_front();
    return c;
}

void ChunkPipe::release(Chunk* c) {
    std::lock_guard lk(mu_);
    empty_.push_back(c);
    cv_.notify_all();
}

void ChunkPipe::cancel() {
    std::lock_guard lk(mu_);
    cancelled_ = true;
    cv_.notify_all();
}

Error ChunkPipe::closeError() {
    std::lock_guard lk(mu_);
    return closeError_;
}

bool ChunkPipe::wasCancelled() {
    std::lock_guard lk(mu_);
    return cancelled_;
}

// --- writer: frames ---

FrameWriter::FrameWriter(int fd, std::string shown, std::string password, std::string salt, std::string iv)
    : fd_(fd),
      shown_(std::move(shown)),
      password_(std::move(password)),
      salt_(std::move(salt)),
      iv_(std::move(iv)),
      crypto_(!password_.empty()) {}

FrameWriter::~FrameWriter() {
    stop();
    for (auto* c : cctxs_) ZSTD_freeCCtx(c);
    OPENSSL_cleanse(password_.data(), password_.size());
}

Result<void> FrameWriter::start() {
    cpu_set_t set;
    CPU_ZERO(&set);
    size_t workers = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set)) : 1;
    workers = std::clamp<size_t>(workers, 1, 64);
    for (size_t i = 0; i < workers; ++i) {
        ZSTD_CCtx* c = ZSTD_createCCtx();
        if (!c) return errorf("out of memory");
        cctxs_.push_back(c);
        for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT}, std::pair{ZSTD_c_checksumFlag, 1}}) {
            size_t rc = ZSTD_CCtx_setParameter(c, param, value);
            if (ZSTD_isError(rc)) return errorf("zstd: %s", ZSTD_getErrorName(rc));
        }
    }
    // Every task has a piece to work on and one to fill beside it; frames in their turn wait
    // for the crypto and the file.
    rawPool_.resize(workers + 4);
    framePool_.resize(workers + 8);
    for (auto& c : rawPool_) {
        c.bytes = std::make_unique_for_overwrite<char[]>(kFrameChunk);
        c.cap = kFrameChunk;
        rawFree_.push_back(&c);
    }
    const size_t bound = ZSTD_compressBound(kFrameChunk);
    for (auto& c : framePool_) {
        c.bytes = std::make_unique_for_overwrite<char[]>(bound);
        c.cap = bound;
        frameFree_.push_back(&c);
    }
    compressing_ = workers;
    try {
        for (size_t i = 0; i < workers; ++i) tasks_.emplace_back([this, i] { compressTask(i); });
        if (crypto_) {
            tasks_.emplace_back([this] { cipherTask(); });
            tasks_.emplace_back([this] { macTask(); });
        }
        tasks_.emplace_back([this] { writeTask(); });
    } catch (const std::system_error& e) {
        fail(errorf("failed to start a task: %s", std::string(e.what())).error());
        stop();
        return Unexpected(error());
    }
    return ok();
}

Chunk* FrameWriter::acquire() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return failed_ || !rawFree_.empty(); });
    if (failed_) return nullptr;
    auto* c = rawFree_.front();
    rawFree_.pop_front();
    c->len = 0;
    return c;
}

void FrameWriter::push(Chunk* c) {
    std::lock_guard lk(mu_);
    c->seq = nextIn_++;
    queue_[kCompress].push_back(c);
    cv_.notify_all();
}

void FrameWriter::giveBack(Chunk* c) {
    std::lock_guard lk(mu_);
    rawFree_.push_back(c);
    cv_.notify_all();
}

Result<void> FrameWriter::finish() {
    // An archive without a byte still makes a stream: one empty frame.
    bool none;
    {
        std::lock_guard lk(mu_);
        none = nextIn_ == 0;
    }
    if (none) {
        if (auto* c = acquire()) push(c);
    }
    closeStage(kCompress);
    stop();
    Error err = error();
    if (!err.empty()) return Unexpected(err);
    return ok();
}

Error FrameWriter::error() {
    std::lock_guard lk(mu_);
    return error_;
}

void FrameWriter::fail(Error err) {
    std::lock_guard lk(mu_);
    if (!failed_) {
        failed_ = true;
        error_ = std::move(err);
    }
    cv_.notify_all();
}

void FrameWriter::stop() {
    {
        std::lock_guard lk(mu_);
        // Ending without finish(): the tasks give up where they are.
        if (!closed_[kCompress]) failed_ = true;
        cv_.notify_all();
    }
    for (auto& t : tasks_) {
        if (t.joinable()) t.join();
    }
    tasks_.clear();
}

Chunk* FrameWriter::take(Stage stage) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return failed_ || !queue_[stage].empty() || closed_[stage]; });
    if (failed_ || queue_[stage].empty()) return nullptr;
    auto* c = queue_[stage].front();
    queue_[stage].pop_front();
    return c;
}

FrameWriter::Stage FrameWriter::after(Stage stage) const {
    if (!crypto_) return kWrite;
    return static_cast<Stage>(stage + 1);
}

void FrameWriter::handTo(Stage stage, Chunk* c) {
    std::lock_guard lk(mu_);
    queue_[stage].push_back(c);
    cv_.notify_all();
}

void FrameWriter::recycle(Chunk* c) {
    std::lock_guard lk(mu_);
    frameFree_.push_back(c);
    cv_.notify_all();
}

void FrameWriter::closeStage(Stage stage) {
    std::lock_guard lk(mu_);
    closed_[stage] = true;
    cv_.notify_all();
}

void FrameWriter::compressTask(size_t index) {
    ZSTD_CCtx* cctx = cctxs_[index];
    const Stage next = after(kCompress);
    for (;;) {
        // The frame's room first: the piece this task takes then always goes on.
        Chunk* out;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return failed_ || !frameFree_.empty(); });
            if (failed_) break;
            out = frameFree_.front();
            frameFree_.pop_front();
        }
        Chunk* in = take(kCompress);
        if (!in) {
            recycle(out);
            break;
        }
        size_t n = ZSTD_compress2(cctx, out->data(), out->cap, in->data(), in->len);
        out->seq = in->seq;
        giveBack(in);
        if (ZSTD_isError(n)) {
            recycle(out);
            fail(errorf("zstd: %s", ZSTD_getErrorName(n)).error());
            break;
        }
        out->len = n;
        std::lock_guard lk(mu_);
        // In the archive's order: a frame ahead of its turn waits for those before it.
        early_.push_back(out);
        for (bool moved = true; moved;) {
            moved = false;
            for (auto it = early_.begin(); it != early_.end(); ++it) {
                if ((*it)->seq == nextOut_) {
                    queue_[next].push_back(*it);
                    early_.erase(it);
                    ++nextOut_;
                    moved = true;
                    break;
                }
            }
        }
        cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    if (--compressing_ == 0 && !failed_) closed_[next] = true;
    cv_.notify_all();
}

void FrameWriter::cipherTask() {
    if (auto r = cipherBody(); !r) fail(r.error());
}

Result<void> FrameWriter::cipherBody() {
    CipherCtx cipher;
    {
        DerivedKeys keys = TRY(deriveKeys(password_, salt_));
        OPENSSL_cleanse(password_.data(), password_.size());
        auto c = newCtrCipher(keys.aesKey, reinterpret_cast<const unsigned char*>(iv_.data()));
        auto m = newHmac(keys.macKey);
        OPENSSL_cleanse(keys.aesKey.data(), keys.aesKey.size());
        OPENSSL_cleanse(keys.macKey.data(), keys.macKey.size());
        cipher = TRY_WRAP(std::move(c), "failed to create AES cipher: %w");
        MacCtx mac = TRY(std::move(m));
        TRY_WRAP(hmacUpdate(mac.get(), salt_.data(), salt_.size()), "failed to feed salt to HMAC: %w");
        TRY_WRAP(hmacUpdate(mac.get(), iv_.data(), iv_.size()), "failed to feed IV to HMAC: %w");
        std::lock_guard lk(mu_);
        mac_ = std::move(mac);
    }
    while (auto* c = take(kCipher)) {
        if (auto r = ctrApply(cipher.get(), reinterpret_cast<unsigned char*>(c->data()), c->len); !r) {
            recycle(c);
            return r;
        }
        handTo(kMac, c);
    }
    std::lock_guard lk(mu_);
    if (!failed_) closed_[kMac] = true;
    cv_.notify_all();
    return ok();
}

void FrameWriter::macTask() {
    if (auto r = macBody(); !r) fail(r.error());
}

Result<void> FrameWriter::macBody() {
    while (auto* c = take(kMac)) {
        // The context was made before the first frame came: the lock of take() orders both.
        if (auto r = hmacUpdate(mac_.get(), c->data(), c->len); !r) {
            recycle(c);
            return r;
        }
        handTo(kWrite, c);
    }
    {
        std::lock_guard lk(mu_);
        if (failed_) return ok();
    }
    auto tag = TRY_WRAP(hmacFinal(mac_.get()), "failed to write HMAC tag: %w");
    std::lock_guard lk(mu_);
    tag_ = tag;
    closed_[kWrite] = true;
    cv_.notify_all();
    return ok();
}

void FrameWriter::writeTask() {
    // A stream whose reader went away fails with EPIPE instead of ending the process: the
    // signal that the write raises stays pending on this task and goes with it.
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
    if (auto r = writeBody(); !r) fail(r.error());
}

Result<void> FrameWriter::writeBody() {
    if (crypto_) {
        TRY_WRAP(writeFull(fd_, salt_.data(), salt_.size(), shown_), "failed to write salt: %w");
        TRY_WRAP(writeFull(fd_, iv_.data(), iv_.size(), shown_), "failed to write IV: %w");
    }
    while (auto* c = take(kWrite)) {
        auto r = writeFull(fd_, c->data(), c->len, shown_);
        recycle(c);
        TRY(r);
    }
    std::array<unsigned char, kTagSize> tag;
    {
        std::lock_guard lk(mu_);
        if (failed_) return ok();
        tag = tag_;
    }
    if (crypto_) TRY_WRAP(writeFull(fd_, tag.data(), tag.size(), shown_), "failed to write HMAC tag: %w");
    return ok();
}

// --- writer: tar stream ---

TarStreamOut::~TarStreamOut() {
    if (cur_) out_->giveBack(cur_);
}

Result<void> TarStreamOut::write(const void* data, size_t n) {
    auto* p = static_cast<const char*>(data);
    if (lent_) {
        // File content read into the free end comes in place, in one write or in several.
        if (p != lent_ || n > lentLen_) return errorf("archive writer wrote out of order");
        cur_->len += n;
        lent_ += n;
        lentLen_ -= n;
        if (lentLen_ == 0) lent_ = nullptr;
        if (cur_->len == cur_->cap) out_->push(std::exchange(cur_, nullptr));
        return ok();
    }
    while (n > 0) {
        if (!cur_) {
            cur_ = out_->acquire();
            if (!cur_) return Unexpected(workerError());
        }
        size_t take = std::min(cur_->cap - cur_->len, n);
        std::memcpy(cur_->data() + cur_->len, p, take);
        cur_->len += take;
        p += take;
        n -= take;
        if (cur_->len == cur_->cap) out_->push(std::exchange(cur_, nullptr));
    }
    return ok();
}

std::pair<char*, size_t> TarStreamOut::space(size_t want) {
    lent_ = nullptr;
    // A file's piece is read whole where it fits; a small rest of room goes unused.
    if (cur_ && cur_->cap - cur_->len < std::min(want, kReadMin)) out_->push(std::exchange(cur_, nullptr));
    if (!cur_) {
        cur_ = out_->acquire();
        if (!cur_) return {nullptr, 0};
    }
    return {cur_->data() + cur_->len, std::min(want, cur_->cap - cur_->len)};
}

void TarStreamOut::filled(size_t n) {
    lent_ = n > 0 ? cur_->data() + cur_->len : nullptr;
    lentLen_ = n;
}

Result<void> TarStreamOut::finish() {
    lent_ = nullptr;
    if (cur_) {
        if (cur_->len > 0) {
            out_->push(std::exchange(cur_, nullptr));
        } else {
            out_->giveBack(std::exchange(cur_, nullptr));
        }
    }
    return out_->finish();
}

la_ssize_t archiveWriteCallback(struct archive*, void* client, const void* buf, size_t n) {
    auto* out = static_cast<TarStreamOut*>(client);
    if (auto r = out->write(buf, n); !r) {
        if (out->pending.empty()) out->pending = r.error();
        return -1;
    }
    return static_cast<la_ssize_t>(n);
}

// --- reader: the file's bytes ---

CipherStreamIn::CipherStreamIn(HmacReader* in) : in_(in), pipe_(kPipeChunk, kPipeDepth) {
    worker_ = std::thread([this] { produce(); });
}

Result<std::pair<const char*, size_t>> CipherStreamIn::next() {
    if (held_) pipe_.release(std::exchange(held_, nullptr));
    auto* c = pipe_.pop();
    if (!c) {
        Error err = pipe_.closeError();
        if (!err.empty()) return Unexpected(err);
        return std::pair<const char*, size_t>{nullptr, 0};
    }
    held_ = c;
    return std::pair<const char*, size_t>{c->data(), c->len};
}

void CipherStreamIn::produce() {
    for (;;) {
        auto* c = pipe_.acquire();
        if (!c) return;
        auto r = in_->read(reinterpret_cast<unsigned char*>(c->data()), c->cap);
        if (!r || *r == 0) {
            pipe_.release(c);
            pipe_.close(r ? Error() : r.error());
            return;
        }
        c->len = *r;
        pipe_.push(c);
    }
}

void CipherStreamIn::stop() {
    pipe_.cancel();
    if (worker_.joinable()) worker_.join();
}

// --- reader: zstd ---

ZstdSource::~ZstdSource() {
    if (dctx_) ZSTD_freeDCtx(dctx_);
}

Result<void> ZstdSource::init() {
    dctx_ = ZSTD_createDCtx();
    if (!dctx_) return errorf("out of memory");
    return ok();
}

Result<size_t> ZstdSource::next(char* dst, size_t cap) {
    for (;;) {
        if (in_pos_ == in_size_ && !inputDone_) {
            auto [p, n] = TRY(in_->next());
            inBuf_ = p;
            in_size_ = n;
            in_pos_ = 0;
            if (in_size_ == 0) inputDone_ = true;
        }
        if (inputDone_ && in_pos_ == in_size_ && !pendingOutput_) {
            if (!sawInput_) return errorf("zstd: empty stream");
            if (lastHint_ != 0) return errorf("zstd: truncated stream");
            return size_t{0};
        }
        ZSTD_inBuffer in{inBuf_, in_size_, in_pos_};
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

// --- reader: tar stream ---

TarStreamIn::TarStreamIn(ZstdSource* source) : source_(source), pipe_(kPipeChunk, kPipeDepth) {
    worker_ = std::thread([this] { produce(); });
}

Result<std::pair<const void*, size_t>> TarStreamIn::next() {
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

Result<void> TarStreamIn::drain() {
    for (;;) {
        auto [p, n] = TRY(next());
        if (n == 0) break;
    }
    if (worker_.joinable()) worker_.join();
    return ok();
}

void TarStreamIn::produce() {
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

void TarStreamIn::stop() {
    pipe_.cancel();
    if (worker_.joinable()) worker_.join();
}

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

}  // namespace vt::snapshot::detail
