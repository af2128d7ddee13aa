// The export file's stream stages: the chunk pipe between tasks, Zstandard and the tar byte streams.
//
// Writing runs on three tasks: the caller's walks the trees into the archive writer, whose bytes
// TarStreamOut hands to a task that compresses them (ZstdSink) into the chunks of EnvelopeOut,
// whose task encrypts, feeds the MAC and writes. Reading runs on two: TarStreamIn's task pulls
// through ZstdSource from the HmacReader, the caller's extracts.
#pragma once

#include <archive.h>
#include <zstd.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/subcmd/snapshot/exportfile/envelope.h"
#include "pkg/base/error.h"

namespace vt::snapshot::detail {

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
    ChunkPipe(size_t chunkSize, size_t depth);
    size_t chunkSize() const { return chunkSize_; }

    // Producer: an empty chunk, or nullptr once the consumer has given up.
    Chunk* acquire();
    void push(Chunk* c);
    // Producer: no more chunks; `err` tells the consumer why when it is not empty.
    void close(Error err = {});

    // Consumer: the next full chunk, or nullptr at the end (see closeError()).
    Chunk* pop();
    void release(Chunk* c);
    // Either side gives up: the other side's waits end.
    void cancel();
    Error closeError();
    bool wasCancelled();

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

inline constexpr size_t kPipeChunk = size_t{1} << 20;
inline constexpr size_t kPipeDepth = 8;
// File content read in pieces at least this large travels without a copy.
inline constexpr size_t kZeroCopyMin = size_t{128} << 10;
// The compressed chunks that wait for the envelope's task, also while it derives the keys.
inline constexpr size_t kEnvelopeChunk = size_t{1} << 20;
inline constexpr size_t kEnvelopeDepth = 16;

// The bottom of the writer's stream, on a task of its own: the compressed chunks, encrypted in
// counter mode and fed to the HMAC over the ciphertext when a password is given, written to the
// file. With a password the task first derives the keys, while the trees are already being
// walked and compressed (the chunks wait in the bounded pipe), then writes salt and IV, and
// the tag after the last chunk.
class EnvelopeOut {
public:
    EnvelopeOut(int fd, std::string shown, std::string password, std::string salt, std::string iv);
    ~EnvelopeOut();

    // Producer: an empty chunk, or nullptr once the task has failed (see error()).
    Chunk* acquire() { return pipe_.acquire(); }
    void push(Chunk* c) { pipe_.push(c); }
    void giveBack(Chunk* c) { pipe_.release(c); }

    // No more chunks: waits for the task (the tag written) and returns its first failure.
    Result<void> finish();

    Error error();

private:
    void run();
    Result<void> body();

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
    ~ZstdSink();

    Result<void> init();
    Result<void> write(const void* data, size_t n);
    Result<void> close();

private:
    static Result<void> check(size_t code);
    // One call of the compressor into the current chunk; a full chunk goes on.
    Result<size_t> step(ZSTD_inBuffer* in, ZSTD_EndDirective mode);

    EnvelopeOut* out_;
    ZSTD_CCtx* cctx_ = nullptr;
    Chunk* cur_ = nullptr;
};

// The archive's bytes, handed to a task of their own that compresses, encrypts, feeds the MAC
// and writes, while the caller's task walks the trees and reads the files.
class TarStreamOut {
public:
    explicit TarStreamOut(ZstdSink* sink);
    ~TarStreamOut() { stop(); }

    Result<void> write(const void* data, size_t n);

    // A chunk to read file content into; nullptr when the task has failed.
    Chunk* readChunk() { return pipe_.acquire(); }
    // The chunk, holding `len` bytes, is about to be written: taken over without a copy when
    // the archive writer passes it on unchanged.
    void offer(Chunk* c, size_t len);
    // After the write: a chunk not taken over goes back to the pool.
    void settle(Chunk* c);
    // Whether the last offered chunk was taken over.
    bool taken(const Chunk* c);

    // Hands over the last chunk, waits for the task and returns its first failure.
    Result<void> finish();

    Error workerError();

    Error pending;

private:
    void consume();
    void stop();

    ZstdSink* sink_;
    ChunkPipe pipe_;
    Chunk* cur_ = nullptr;
    Chunk* offered_ = nullptr;
    Chunk* tookOver_ = nullptr;
    std::thread worker_;
    std::mutex mu_;
    Error error_;
};

// The archive writer's output callback; `client` is the TarStreamOut.
la_ssize_t archiveWriteCallback(struct archive*, void* client, const void* buf, size_t n);

// The decompressed archive: pulls from the HmacReader, requires complete frames.
class ZstdSource {
public:
    explicit ZstdSource(HmacReader* in) : in_(in) {}
    ~ZstdSource();
    Result<void> init();

    // Decodes the next piece of the archive into dst; 0 at the end of the stream.
    Result<size_t> next(char* dst, size_t cap);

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
    explicit TarStreamIn(ZstdSource* source);
    ~TarStreamIn() { stop(); }

    // The next chunk, valid until the next call; empty at the end. A failure of the task
    // shows here.
    Result<std::pair<const void*, size_t>> next();

    // Takes what the archive reader left, to the end of the stream, and ends the task.
    Result<void> drain();

    bool ended = false;
    Error pending;

private:
    void produce();
    void stop();

    ZstdSource* source_;
    ChunkPipe pipe_;
    Chunk* held_ = nullptr;
    std::thread worker_;
};

// The archive reader's input callback; `client` is the TarStreamIn.
la_ssize_t archiveReadCallback(struct archive*, void* client, const void** buf);

}  // namespace vt::snapshot::detail
