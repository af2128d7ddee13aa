// The export file's stream stages: the chunk pipe, the compressed stream's writing tasks, Zstandard and tar streams.
#include "internal/subcmd/snapshot/exportfile/stream.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "pkg/base/guard.h"

namespace vt::snapshot::detail {

namespace {

// Loops because write() may take only part of the data: of 1000 bytes it may take 600, and the
// next round sends the other 400. An interrupted call has moved nothing, so it is repeated from
// the same place.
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
    // The queues hold plain pointers into pool_, which therefore must keep its size from here on.
    for (auto& c : pool_) {
        c.bytes = std::make_unique_for_overwrite<char[]>(chunkSize);
        c.cap = chunkSize;
        empty_.push_back(&c);
    }
}

// Waiting here is what bounds the producer: with all chunks full or in use it sleeps until
// release(). A cancel wins even when a chunk is free.
Chunk* ChunkPipe::acquire() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return cancelled_ || !empty_.empty(); });
    if (cancelled_) return nullptr;
    auto* c = empty_.front();
    empty_.pop_front();
    c->len = 0;
    return c;
}

// Never waits for room, since the chunk came from the fixed pool. Both sides sleep on the one
// condition variable, so notify_all is needed: a single wake-up could reach the wrong side.
void ChunkPipe::push(Chunk* c) {
    std::lock_guard lk(mu_);
    full_.push_back(c);
    cv_.notify_all();
}

// The flag and its error are set under one lock, so a consumer that gets nullptr from pop()
// already finds the reason in closeError().
void ChunkPipe::close(Error err) {
    std::lock_guard lk(mu_);
    closed_ = true;
    closeError_ = std::move(err);
    cv_.notify_all();
}

// Queued chunks go before the end: after three pushes and a close(), three calls still return data
// and the fourth returns nullptr. The same holds after cancel().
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

// --- writer: the compressed stream ---

StreamWriter::StreamWriter(int fd, std::string shown, std::string password, std::string salt, std::string iv)
    : fd_(fd),
      shown_(std::move(shown)),
      password_(std::move(password)),
      salt_(std::move(salt)),
      iv_(std::move(iv)),
      crypto_(!password_.empty()) {}

// The tasks use the compressor and the password, so they are joined before either goes away. The
// cipher's task wipes the password once it has the keys; wiping here covers a stream that never
// got that far.
StreamWriter::~StreamWriter() {
    stop();
    // Ends the library's workers too.
    ZSTD_freeCCtx(cctx_);
    OPENSSL_cleanse(password_.data(), password_.size());
}

namespace {

// One worker per processor the process may use, within the library's bounds.
int workerCount() {
    // The affinity mask counts the processors this process may run on, which can be fewer than the
    // machine has. If it can't be read, one is assumed. A library built without threads has an
    // upper bound of 0, and the clamp then yields 0: compression runs inside the calling task.
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    ZSTD_bounds b = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
    if (ZSTD_isError(b.error)) return 0;
    return std::clamp(n, b.lowerBound, b.upperBound);
}

}  // namespace

