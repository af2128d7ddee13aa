// Every change and query of an OSTree repository that goes through the `ostree` program: one
// run per operation with an exact argument vector, its exit status and output turned into a
// result. A few read-only checks look at the repository's files and run nothing. No state is
// kept; every call names its repository.
//
//   std::string id = TRY(ostree::Commit(repo, "boot/" + name, tmpDir, {"--parent=none"}));
//   TRY(ostree::CheckOutWithOptions(repo, id, "", dest, {"-H"}));
//   if (ostree::RefExists(repo, ref)) ...
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vt::ostree {

inline constexpr std::string_view kOstreeBin = "/usr/bin/ostree";

// One line of a tree listing of a commit.
struct LsEntry {
    std::string TypeMode;  // as printed; the first character is the entry's type
    int64_t UID = 0;
    int64_t GID = 0;
    uint64_t Size = 0;
    std::string Path;  // inside the commit

    bool IsDir() const { return !TypeMode.empty() && TypeMode[0] == 'd'; }
};

// Whether GetRefsWithPrefix prints full ref names or names relative to the prefix.
enum class FullNames { No, Yes };

Result<void> Init(const std::string& mode, const std::string& repo);

// Commits the tree of `dir` to `branch` (an orphan commit when the branch is empty) and gives
// the new commit's checksum.
Result<std::string> Commit(const std::string& repo, const std::string& branch, const std::string& dir,
                           const std::vector<std::string>& options = {});
// The same, with the terminal passed through so that the signing program can ask for a
// passphrase; no checksum comes back.
Result<void> CommitWithGpgSign(const std::string& repo, const std::string& branch, const std::string& dir,
                               const std::string& keyID, const std::string& gpgHomeDir,
                               const std::vector<std::string>& options = {});

// The program's progress lines go to our standard output.
Result<void> PullLocal(const std::string& repo, const std::string& sourceRepo, const std::string& remote,
                       const std::vector<std::string>& refs);

Result<void> CheckOutWithOptions(const std::string& repo, const std::string& rev, const std::string& subpath,
                                 const std::string& dest, const std::vector<std::string>& options = {});

Result<std::string> Cat(const std::string& repo, const std::string& rev, const std::vector<std::string>& paths);

// Never an error: any failure answers false.
bool CommitExists(const std::string& repo, const std::string& rev);
bool RefExists(const std::string& repo, const std::string& ref);

Result<std::string> GetCommitFromRef(const std::string& repo, const std::string& ref);

Result<void> CreateRef(const std::string& repo, const std::string& existing, const std::string& newRef);
Result<void> CreateRefForce(const std::string& repo, const std::string& existing, const std::string& newRef);
Result<void> DeleteRefs(const std::string& repo, const std::vector<std::string>& refs);
Result<void> DeleteRef(const std::string& repo, const std::string& ref);
// Creates the new ref first: a failure to delete the old one leaves both on the same commit.
Result<void> RenameRef(const std::string& repo, const std::string& oldRef, const std::string& newRef);

// Removes the objects that no ref reaches; the program's report is not shown.
Result<void> PruneRefsOnly(const std::string& repo);

// Every ref (full name) under the prefix, or every ref when it is empty, with its checksum.
Result<std::map<std::string, std::string>> GetRefsWithRevision(const std::string& repo, const std::string& prefix);
// The listing's non-blank lines, unchanged, in output order.
Result<std::vector<std::string>> GetRefsWithPrefix(const std::string& repo, const std::string& prefix,
                                                   FullNames full);

Result<void> UpdateSummary(const std::string& repo);

// The group is one argument, blanks and quotes included ("remote \"origin\"").
Result<void> SetConfig(const std::string& repo, const std::string& group, const std::string& key,
                       const std::string& value);
Result<std::string> GetConfig(const std::string& repo, const std::string& group, const std::string& key);

Result<std::vector<std::string>> GetRemotes(const std::string& repo);
Result<std::map<std::string, std::string>> GetRemotesWithURL(const std::string& repo);
// The name is trimmed; a blank name is refused before anything runs.
Result<void> DeleteRemote(const std::string& repo, const std::string& name);
// Imports the keys read from the descriptor (a key file the caller opened and checked; it is
// read from its current offset) for the remote.
Result<void> RemoteGpgImport(const std::string& repo, int keyFd, const std::string& remote);

// The value of a commit metadata key, without the single quotes the program prints around it.
Result<std::string> GetMetadataKey(const std::string& repo, const std::string& rev, const std::string& key);

Result<std::string> LsRaw(const std::string& repo, const std::string& rev, const std::string& path);
Result<std::vector<LsEntry>> Ls(const std::string& repo, const std::string& rev, const std::string& path);

// --- checks on the repository's files, running nothing ---

// Any of "config", "extensions", "objects", "refs" exists in the directory.
bool RepoInitialized(const std::string& repo);
// A 64-digit hexadecimal checksum whose commit object file exists.
bool CommitExisted(const std::string& repo, const std::string& checksum);
// The checksum that a checksum or a local branch under refs/heads names.
Result<std::string> GetCommit(const std::string& repo, const std::string& rev);
// Whether the commit has a partial-commit marker in the repository's state directory.
Result<bool> IsPartialCommit(const std::string& repo, const std::string& rev);

// --- the readers of the program's output, exposed for tests and fuzzing ---

// The first line of `commit` output that is a checksum.
Result<std::string> commitIDFromOutput(std::string_view out);
// The lines of `ls` output with at least five fields.
Result<std::vector<LsEntry>> lsEntriesFromOutput(std::string_view out);
// The non-blank lines of `refs` output, unchanged.
std::vector<std::string> refLinesFromOutput(std::string_view out);
// `remote list --show-urls` output, name to URL.
std::map<std::string, std::string> remotesFromOutput(std::string_view out);
// `show --print-metadata-key` output without the quotes around it.
std::string metadataValueFromOutput(std::string_view out);

}  // namespace vt::ostree
