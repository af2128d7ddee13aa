// The export file's two entry points, its output choice, the extracted trees' owner and progress.
#include "internal/subcmd/snapshot/exportfile/exportfile.h"

#include <archive.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/subcmd/admin/engine/progress.h"
#include "internal/subcmd/snapshot/exportfile/envelope.h"
#include "internal/subcmd/snapshot/exportfile/extractor.h"
#include "internal/subcmd/snapshot/exportfile/stream.h"
#include "internal/subcmd/snapshot/exportfile/tar_writer.h"
#include "pkg/base/fd.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/file/file.h"
#include "pkg/log/log.h"
#include "pkg/paths/paths.h"

namespace vt::snapshot {

using detail::addDirToTar;
using detail::addEmptyExtraVar;
using detail::addFileToTar;
using detail::archiveReadCallback;
using detail::archiveWriteCallback;
using detail::ArchiveReader;
using detail::ArchiveWriter;
using detail::CipherStreamIn;
using detail::extractArchive;
using detail::StreamWriter;
using detail::isMissingDir;
using detail::TarStreamIn;
using detail::TarStreamOut;
using detail::TarWriter;
using detail::ZstdSource;

namespace {

// Packs directory trees and single files into a compressed, optionally encrypted archive, and
// unpacks such an archive into temporary directories. On export, libarchive writes through
// TarStreamOut into StreamWriter, which ends at a temporary file or an already open stream. On
// import, HmacReader, CipherStreamIn, ZstdSource and TarStreamIn form the opposite chain, each
// pulling from the one before. Both directions report through a ProgressTracker and rely on scope
// order for cleanup: a temporary file is renamed only after a flush and close, and extracted trees
// are handed out only after the tag check.
log::Logger& exportLogger = log::sharedLogger("vantrel/snapshot");

void emitTo(const ProgressFn& fn, int64_t value, std::string_view description) {
    if (fn) {
        fn(value, description);
    } else {
        admin::EmitProgress(value, description);
    }
}

// libarchive returns null when no error text was recorded, which std::string must not be built
// from.
std::string archiveErrorText(struct archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown archive error";
}

// Loops over short reads until all n bytes are there. Reading at explicit offsets leaves the
// descriptor's own position alone, so header and tag can be fetched in any order.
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

// The one test for what may be written in place; ExportOutput::open applies it before and after
// opening, and namesStreamOf uses it too.
bool isStreamType(mode_t mode) { return S_ISCHR(mode) || S_ISFIFO(mode); }

// The output file under a temporary name beside its final one.
struct PendingOutput {
    UniqueFd fd;
    std::string tmpPath;
};

// Six random bytes give twelve hex digits, so an output named "a.bin" gets a neighbour like
// ".a.bin.tmp-0a1b2c3d4e5f". Staying in the same directory keeps the later rename within one file
// system.
Result<PendingOutput> createPendingOutput(const std::string& outputPath) {
    std::string dir = path::dir(outputPath);
    std::string base = path::base(outputPath);
    for (int tries = 0; tries < 100; ++tries) {
        auto suffix = TRY(randomBytes(6));
        std::string hex;
        // The loop variable is unsigned so that a byte such as 0xff prints as "ff"; a signed char
        // would widen to a negative int and print eight digits.
        for (unsigned char c : suffix) hex += vt::sprintf("%02x", static_cast<int>(c));
        std::string tmp = path::join(dir, "." + base + ".tmp-" + hex);
        // O_EXCL guarantees that the file was created here, which is what entitles the caller to
        // unlink it on failure.
        int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return PendingOutput{UniqueFd(fd), tmp};
        // Only a name collision is worth another random suffix; other errors would just repeat.
        if (errno != EEXIST) return sysErr("open", tmp);
    }
    return sysErr("open", outputPath, EEXIST);
}

}  // namespace

Result<ExportOutput> ExportOutput::open(const std::string& path) {
    struct stat st {};
    // lstat shows the link itself, so that a link to a regular file can be refused instead of
    // being silently followed or replaced.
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
        // From here st describes the link's target, which is what the identity check after the
        // open has to compare with.
        st = target;
    } else if (!isStreamType(st.st_mode)) {
        return errorf("%s is a %s, not a regular file, a character device or a FIFO", path, fileTypeName(st.st_mode));
    }
    // A FIFO's open waits for its reader, as any writer of a FIFO does.
    int raw;
    do {
        // O_NOCTTY keeps a terminal given as output from becoming the controlling terminal of the
        // process. The loop retries because waiting for a FIFO's reader can be interrupted by a
        // signal.
        raw = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return sysErr("open", path);
    UniqueFd fd(raw);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return sysErr("fstat", path);
    // The path could have been pointed elsewhere between the stat and the open, so device and
    // inode of the opened file must match what was examined.
    if (!isStreamType(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        return errorf("%s changed while it was opened", path);
    }
    return ExportOutput(path, Kind::Stream, std::move(fd));
}

// A path or descriptor that cannot be examined counts as no match. Device and inode identify the
// node, and st_rdev adds the device it stands for.
bool namesStreamOf(const std::string& path, int fd) {
    struct stat a {}, b {};
    if (::stat(path.c_str(), &a) != 0 || ::fstat(fd, &b) != 0 || !isStreamType(a.st_mode)) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

ProgressTracker::ProgressTracker(int64_t totalBytes, int startProgress, int endProgress, std::string description,
                                 ProgressFn emit)
    : totalBytes_(totalBytes),
      startProgress_(startProgress),
      endProgress_(endProgress),
      lastReported_(startProgress),
      description_(std::move(description)),
      emit_(std::move(emit)) {}

// Scales the byte count into the percentage range and rounds down: with 1000 bytes in total and a
// range of 40 to 99, 500 bytes give 40 + 29 = 69. Calls that do not raise the whole percentage
// emit nothing.
void ProgressTracker::addAndReport(uint64_t n) {
    if (totalBytes_ <= 0) return;
    writtenBytes_ += n;
    double frac = static_cast<double>(writtenBytes_) / static_cast<double>(totalBytes_);
    auto value = static_cast<int64_t>(startProgress_ + static_cast<int64_t>(frac * (endProgress_ - startProgress_)));
    // More bytes may be counted than the total promised, for instance when a file grew after it
    // was measured, so the value is capped.
    if (value > endProgress_) value = endProgress_;
    if (value > lastReported_) {
        lastReported_ = static_cast<int>(value);
        emitTo(emit_, value, description_);
    }
}

// Closes the gap left when fewer bytes were counted than expected; emits nothing if the end value
// has already been reported.
void ProgressTracker::reportFinal() {
    if (totalBytes_ <= 0) return;
    if (lastReported_ < endProgress_) {
        lastReported_ = endProgress_;
        emitTo(emit_, endProgress_, description_);
    }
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
    // An earlier export releases the descriptor out of the output object, leaving -1, so a Stream
    // output serves for one export only.
    if (toStream && output.streamFd() < 0) {
        return errorf("failed to create output file %s: the stream was already written", outputPath);
    }
    PendingOutput out;
    if (toStream) {
        out.tmpPath = outputPath;
    } else {
        out = TRY_WRAP(createPendingOutput(outputPath), "failed to create output file %s: %w", outputPath);
    }
    // Declared after the pending output and before the writer, so on an error return the writer is
    // destroyed first, then the file is unlinked, then its descriptor closed. For a stream,
    // tmpPath is the real path and must not be removed.
    ScopeGuard removeTmp("remove " + out.tmpPath, [&]() -> Result<void> {
        if (toStream) return ok();
        if (::unlink(out.tmpPath.c_str()) != 0 && errno != ENOENT) return sysErr("remove", out.tmpPath);
        return ok();
    });
    // Only a plain number is passed on; ownership stays with output or out, which is why both are
    // closed explicitly further down.
    const int outFd = toStream ? output.streamFd() : out.fd.get();

    std::string salt, iv;
    // Salt and IV are drawn anew for each encrypted export, so the same password does not lead to
    // the same key and keystream twice, which counter mode could not tolerate.
    if (!password.empty()) {
        salt = TRY_WRAP(randomBytes(kSaltSize), "failed to generate salt: %w");
        iv = TRY_WRAP(randomBytes(kIvSize), "failed to generate IV: %w");
    }
    // The keys are derived on the cipher's task while the trees are walked.
    StreamWriter compressed(outFd, out.tmpPath, password, std::move(salt), std::move(iv));
    TRY_WRAP(compressed.start(), "failed to create zstd writer: %w");

    int64_t total = 0;
    // The size serves progress alone, so failing to compute it does not stop the export: total
    // stays 0 and the tracker remains silent.
    if (auto t = calculateTotalSize(dirs, files); t) {
        total = static_cast<int64_t>(*t);
    } else {
        exportLogger.warningf("failed to calculate total size for progress: %v", t.error());
    }
    ProgressTracker tracker(total, 40, 99, "Creating zstd file", progress);
    TarStreamOut stream(&compressed);

    // Declared after the stream its callback writes to, so that the archive is freed while that
    // stream still exists.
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

    // Single files come first, then the trees; both tables are ordered maps, so the entry order
    // depends on the names and not on how the caller filled them.
    for (const auto& [name, file] : files) {
        TRY_WRAP(addFileToTar(w, name, file), "failed to add file %s to tar: %w", file);
    }
    for (const auto& [key, dir] : dirs) {
        bool extra = key == kExtraTreeKey;
        // A missing directory is tolerated for the extra tree alone, which is then represented by
        // its placeholder entry. For other keys the open below fails and ends the export.
        if (extra && isMissingDir(dir)) {
            TRY_WRAP(addEmptyExtraVar(w), "failed to add directory %s to tar: %w", dir);
            continue;
        }
        int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (raw < 0) return errorf("failed to add directory %s to tar: %w", dir, sysError("open", dir, errno));
        UniqueFd dfd(raw);
        if (extra) {
            struct stat st {};
            // The tree exists but may lack the directory that a restore expects, so the entry is
            // added ahead of the tree's own content. A symbolic link of that name counts as
            // present.
            if (::fstatat(dfd.get(), std::string(kExtraVarDir).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                TRY_WRAP(addEmptyExtraVar(w), "failed to add directory %s to tar: %w", dir);
            }
        }
        std::string k = key;
        // Entry names are built as key, slash, relative path, so a key given as "sys/" is cut to
        // "sys" to avoid a doubled slash.
        if (!k.empty() && k.back() == '/') k.pop_back();
        TRY_WRAP(addDirToTar(w, dfd.get(), path::clean(dir), k), "failed to add directory %s to tar: %w", dir);
    }

    tracker.reportFinal();
    // Closing makes libarchive write the tar end marker through the callback, so it has to come
    // before the stream below it is finished. The stream's own error is reported because it holds
    // the underlying cause.
    if (archive_write_close(a.get()) != ARCHIVE_OK) return errorf("failed to close tar writer: %w", w.streamError());
    // The last piece goes to the tasks; the first failure of any of them completes the stream
    // (the tag's own failure says so itself).
    if (auto r = stream.finish(); !r) {
        if (r.error().text().starts_with("failed to write HMAC tag: ")) return Unexpected(r.error());
        return errorf("failed to close zstd writer: %w", r.error());
    }
    if (toStream) {
        // Written in place: nothing to flush to a disk, nothing to rename.
        UniqueFd done(output.streamFdRelease());
        TRY_WRAP(done.close(outputPath), "failed to write output file %s: %w", outputPath);
        return ok();
    }
    // The data must be on disk before the rename; otherwise a crash could leave the final name
    // pointing at an incomplete file.
    if (::fsync(out.fd.get()) != 0) return errorf("failed to write output file %s: %w", outputPath, sysError("fsync", out.tmpPath, errno));
    TRY_WRAP(out.fd.close(out.tmpPath), "failed to write output file %s: %w", outputPath);
    if (::rename(out.tmpPath.c_str(), outputPath.c_str()) != 0) {
        return errorf("failed to create output file %s: %w", outputPath, sysError("rename", out.tmpPath, errno));
    }
    // The temporary name no longer exists after the rename, so there is nothing left for the guard
    // to remove.
    removeTmp.dismiss();
    return ok();
}

ExtractedSnapshot::ExtractedSnapshot(ExtractedSnapshot&& o) noexcept
    : dirs(std::move(o.dirs)), sysTemp_(std::move(o.sysTemp_)), dataTemp_(std::move(o.dataTemp_)) {}

ExtractedSnapshot& ExtractedSnapshot::operator=(ExtractedSnapshot&& o) noexcept {
    // Without this test, self-assignment would delete the very directories the object is meant to
    // keep.
    if (this != &o) {
        // The old directories must go before their handles are overwritten. An assignment cannot
        // return a Result, so a failure is only logged.
        if (auto r = cleanup(); !r) warnCleanup("remove extracted snapshot", r.error());
        dirs = std::move(o.dirs);
        sysTemp_ = std::move(o.sysTemp_);
        dataTemp_ = std::move(o.dataTemp_);
    }
    return *this;
}

ExtractedSnapshot::~ExtractedSnapshot() {
    if (auto r = cleanup(); !r) warnCleanup("remove extracted snapshot", r.error());
}

// Tries both directories even if the first removal fails, and returns the first error, so one
// stuck directory does not leave the other behind.
Result<void> ExtractedSnapshot::cleanup() {
    Error first;
    for (file::TempDir* dir : {&dataTemp_, &sysTemp_}) {
        if (auto r = dir->remove(); !r && first.empty()) first = r.error();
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
    UniqueFd sysFd = TRY_WRAP(file::ensureFixedDir(sysBase, 0755), "failed to create sys snapshot directory: %w");
    UniqueFd dataFd = TRY_WRAP(file::ensureFixedDir(dataBase, 0755), "failed to create snapshot directory: %w");
    // Made and removed through the descriptors of the snapshot directories.
    file::TempDir sysTmp = TRY_WRAP(file::TempDir::createAt(sysFd.get(), sysBase, "snapshot-extract-*"),
                                    "failed to create sys extract directory: %w");
    file::TempDir dataTmp = TRY_WRAP(file::TempDir::createAt(dataFd.get(), dataBase, "snapshot-extract-*"),
                                     "failed to create data extract directory: %w");
    // From here on both temporary directories go with every error return.
    ExtractedSnapshot result(std::move(sysTmp), std::move(dataTmp), {});

    UniqueFd fd = TRY_WRAP(openFd(filePath, O_RDONLY), "failed to open snapshot file %s: %w", filePath);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errorf("failed to stat snapshot file: %w", sysError("fstat", filePath, errno));
    // The tag position and payload length are computed from the file size, which is meaningful
    // only for a regular file.
    if (!S_ISREG(st.st_mode)) return errorf("failed to stat snapshot file: %s is not a regular file", filePath);
    auto size = static_cast<uint64_t>(st.st_size);

    off_t start = 0;
    uint64_t length = size;
    MacCtx mac;
    CipherCtx cipher;
    std::array<unsigned char, kTagSize> tag{};
    // The layout is 32 bytes of salt, 16 of IV, the ciphertext and 32 of tag. A file of 1000 bytes
    // thus has its payload at offset 48 with length 920 and its tag at 968. Exactly 80 bytes
    // passes the size check with an empty payload.
    if (!password.empty()) {
        if (size < kEnvelopeOverhead) return errorf("encrypted file too small (%d bytes)", size);
        std::array<unsigned char, kSaltSize + kIvSize> header{};
        TRY_WRAP(preadFull(fd.get(), header.data(), header.size(), 0, filePath), "failed to read crypto header: %w");
        std::string_view salt(reinterpret_cast<const char*>(header.data()), kSaltSize);
        // Any password yields some pair of keys; a wrong one is not noticed here but only when
        // decompression or the tag check fails.
        DerivedKeys keys = TRY(deriveKeys(password, salt));
        TRY_WRAP(preadFull(fd.get(), tag.data(), tag.size(), static_cast<off_t>(size - kTagSize), filePath),
                 "failed to read HMAC tag: %w");
        mac = TRY(newHmac(keys.macKey));
        // The reader starts behind the header, so salt and IV must enter the MAC here, before any
        // ciphertext, for the tag to cover them.
        TRY(hmacUpdate(mac.get(), header.data(), header.size()));
        cipher = TRY_WRAP(newCtrCipher(keys.aesKey, header.data() + kSaltSize), "failed to create AES cipher: %w");
        // Both contexts are initialized by now and no longer need these copies, so the keys are
        // wiped.
        OPENSSL_cleanse(keys.aesKey.data(), keys.aesKey.size());
        OPENSSL_cleanse(keys.macKey.data(), keys.macKey.size());
        start = static_cast<off_t>(kSaltSize + kIvSize);
        length = size - kEnvelopeOverhead;
    }

    // Progress counts payload bytes as they are read from the file, not extracted bytes: 460 of
    // 920 gives 11 + 14 = 25.
    ProgressTracker tracker(static_cast<int64_t>(length), 11, 39, "Extracting snapshot file", progress);
    HmacReader reader(fd.get(), filePath, start, length, &tracker);
    // Without a password the reader keeps no contexts and passes the bytes through as they are.
    if (mac) reader.setCrypto(std::move(mac), std::move(cipher), tag);
    // Each stage keeps a pointer to the one before it, so the declaration order matters:
    // destruction runs backwards and no stage outlives its source.
    CipherStreamIn cipherIn(&reader);
    ZstdSource source(&cipherIn);
    TRY_WRAP(source.init(), "failed to create zstd reader: %w");
    TarStreamIn stream(&source);

    // Only the system tree is placed below the system directory; the other three share the data
    // one.
    TreeTable targets{
        {std::string(kSysTreeKey), path::join(result.sysTempDir(), std::string(kSysTreeKey))},
        {std::string(kDataTreeKey), path::join(result.dataTempDir(), std::string(kDataTreeKey))},
        {std::string(kIncrementTreeKey), path::join(result.dataTempDir(), std::string(kIncrementTreeKey))},
        {std::string(kExtraTreeKey), path::join(result.dataTempDir(), std::string(kExtraTreeKey))},
    };

    {
        // The inner scope frees the archive reader before drain takes the rest directly from the
        // same stream.
        ArchiveReader a(archive_read_new());
        if (!a) return errorf("failed to extract tar from zstd: out of memory");
        if (archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
            archive_read_open(a.get(), &stream, nullptr, archiveReadCallback, nullptr) != ARCHIVE_OK) {
            // An error recorded by the stream says more than libarchive's text for a failed
            // callback, so it takes precedence.
            Error cause = !stream.pending.empty() ? stream.pending
                                                  : Error(archiveErrorText(a.get()));
            return errorf("failed to extract tar from zstd: %w", cause);
        }
        TRY_WRAP(extractArchive(a.get(), targets, &stream), "failed to extract tar from zstd: %w");
    }
    // The tar reader can stop before the compressed stream ends, so the remainder is consumed here
    // and errors in it still fail the extraction.
    TRY_WRAP(stream.drain(), "failed to extract tar from zstd: %w");

    // Everything was read: the reading task has ended, the reader is this task's again.
    cipherIn.stop();
    tracker.reportFinal();
    // Runs before dirs is filled: on a mismatch the early return destroys result, which removes
    // the extracted trees, and the caller never sees their paths.
    if (!password.empty()) TRY_WRAP(reader.verify(), "HMAC verification failed (file may be tampered): %w");

    for (auto key : {kSysTreeKey, kDataTreeKey, kIncrementTreeKey}) {
        result.dirs[std::string(key)] = targets.at(std::string(key));
    }
    std::string extra = targets.at(std::string(kExtraTreeKey));
    // The extra tree is optional, so its key is listed only if extraction produced the directory;
    // callers must look it up rather than assume it.
    if (!isMissingDir(extra)) result.dirs[std::string(kExtraTreeKey)] = extra;
    return result;
}

}  // namespace vt::snapshot