Result<void> StreamWriter::start() {
    cctx_ = ZSTD_createCCtx();
    if (!cctx_) return errorf("out of memory");
    const int workers = workerCount();
    std::vector<std::pair<ZSTD_cParameter, int>> params{
        {ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT}, {ZSTD_c_checksumFlag, 1}, {ZSTD_c_nbWorkers, workers}};
    // A library without worker support refuses a nonzero job size, so it is set only when there
    // are workers.
    if (workers > 0) params.emplace_back(ZSTD_c_jobSize, static_cast<int>(kJobSize));
    // All parameters go in before the first compression call, because the library refuses to
    // change the checksum flag or the number of workers within a frame.
    for (auto [param, value] : params) {
        size_t rc = ZSTD_CCtx_setParameter(cctx_, param, value);
        if (ZSTD_isError(rc)) return errorf("zstd: %s", ZSTD_getErrorName(rc));
    }
    // The stream begins here, so that the library starts its workers now and a failure to
    // start them is this call's.
    {
        ZSTD_outBuffer none{nullptr, 0, 0};
        ZSTD_inBuffer empty{nullptr, 0, 0};
        size_t rc = ZSTD_compressStream2(cctx_, &none, &empty, ZSTD_e_continue);
        if (ZSTD_isError(rc)) return errorf("zstd: %s", ZSTD_getErrorName(rc));
    }
    // The walk fills a piece while the one before it is fed to the compressor; the compressed
    // stream's pieces wait for the crypto and the file.
    rawPool_.resize(4);
    // Four raw pieces of 2 MiB and sixteen output pieces of 1 MiB bound the stream's own buffers
    // to 24 MiB. Both vectors get their final size before pointers into them are queued.
    outPool_.resize(16);
    for (auto [pool, free, size] : {std::tuple{&rawPool_, &rawFree_, kPieceSize}, std::tuple{&outPool_, &outFree_, kOutPiece}}) {
        for (auto& c : *pool) {
            c.bytes = std::make_unique_for_overwrite<char[]>(size);
            c.cap = size;
            free->push_back(&c);
        }
    }
    // The free lists are filled without the lock, which works only because no task exists yet.
    try {
        tasks_.emplace_back([this] { compressTask(); });
        if (crypto_) {
            tasks_.emplace_back([this] { cipherTask(); });
            tasks_.emplace_back([this] { macTask(); });
        }
        tasks_.emplace_back([this] { writeTask(); });
    } catch (const std::system_error& e) {
        // fail() comes first so that this error is the one kept and the tasks already started wake
        // up; stop() then joins them.
        fail(errorf("failed to start a task: %s", std::string(e.what())).error());
        stop();
        return Unexpected(error());
    }
    return ok();
}

// Blocks while all raw pieces are queued or being compressed, which holds the tree walk to the
// compressor's pace.
Chunk* StreamWriter::acquire() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return failed_ || !rawFree_.empty(); });
    if (failed_) return nullptr;
    auto* c = rawFree_.front();
    rawFree_.pop_front();
    c->len = 0;
    return c;
}

void StreamWriter::push(Chunk* c) { handTo(kCompress, c); }

void StreamWriter::giveBack(Chunk* c) {
    std::lock_guard lk(mu_);
    rawFree_.push_back(c);
    cv_.notify_all();
}

// Closing the first stage is enough: each task empties its queue and then closes the stage after
// it, down to the writer. It must come before stop(), which takes a stream with an open first
// stage as abandoned and fails it. The error is read after the join, when no task can set it any
// more.
Result<void> StreamWriter::finish() {
    closeStage(kCompress);
    stop();
    Error err = error();
    if (!err.empty()) return Unexpected(err);
    return ok();
}

Error StreamWriter::error() {
    std::lock_guard lk(mu_);
    return error_;
}

void StreamWriter::fail(Error err) {
    std::lock_guard lk(mu_);
    if (!failed_) {
        failed_ = true;
        error_ = std::move(err);
    }
    cv_.notify_all();
}

bool StreamWriter::failed() {
    std::lock_guard lk(mu_);
    return failed_;
}

// The lock is dropped before the joins, since the tasks need it to finish. A second call, as from
// the destructor after finish(), finds no tasks and does nothing.
void StreamWriter::stop() {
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

// Unlike ChunkPipe::pop(), a failure wins over queued pieces, which stay where they are. As
// nullptr means either the end or a failure, a caller that completes something afterwards must ask
// failed().
Chunk* StreamWriter::take(Stage stage) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return failed_ || !queue_[stage].empty() || closed_[stage]; });
    if (failed_ || queue_[stage].empty()) return nullptr;
    auto* c = queue_[stage].front();
    queue_[stage].pop_front();
    return c;
}

// Relies on the order of the Stage values: with a password kCompress is followed by kCipher;
// without one those tasks don't run and the output goes straight to kWrite.
StreamWriter::Stage StreamWriter::after(Stage stage) const {
    if (!crypto_) return kWrite;
    return static_cast<Stage>(stage + 1);
}

void StreamWriter::handTo(Stage stage, Chunk* c) {
    std::lock_guard lk(mu_);
    queue_[stage].push_back(c);
    cv_.notify_all();
}

Chunk* StreamWriter::acquireOut() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return failed_ || !outFree_.empty(); });
    if (failed_) return nullptr;
    auto* c = outFree_.front();
    outFree_.pop_front();
    c->len = 0;
    return c;
}

