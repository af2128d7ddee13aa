// The export file's stream stages: the chunk pipe between tasks, Zstandard and the tar byte streams.
//
// Writing: the caller's task walks the trees into the archive writer, whose bytes TarStreamOut
// gathers into pieces for StreamWriter's tasks (compression, cipher, MAC, file). Reading runs on
// three: CipherStreamIn's task reads the file through the HmacReader, TarStreamIn's task
// decompresses (ZstdSource), the caller's extracts.
#pragma once

#include <archive.h>
#include <zstd.h>

#include <condition_variable>
#include <cstddef>
#include <array>
#include <cstdint>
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

// The archive's bytes go to the compressor in pieces of this size.
inline constexpr size_t kPieceSize = size_t{2} << 20;
// File content is read straight into the free end of the current piece unless less than this
// (or the rest of the file) is free there.
inline constexpr size_t kReadMin = size_t{64} << 10;
// The compressed stream moves on to the crypto and the file in pieces of this size.
inline constexpr size_t kOutPiece = size_t{1} << 20;
// The compressor's workers take the stream in jobs of this size. The library's own choice at the
// default level is twice as large, and the memory the stream holds grows with the job times the
// workers: this size keeps the speed at half of that.
inline constexpr size_t kJobSize = size_t{4} << 20;

// The writer's stream below the archive writer, on tasks of their own: one task feeds the
// archive's pieces to one Zstandard stream, which the library's workers (one per processor the
// process may use) compress; the compressed stream is encrypted in counter mode on the next
// task, fed to the HMAC over the ciphertext on the next and written to the file on the last
// (without a password it goes straight to the last). With a password the cipher's task first
// derives the keys, while the trees are already being walked and compressed; the writing task
// starts with salt and IV and ends with the tag. Every piece moves between tasks as it is; a
// failing task ends the waits of all others, and the first failure is the stream's.
class StreamWriter {
public:
    StreamWriter(int fd, std::string shown, std::string password, std::string salt, std::string iv);
    ~StreamWriter();

    // Makes the compressor with its workers and starts the tasks ("failed to create zstd
    // writer: %w" is the caller's).
    Result<void> start();

    // Producer: an empty piece, or nullptr once a task has failed (see error()).
    Chunk* acquire();
    // A filled piece, in the archive's order.
    void push(Chunk* c);
    // A piece that goes back unfilled.
    void giveBack(Chunk* c);

    // No more pieces: ends the stream, waits for every task (the tag written) and returns the
    // first failure.
    Result<void> finish();

    Error error();

private:
    enum Stage { kCompress, kCipher, kMac, kWrite, kStages };

    void compressTask();
    void cipherTask();
    void macTask();
    void writeTask();
    Result<void> compressBody();
    // Feeds `src` to the compressor (ending the stream with ZSTD_e_end), its output into
    // `out` and the pieces after it, each full one handed on to `next`.
    Result<void> compress(ZSTD_inBuffer& src, ZSTD_EndDirective mode, Chunk*& out, Stage next);
    Result<void> cipherBody();
    Result<void> macBody();
    Result<void> writeBody();

    // Fails the stream with `err` (the first failure wins) and ends every wait.
    void fail(Error err);
    bool failed();
    // The next piece for `stage`, or nullptr at its end or after a failure.
    Chunk* take(Stage stage);
    // Hands a piece on to `stage`.
    void handTo(Stage stage, Chunk* c);
    // No more pieces for `stage` (unless the stream failed).
    void closeStage(Stage stage);
    // Room for the compressed stream, or nullptr after a failure.
    Chunk* acquireOut();
    // A piece of the compressed stream goes back to its pool.
    void recycle(Chunk* c);
    Stage after(Stage stage) const;
    void stop();

    int fd_;
    std::string shown_;
    std::string password_;
    std::string salt_;
    std::string iv_;
    bool crypto_;

    std::vector<Chunk> rawPool_, outPool_;
    ZSTD_CCtx* cctx_ = nullptr;
    std::vector<std::thread> tasks_;
    MacCtx mac_;  // made by the cipher's task before its first piece goes on

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Chunk*> rawFree_, outFree_;
    std::deque<Chunk*> queue_[kStages];
    bool closed_[kStages] = {};
    bool failed_ = false;
    Error error_;
    std::array<unsigned char, kTagSize> tag_{};
};

// The archive's bytes gathered into the pieces of the StreamWriter; file content is read
// straight into them (see space()).
class TarStreamOut {
public:
    explicit TarStreamOut(StreamWriter* out) : out_(out) {}
    ~TarStreamOut();

    Result<void> write(const void* data, size_t n);

    // Room for up to `want` bytes of file content at the end of the current piece; nullptr
    // once a task has failed. After reading n bytes there, filled(n) lends them to the next
    // writes, which take them in place without a copy; any other write before they are all
    // written fails (it would land on them).
    std::pair<char*, size_t> space(size_t want);
    void filled(size_t n);
    // Whether every lent byte has been written.
    bool settled() const { return lent_ == nullptr; }

    // Hands over the last piece, waits for the tasks and returns the first failure.
    Result<void> finish();

    Error workerError() { return out_->error(); }

    Error pending;

private:
    StreamWriter* out_;
    Chunk* cur_ = nullptr;
    // The bytes read into the free end, until they are written.
    char* lent_ = nullptr;
    size_t lentLen_ = 0;
};

// The archive writer's output callback; `client` is the TarStreamOut.
la_ssize_t archiveWriteCallback(struct archive*, void* client, const void* buf, size_t n);

// The file's bytes on a task of their own: read, fed to the MAC and decrypted by the
// HmacReader into the chunks of a pipe, while the next task decompresses.
class CipherStreamIn {
public:
    explicit CipherStreamIn(HmacReader* in);
    ~CipherStreamIn() { stop(); }

    // The next chunk, valid until the next call; empty at the end. A failure of the task
    // shows here.
    Result<std::pair<const char*, size_t>> next();

    // Ends the task (at once when it has not reached the end); the HmacReader is the
    // caller's again afterwards.
    void stop();

private:
    void produce();

    HmacReader* in_;
    ChunkPipe pipe_;
    Chunk* held_ = nullptr;
    std::thread worker_;
};

// The decompressed archive: pulls from the CipherStreamIn, requires complete frames.
class ZstdSource {
public:
    explicit ZstdSource(CipherStreamIn* in) : in_(in) {}
    ~ZstdSource();
    Result<void> init();

    // Decodes the next piece of the archive into dst; 0 at the end of the stream.
    Result<size_t> next(char* dst, size_t cap);

private:
    CipherStreamIn* in_;
    ZSTD_DCtx* dctx_ = nullptr;
    const char* inBuf_ = nullptr;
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
