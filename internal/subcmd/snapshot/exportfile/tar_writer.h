// The export file's tar writer: headers, extended attributes and content of the trees and files.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/subcmd/snapshot/exportfile/exportfile.h"
#include "internal/subcmd/snapshot/exportfile/stream.h"
#include "pkg/base/error.h"

namespace vt::snapshot::detail {

struct ArchiveWriteFree {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};
using ArchiveWriter = std::unique_ptr<struct archive, ArchiveWriteFree>;
using Entry = std::unique_ptr<struct archive_entry, EntryFree>;

// Owner and group names by ID, looked up once each.
class NameCache {
public:
    const std::string* user(uid_t uid);
    const std::string* group(gid_t gid);

private:
    std::unordered_map<uid_t, std::optional<std::string>> users_;
    std::unordered_map<gid_t, std::optional<std::string>> groups_;
};

// The entries of one archive, written through `a`; file content goes through `sink`'s chunks.
class TarWriter {
public:
    TarWriter(struct archive* a, ProgressTracker* tracker) : a_(a), tracker_(tracker) {}

    std::string archiveError() const;

    Result<Entry> headerFor(const struct stat& st, const std::string& name, const std::string& linkText);
    Result<void> addXattrs(struct archive_entry* e, int fd, const std::string& path, const std::string& shownName);
    Result<void> writeHeader(struct archive_entry* e, const std::string& name);

    // Copies `size` bytes of the open file, read straight into the stream's chunks; a file
    // that shrank meanwhile fails.
    Result<void> copyContent(int fd, int64_t size, const std::string& shown);

    Error streamError();
    Result<void> finishEntry();

    TarStreamOut* sink = nullptr;

private:
    struct archive* a_;
    ProgressTracker* tracker_;
    NameCache names_;
};

// One tree: pre-order, names sorted within each directory.
Result<void> addDirToTar(TarWriter& w, int dirfd, const std::string& dirPath, const std::string& entryPrefix);
// One single file under its entry name.
Result<void> addFileToTar(TarWriter& w, const std::string& name, const std::string& path);
// The synthetic "extra/var" directory of an extra tree that lacks one.
Result<void> addEmptyExtraVar(TarWriter& w);

// `dir` does not exist at all (links not followed).
bool isMissingDir(const std::string& dir);

}  // namespace vt::snapshot::detail