void StreamWriter::recycle(Chunk* c) {
    std::lock_guard lk(mu_);
    outFree_.push_back(c);
    cv_.notify_all();
}

void StreamWriter::closeStage(Stage stage) {
    std::lock_guard lk(mu_);
    if (!failed_) closed_[stage] = true;
    cv_.notify_all();
}

void StreamWriter::compressTask() {
    if (auto r = compressBody(); !r) fail(r.error());
}

// `out` lives across input pieces, so the output of several of them can share one output piece.
// The guard returns a piece still held, whichever way the function ends.
Result<void> StreamWriter::compressBody() {
    const Stage next = after(kCompress);
    Chunk* out = nullptr;
    ScopeGuard keep([&] {
        if (out) recycle(out);
    });
    while (Chunk* in = take(kCompress)) {
        ZSTD_inBuffer src{in->data(), in->len, 0};
        auto r = compress(src, ZSTD_e_continue, out, next);
        // Goes back before the result is checked, so that a failed compression doesn't keep the
        // piece out of the pool.
        giveBack(in);
        TRY(r);
    }
    // take() also returns nullptr after a failure; ending the frame then would finish a stream
    // that lacks part of its input.
    if (failed()) return ok();
    // The end: the library's workers finish their jobs and the frame's checksum follows.
    ZSTD_inBuffer none{nullptr, 0, 0};
    TRY(compress(none, ZSTD_e_end, out, next));
    // The last piece is usually partly filled and must be queued before the stage closes, or the
    // next task could see an empty closed queue and leave.
    if (out && out->len > 0) handTo(next, std::exchange(out, nullptr));
    closeStage(next);
    return ok();
}

// New output is appended at out->len. With 1,000,000 of 1,048,576 bytes used, the library gets
// 48,576 bytes of room; once those are filled the piece moves on and the loop takes another. While
// continuing, the call is done when the input is used up, even if the library still holds output;
// when ending, only a return of 0 says that everything was flushed.
Result<void> StreamWriter::compress(ZSTD_inBuffer& src, ZSTD_EndDirective mode, Chunk*& out, Stage next) {
    for (;;) {
        // No room only once the stream has failed elsewhere.
        if (!out && !(out = acquireOut())) return ok();
        ZSTD_outBuffer dst{out->data(), out->cap, out->len};
        size_t left = ZSTD_compressStream2(cctx_, &dst, &src, mode);
        if (ZSTD_isError(left)) return errorf("zstd: %s", ZSTD_getErrorName(left));
        out->len = dst.pos;
        if (out->len == out->cap) handTo(next, std::exchange(out, nullptr));
        if (mode == ZSTD_e_end ? left == 0 : src.pos == src.size) return ok();
    }
}

void StreamWriter::cipherTask() {
    if (auto r = cipherBody(); !r) fail(r.error());
}

