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

// --- writer: envelope ---

EnvelopeOut::EnvelopeOut(int fd, std::string shown, std::string password, std::string salt, std::string iv)
    : fd_(fd),
      shown_(std::move(shown)),
      password_(std::move(password)),
      salt_(std::move(salt)),
      iv_(std::move(iv)),
      pipe_(kEnvelopeChunk, kEnvelopeDepth) {
    worker_ = std::thread([this] { run(); });
}

EnvelopeOut::~EnvelopeOut() {
    pipe_.cancel();
    if (worker_.joinable()) worker_.join();
    OPENSSL_cleanse(password_.data(), password_.size());
}

Result<void> EnvelopeOut::finish() {
    pipe_.close();
    if (worker_.joinable()) worker_.join();
    Error err = error();
    if (!err.empty()) return Unexpected(err);
    return ok();
}

Error EnvelopeOut::error() {
    std::lock_guard lk(mu_);
    return error_;
}

void EnvelopeOut::run() {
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

Result<void> EnvelopeOut::body() {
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

// --- writer: zstd ---

ZstdSink::~ZstdSink() {
    if (cur_) out_->giveBack(cur_);
    if (cctx_) ZSTD_freeCCtx(cctx_);
}

Result<void> ZstdSink::init() {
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

Result<void> ZstdSink::write(const void* data, size_t n) {
    ZSTD_inBuffer in{data, n, 0};
    while (in.pos < in.size) {
        TRY(step(&in, ZSTD_e_continue));
    }
    return ok();
}

Result<void> ZstdSink::close() {
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
        size_t left = TRY(step(&in, ZSTD_e_end));
        if (left == 0) break;
    }
    if (cur_ && cur_->len > 0) out_->push(std::exchange(cur_, nullptr));
    return ok();
}

Result<void> ZstdSink::check(size_t code) {
    if (ZSTD_isError(code)) return errorf("zstd: %s", ZSTD_getErrorName(code));
    return ok();
}

Result<size_t> ZstdSink::step(ZSTD_inBuffer* in, ZSTD_EndDirective mode) {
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

// --- writer: tar stream ---

TarStreamOut::TarStreamOut(ZstdSink* sink) : sink_(sink), pipe_(kPipeChunk, kPipeDepth) {
    worker_ = std::thread([this] { consume(); });
}

Result<void> TarStreamOut::write(const void* data, size_t n) {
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

void TarStreamOut::offer(Chunk* c, size_t len) {
    c->len = len;
    offered_ = c;
    tookOver_ = nullptr;
}

void TarStreamOut::settle(Chunk* c) {
    if (offered_ == c) offered_ = nullptr;
    if (c) pipe_.release(c);
}

bool TarStreamOut::taken(const Chunk* c) {
    bool t = c && tookOver_ == c;
    if (t) tookOver_ = nullptr;
    return t;
}

Result<void> TarStreamOut::finish() {
    if (cur_) pipe_.push(std::exchange(cur_, nullptr));
    pipe_.close();
    if (worker_.joinable()) worker_.join();
    Error err = workerError();
    if (!err.empty()) return Unexpected(err);
    return ok();
}

Error TarStreamOut::workerError() {
    std::lock_guard lk(mu_);
    return error_;
}

void TarStreamOut::consume() {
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

void TarStreamOut::stop() {
    pipe_.cancel();
    if (worker_.joinable()) worker_.join();
}

la_ssize_t archiveWriteCallback(struct archive*, void* client, const void* buf, size_t n) {
    auto* out = static_cast<TarStreamOut*>(client);
    if (auto r = out->write(buf, n); !r) {
        if (out->pending.empty()) out->pending = r.error();
        return -1;
    }
    return static_cast<la_ssize_t>(n);
}

// --- reader: zstd ---

ZstdSource::~ZstdSource() {
    if (dctx_) ZSTD_freeDCtx(dctx_);
}

Result<void> ZstdSource::init() {
    dctx_ = ZSTD_createDCtx();
    if (!dctx_) return errorf("out of memory");
    inBuf_.resize(ZSTD_DStreamInSize() * 8);
    return ok();
}

Result<size_t> ZstdSource::next(char* dst, size_t cap) {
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