// One cipher context serves the whole stream, so the key stream runs on from piece to piece and
// the pieces must come in order. Counter mode encrypts in place and keeps the length, so no second
// buffer is needed.
Result<void> StreamWriter::cipherBody() {
    CipherCtx cipher;
    {
        DerivedKeys keys = TRY(deriveKeys(password_, salt_));
        OPENSSL_cleanse(password_.data(), password_.size());
        // Both contexts are made before either result is looked at, so the keys are wiped even
        // when one of them fails.
        auto c = newCtrCipher(keys.aesKey, reinterpret_cast<const unsigned char*>(iv_.data()));
        auto m = newHmac(keys.macKey);
        OPENSSL_cleanse(keys.aesKey.data(), keys.aesKey.size());
        OPENSSL_cleanse(keys.macKey.data(), keys.macKey.size());
        cipher = TRY_WRAP(std::move(c), "failed to create AES cipher: %w");
        MacCtx mac = TRY(std::move(m));
        // The MAC covers salt, IV and then ciphertext, in the order in which they stand in the
        // file.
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
    closeStage(kMac);
    return ok();
}

void StreamWriter::macTask() {
    if (auto r = macBody(); !r) fail(r.error());
}

Result<void> StreamWriter::macBody() {
    while (auto* c = take(kMac)) {
        // The context was made before the first piece came: the lock of take() orders both.
        if (auto r = hmacUpdate(mac_.get(), c->data(), c->len); !r) {
            recycle(c);
            return r;
        }
        handTo(kWrite, c);
    }
    // A tag is made only over the complete ciphertext, not after a failure elsewhere.
    if (failed()) return ok();
    auto tag = TRY_WRAP(hmacFinal(mac_.get()), "failed to write HMAC tag: %w");
    {
        // The tag is stored before the write stage closes, because the closing is what sends the
        // writer to fetch it.
        std::lock_guard lk(mu_);
        tag_ = tag;
    }
    closeStage(kWrite);
    return ok();
}

void StreamWriter::writeTask() {
    // A stream whose reader went away fails with EPIPE instead of ending the process: the
    // signal that the write raises stays pending on this task and goes with it.
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
    if (auto r = writeBody(); !r) fail(r.error());
}

Result<void> StreamWriter::writeBody() {
    // Salt and IV are known from the start, so they are written without waiting for the key
    // derivation.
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
        // The write queue's end may also mean a failure; the tag is then left out.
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

// Content lent by filled() is recognized by its address and only counted, not copied. After
// filled(1000), a write of 600 bytes from that address moves lent_ on by 600, and the next must
// start there with at most 400. Other data, such as headers, is copied.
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
        // Data may straddle pieces: with 100 bytes free, a 512-byte header puts 100 here and 412
        // into the next piece.
        size_t take = std::min(cur_->cap - cur_->len, n);
        std::memcpy(cur_->data() + cur_->len, p, take);
        cur_->len += take;
        p += take;
        n -= take;
        if (cur_->len == cur_->cap) out_->push(std::exchange(cur_, nullptr));
    }
    return ok();
}

// May give less than `want`, so a caller has to loop. With 40 KiB free and 1 MiB wanted, 40 is
// below the 64 KiB minimum and the piece is sent off short; with only 10 KiB wanted, it stays in
// use.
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

// cur_->len does not move yet; write() advances it as the archive writer passes the bytes on. `n`
// must not exceed the room that space() returned.
void TarStreamOut::filled(size_t n) {
    lent_ = n > 0 ? cur_->data() + cur_->len : nullptr;
    lentLen_ = n;
}

// Lent bytes that were never written are not in cur_->len and so are dropped. A piece taken by
// space() but left empty goes back instead of being queued.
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

// The archive library only learns of a failure through -1, so the error itself is kept in
// `pending`, where the first one stays.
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

// Releasing the chunk of the previous call is what ends its validity, and it keeps the pool from
// running dry.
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

// A short read is passed on as it is, with its own length. At the end or on an error the unused
// chunk goes back and the pipe closes, with an empty error meaning a normal end.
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

// The cancel must precede the join, since the task may be asleep in acquire() with all chunks
// full.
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
        // New input is fetched only when the old is used up, because in_->next() invalidates the
        // chunk that inBuf_ points into.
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
        // Returns only with data in hand, since 0 means the end to the caller. Input that yields
        // no output yet, such as part of a block, sends the loop round again.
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

// Reading on to the end also brings out errors that lie behind the part the archive reader used.
// An empty chunk means that the task has closed the pipe and is leaving, so the join needs no
// cancel.
Result<void> TarStreamIn::drain() {
    for (;;) {
        auto [p, n] = TRY(next());
        if (n == 0) break;
    }
    if (worker_.joinable()) worker_.join();
    return ok();
}

// Each source_->next() may in turn wait for the CipherStreamIn's task, so decryption,
// decompression and extraction overlap.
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

// Cancels only this pipe. A task inside source_->next() finishes that call first, and the join
// waits for it.
void TarStreamIn::stop() {
    pipe_.cancel();
    if (worker_.joinable()) worker_.join();
}

// Returns the chunk itself without a copy; it stays valid until the library asks for more, as the
// next call releases it.
la_ssize_t archiveReadCallback(struct archive*, void* client, const void** buf) {
    auto* src = static_cast<TarStreamIn*>(client);
    auto r = src->next();
    if (!r) {
        if (src->pending.empty()) src->pending = r.error();
        return -1;
    }
    *buf = r->first;
    // Set only when the library reads up to the end of the decoded stream, not when it stops
    // earlier.
    if (r->second == 0) src->ended = true;
    return static_cast<la_ssize_t>(r->second);
}

}  // namespace vt::snapshot::detail
