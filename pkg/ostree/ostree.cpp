/*
 * Drives ostree repositories for the rest of the program, largely by running the ostree command
 * and turning its exit status and text into results. An operation builds an argument vector, hands
 * it to one of a few runners that differ in where the child's streams go, and wraps a failure with
 * the name of the command. Output that matters passes through small parsers, which are also
 * exported so that they can be used on plain text. The listing of refs with checksums goes through
 * the library instead, and the last few functions read the repository's files directly without
 * starting a process. No state is kept between calls apart from the logger; the repository path
 * comes in each time.
 */
#include "pkg/ostree/ostree.h"

#include <fcntl.h>
#include <ostree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>

#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/path.h"
#include "pkg/base/strconv.h"
#include "pkg/base/strings.h"
#include "pkg/executil/executil.h"
#include "pkg/log/log.h"
#include "pkg/ostree/glib.h"
#include "pkg/ostree/lib.h"

namespace vt::ostree {

namespace {

// Made at process start, shared with every other user of the name.
log::Logger& componentLogger = log::sharedLogger("vantrel/ostree");

log::Logger& logger() { return componentLogger; }

using strings::fields;
using strings::trimSpace;

std::vector<std::string_view> splitLines(std::string_view s) { return strings::split(s, '\n'); }

// Accepts exactly 64 hex digits, the text form of a SHA-256, in either case. CommitExisted relies
// on the length check before it cuts the string at offset 2.
bool isHexChecksum(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// Follows symbolic links, so a dangling link counts as absent. Any stat failure, a permission
// error included, also gives false.
bool pathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

executil::Cmd ostreeCmd(std::vector<std::string> args) {
    return executil::Cmd{.path = std::string(kOstreeBin), .args = std::move(args)};
}

std::string repoArg(const std::string& repo) { return "--repo=" + repo; }

// Standard error captured for the error text; standard output stays /dev/null.
Result<void> runCaptured(std::vector<std::string> args) { return executil::run(ostreeCmd(std::move(args))); }

Result<std::string> output(std::vector<std::string> args) { return executil::getOutput(ostreeCmd(std::move(args))); }

// Our own standard output, so that the program's progress reaches the user.
Result<void> runShowingStdout(std::vector<std::string> args) {
    executil::Cmd cmd = ostreeCmd(std::move(args));
    cmd.stdoutFd = 1;
    return executil::run(cmd);
}

// Folds each failure into false: a non-zero exit and a program that could not be started look the
// same to the caller.
bool quiet(std::vector<std::string> args) { return executil::run(ostreeCmd(std::move(args))).has_value(); }

// The terminal is the child's own; the error is the bare process ending ("exit status 1").
Result<void> runOnTerminal(std::vector<std::string> args) {
    executil::Cmd cmd = ostreeCmd(std::move(args));
    cmd.stdinFd = 0;
    cmd.stdoutFd = 1;
    cmd.stderrFd = 2;
    // TRY passes on a failure to run the child at all. A child that ran and ended badly becomes a
    // typed error carrying its ProcessState, so a caller can get at the exit status and not just
    // the text.
    executil::ProcessState st = TRY(executil::runPassthrough(cmd));
    if (st.success()) return {};
    return typedError(st.string(), st);
}

// Arguments common to both commit functions. With an empty branch, "/r" and "/t" give: commit
// --repo=/r --tree=dir=/t --orphan. Such a commit is reachable from no ref, so its checksum is the
// only handle on it and PruneRefsOnly may remove it.
std::vector<std::string> commitArgs(const std::string& repo, const std::string& branch, const std::string& dir) {
    std::vector<std::string> args{"commit", repoArg(repo), "--tree=dir=" + dir};
    if (!branch.empty()) {
        args.push_back("--branch=" + branch);
    } else {
        args.push_back("--orphan");
    }
    return args;
}

void append(std::vector<std::string>& args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
}

// Returns the first line that is a checksum and nothing else once trimmed, so messages printed
// around it are skipped. If no line qualifies, the whole output goes into the error text.
Result<std::string> parseCommitID(std::string_view out) {
    for (std::string_view line : splitLines(trimSpace(out))) {
        line = trimSpace(line);
        if (isHexChecksum(line)) return std::string(line);
    }
    return errorf("commit error, no commit found, output: %s", out);
}

// Reads lines of the form "-00755 0 0 4 /usr/bin/tool": type and mode, UID, GID, size, path. For a
// link, "/etc/link -> conf" keeps only "/etc/link", since fields after the fifth are ignored.
Result<std::vector<LsEntry>> parseLs(std::string_view out) {
    std::vector<LsEntry> entries;
    for (std::string_view line : splitLines(out)) {
        auto f = fields(line);
        // Drops blank and short lines. A line with enough fields but a malformed number fails the
        // whole listing instead, through the TRYs below.
        if (f.size() < 5) continue;
        LsEntry e;
        e.TypeMode = std::string(f[0]);
        e.UID = TRY(parseDecimal(f[1]));
        e.GID = TRY(parseDecimal(f[2]));
        e.Size = TRY(parseUnsignedDecimal(f[3]));
        e.Path = std::string(f[4]);
        entries.push_back(std::move(e));
    }
    return entries;
}

// --- the library, for the one listing the program cannot give with checksums ---

using glib::GObjectPtr;
using glib::HashTablePtr;
using glib::takeGError;

Result<std::map<std::string, std::string>> listRefsWithChecksums(const std::string& repoPath,
                                                                 const std::string& prefix) {
    GObjectPtr<GFile> file(g_file_new_for_path(repoPath.c_str()));
    GObjectPtr<OstreeRepo> repo(ostree_repo_new(file.get()));
    // GLib requires an error pointer to be null before the call that may set it. Both library
    // calls can share this one because the function returns as soon as either fails.
    GError* err = nullptr;
    if (!ostree_repo_open(repo.get(), nullptr, &err)) return Unexpected(takeGError(err));
    GHashTable* raw = nullptr;
    // A null prefix lists all refs. Unlike the plain list call, the _ext variant leaves the prefix
    // in the returned names, so the map keys are full ref names.
    if (!ostree_repo_list_refs_ext(repo.get(), prefix.empty() ? nullptr : prefix.c_str(), &raw,
                                   OSTREE_REPO_LIST_REFS_EXT_NONE, nullptr, &err)) {
        return Unexpected(takeGError(err));
    }
    // The caller owns the returned table; the wrapper frees it on return. Keys and values belong
    // to the table, so the loop must copy them into strings first.
    HashTablePtr refs(raw);
    std::map<std::string, std::string> out;
    GHashTableIter it;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&it, refs.get());
    while (g_hash_table_iter_next(&it, &key, &value)) {
        // The null check is needed because assigning a null char pointer to a std::string is
        // undefined behaviour.
        out[static_cast<const char*>(key)] = value ? static_cast<const char*>(value) : "";
    }
    return out;
}

}  // namespace

Result<void> Init(const std::string& mode, const std::string& repo) {
    return runCaptured({"init", "--mode=" + mode, repoArg(repo)});
}

// Captures the command's standard output and takes the new checksum from it. A successful run that
// prints no checksum is still reported as an error, although the commit may be in the repository
// by then.
Result<std::string> Commit(const std::string& repo, const std::string& branch, const std::string& dir,
                           const std::vector<std::string>& options) {
    logger().debugf("commit dir: %s to repo %s branch %s options %v", dir, repo, branch, options);
    std::vector<std::string> args = commitArgs(repo, branch, dir);
    append(args, options);
    std::string out = TRY_WRAP(output(std::move(args)), "failed to execute ostree commit command: %w");
    return parseCommitID(out);
}

// Runs with the caller's terminal, so nothing is captured and no checksum is returned; with a
// branch set, GetCommitFromRef can find it afterwards. An empty keyID adds no --gpg-sign, which
// leaves the commit unsigned unless the options ask for a signature.
Result<void> CommitWithGpgSign(const std::string& repo, const std::string& branch, const std::string& dir,
                               const std::string& keyID, const std::string& gpgHomeDir,
                               const std::vector<std::string>& options) {
    logger().debugf("commit dir: %s to repo %s branch %s options %v", dir, repo, branch, options);
    std::vector<std::string> args = commitArgs(repo, branch, dir);
    if (!keyID.empty()) args.push_back("--gpg-sign=" + keyID);
    if (!gpgHomeDir.empty()) args.push_back("--gpg-homedir=" + gpgHomeDir);
    append(args, options);
    TRY_WRAP(runOnTerminal(std::move(args)), "failed to execute ostree commit command: %w");
    return {};
}

// The refs follow the source repository as operands. With none given, the command pulls all refs
// of the source.
Result<void> PullLocal(const std::string& repo, const std::string& sourceRepo, const std::string& remote,
                       const std::vector<std::string>& refs) {
    std::vector<std::string> args{"pull-local", repoArg(repo)};
    if (!remote.empty()) {
        args.push_back("--remote");
        args.push_back(remote);
    }
    args.push_back(path::operand(sourceRepo));
    append(args, refs);
    TRY_WRAP(runShowingStdout(std::move(args)), "failed to execute ostree pull-local command: %w");
    return {};
}

Result<void> CheckOutWithOptions(const std::string& repo, const std::string& rev, const std::string& subpath,
                                 const std::string& dest, const std::vector<std::string>& options) {
    std::vector<std::string> args{"checkout", repoArg(repo)};
    if (!subpath.empty()) args.push_back("--subpath=" + subpath);
    append(args, options);
    // The command takes its operands by position, revision first and destination second, so this
    // order must stay.
    args.push_back(rev);
    args.push_back(path::operand(dest));
    TRY_WRAP(runCaptured(std::move(args)), "failed to execute ostree checkout command: %w");
    return {};
}

// The contents of several paths come back joined in argument order with no separator, so a caller
// that must tell them apart should ask for one path at a time.
Result<std::string> Cat(const std::string& repo, const std::string& rev, const std::vector<std::string>& paths) {
    std::vector<std::string> args{repoArg(repo), "cat", rev};
    for (const auto& p : paths) args.push_back(path::operand(p));
    return TRY_WRAP(output(std::move(args)), "failed to execute ostree cat command: %w");
}

// Asks the program, so rev may be a ref or a checksum, and any failure reads as false.
// CommitExisted is the cheaper check when a full checksum is at hand.
bool CommitExists(const std::string& repo, const std::string& rev) {
    return runCaptured({repoArg(repo), "show", rev}).has_value();
}

bool RefExists(const std::string& repo, const std::string& ref) { return quiet({repoArg(repo), "rev-parse", ref}); }

Result<std::string> GetCommitFromRef(const std::string& repo, const std::string& ref) {
    std::string out = TRY_WRAP(output({"rev-parse", repoArg(repo), ref}),
                               "failed to execute ostree rev-parse command: %w");
    return std::string(trimSpace(out));
}

// Without --force the command refuses a name that already exists; RenameRef depends on this to
// avoid overwriting another ref.
Result<void> CreateRef(const std::string& repo, const std::string& existing, const std::string& newRef) {
    TRY_WRAP(runCaptured({repoArg(repo), "refs", "--create=" + newRef, existing}),
             "failed to execute ostree refs --create command: %w");
    return {};
}

Result<void> CreateRefForce(const std::string& repo, const std::string& existing, const std::string& newRef) {
    TRY_WRAP(runCaptured({repoArg(repo), "refs", "--force", "--create=" + newRef, existing}),
             "failed to execute ostree refs --force --create command: %w");
    return {};
}

// The command treats each operand as a prefix: "os" matches "os/a" and "os/b" as well as a ref
// called "os".
Result<void> DeleteRefs(const std::string& repo, const std::vector<std::string>& refs) {
    std::vector<std::string> args{"refs", "--repo", repo, "--delete"};
    append(args, refs);
    TRY_WRAP(runCaptured(std::move(args)), "failed to execute ostree refs --delete command: %w");
    return {};
}

Result<void> DeleteRef(const std::string& repo, const std::string& ref) { return DeleteRefs(repo, {ref}); }

// Creates the new name before deleting the old, so the commit is reachable from a ref throughout.
// If creation fails, for example because newRef exists or equals oldRef, nothing is deleted. If
// the deletion fails, both names remain.
Result<void> RenameRef(const std::string& repo, const std::string& oldRef, const std::string& newRef) {
    TRY_WRAP(CreateRef(repo, oldRef, newRef), "failed to create ref: %w");
    return DeleteRefs(repo, {oldRef});
}

// With --refs-only, only what refs reach is kept, so commits made with an empty branch are
// candidates for removal.
Result<void> PruneRefsOnly(const std::string& repo) {
    lib::ForgetLinkedCheckouts(repo);
    TRY_WRAP(runCaptured({repoArg(repo), "prune", "--refs-only"}),
             "failed to execute ostree prune --refs-only command: %w");
    return {};
}

Result<std::map<std::string, std::string>> GetRefsWithRevision(const std::string& repo, const std::string& prefix) {
    // The program of this platform cannot print refs with their checksums; the library gives
    // the same listing in one consistent read.
    return TRY_WRAP(listRefsWithChecksums(repo, prefix), "failed to run command ostree refs: %w");
}

Result<std::vector<std::string>> GetRefsWithPrefix(const std::string& repo, const std::string& prefix,
                                                   FullNames full) {
    std::vector<std::string> args{"refs", "--repo", repo};
    // --list keeps the prefix in the printed names. For prefix "os" and ref "os/x86" the output is
    // "os/x86" with it and "x86" without.
    if (full == FullNames::Yes) args.push_back("--list");
    if (!prefix.empty()) args.push_back(prefix);
    std::string out = TRY_WRAP(output(std::move(args)), "failed to execute ostree refs command: %w");
    return refLinesFromOutput(out);
}

Result<void> UpdateSummary(const std::string& repo) {
    TRY_WRAP(runCaptured({"summary", "--repo", repo, "--update"}), "failed to execute ostree summary command: %w");
    return {};
}

Result<void> SetConfig(const std::string& repo, const std::string& group, const std::string& key,
                       const std::string& value) {
    TRY_WRAP(runCaptured({repoArg(repo), "config", "set", "--group=" + group, key, value}),
             "failed to execute ostree config set command: %w");
    return {};
}

Result<std::string> GetConfig(const std::string& repo, const std::string& group, const std::string& key) {
    std::string out = TRY_WRAP(output({repoArg(repo), "config", "get", "--group=" + group, key}),
                               "failed to execute ostree config get command: %w");
    return std::string(trimSpace(out));
}

Result<std::vector<std::string>> GetRemotes(const std::string& repo) {
    std::string out =
        TRY_WRAP(output({"remote", "list", "--repo", repo}), "failed to execute ostree remote list command: %w");
    std::vector<std::string> names;
    for (std::string_view line : splitLines(out)) {
        line = trimSpace(line);
        if (!line.empty()) names.emplace_back(line);
    }
    return names;
}

Result<std::map<std::string, std::string>> GetRemotesWithURL(const std::string& repo) {
    std::string out = TRY_WRAP(output({repoArg(repo), "remote", "list", "--show-urls"}),
                               "failed to execute ostree remote list command: %w");
    return remotesFromOutput(out);
}

Result<void> DeleteRemote(const std::string& repo, const std::string& name) {
    // A blank name is refused before any process starts; otherwise the trimmed form is what
    // reaches the command.
    std::string_view trimmed = trimSpace(name);
    if (trimmed.empty()) return errorf("invalid remote name: %s", name);
    TRY_WRAP(runCaptured({repoArg(repo), "remote", "delete", std::string(trimmed)}),
             "failed to execute ostree remote delete command: %w");
    return {};
}

// The child reads the key from keyFd as its standard input, starting at the descriptor's current
// offset. A caller that has just written the key to a file must rewind it first.
Result<void> RemoteGpgImport(const std::string& repo, int keyFd, const std::string& remote) {
    executil::Cmd cmd = ostreeCmd({"remote", "gpg-import", "--repo", repo, "--stdin", remote});
    cmd.stdinFd = keyFd;
    return executil::run(cmd);
}

Result<std::string> GetMetadataKey(const std::string& repo, const std::string& rev, const std::string& key) {
    std::string out = TRY_WRAP(output({repoArg(repo), "show", "--print-metadata-key=" + key, rev}),
                               "failed to execute ostree show command: %w");
    return metadataValueFromOutput(out);
}

Result<std::string> LsRaw(const std::string& repo, const std::string& rev, const std::string& path) {
    return TRY_WRAP(output({repoArg(repo), "ls", rev, path::operand(path)}), "failed to execute ostree ls command: %w");
}

Result<std::vector<LsEntry>> Ls(const std::string& repo, const std::string& rev, const std::string& path) {
    std::string out = TRY(LsRaw(repo, rev, path));
    return parseLs(out);
}

Result<std::string> commitIDFromOutput(std::string_view out) { return parseCommitID(out); }

Result<std::vector<LsEntry>> lsEntriesFromOutput(std::string_view out) { return parseLs(out); }

// Skips blank lines but keeps the others untrimmed, unlike GetRemotes, which trims each name.
std::vector<std::string> refLinesFromOutput(std::string_view out) {
    std::vector<std::string> lines;
    for (std::string_view line : splitLines(out)) {
        if (!trimSpace(line).empty()) lines.emplace_back(line);
    }
    return lines;
}

// Maps the first field, the remote's name, to the second, its URL. Lines with a single field are
// dropped, and a repeated name keeps the last URL.
std::map<std::string, std::string> remotesFromOutput(std::string_view out) {
    std::map<std::string, std::string> urls;
    for (std::string_view line : splitLines(trimSpace(out))) {
        auto f = fields(line);
        if (f.size() >= 2) urls[std::string(f[0])] = std::string(f[1]);
    }
    return urls;
}

// The command prints a string value in GVariant text form, in single quotes: "'x86'" plus a
// newline becomes "x86", and "''" becomes empty. Quotes inside the value stay.
std::string metadataValueFromOutput(std::string_view out) {
    std::string_view v = trimSpace(out);
    while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
    while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
    return std::string(v);
}

// Any one of the four entries is enough, so a partly created repository also counts as
// initialized.
bool RepoInitialized(const std::string& repo) {
    for (const char* entry : {"config", "extensions", "objects", "refs"}) {
        if (pathExists(path::join(repo, entry))) return true;
    }
    return false;
}

// Looks for the commit object at its loose path: "ab12..." is objects/ab/12....commit. The
// checksum test comes first because substr(2) throws on a string shorter than two characters. Ref
// names give false.
bool CommitExisted(const std::string& repo, const std::string& checksum) {
    if (!isHexChecksum(checksum)) return false;
    return pathExists(path::join(repo, "objects", checksum.substr(0, 2), checksum.substr(2) + ".commit"));
}

namespace {
// The library's rule for a ref name: "/"-separated parts of letters, digits, "-", "." and "_",
// none of them "." or ".."; anything else never names a file below refs/heads.
Result<void> validateRefName(const std::string& rev) {
    GError* err = nullptr;
    if (ostree_validate_rev(rev.c_str(), &err)) return {};
    // Takes ownership so the GError is freed on return; the message is copied into reason while it
    // is still alive.
    glib::GErrorPtr owned(err);
    std::string reason = err && err->message ? err->message : "invalid ref name";
    return errorf("invalid ref name %q: %s", rev, reason);
}
}  // namespace

// Resolves rev by reading files, without running the program. A checksum whose commit object
// exists is returned as it is; anything else is taken as a ref under refs/heads, so remote refs
// are not looked up. The name must be validated before it is joined to the path, or ".." parts
// could lead outside that directory.
Result<std::string> GetCommit(const std::string& repo, const std::string& rev) {
    if (!RepoInitialized(repo)) return errorf("repo not initialized");
    if (CommitExisted(repo, rev)) return rev;
    TRY(validateRefName(rev));
    std::string refFile = path::join(repo, "refs", "heads", rev);
    struct stat st;
    if (::stat(refFile.c_str(), &st) != 0) {
        Error e = sysErr("stat", refFile).error();
        return errorf("failed to access ref: %s, %w", rev, e);
    }
    // A ref file normally holds 64 digits and a newline, 65 bytes, so the 4096 limit leaves ample
    // room.
    auto content = TRY_WRAP(readRegularFile(refFile, 4096), "failed to read ref: %s, %w", rev);
    // Views into content, which must outlive them; candidate below is the copy that is returned.
    std::string_view first;
    bool found = false;
    for (std::string_view line : splitLines(content)) {
        if (!trimSpace(line).empty()) {
            first = line;
            found = true;
            break;
        }
    }
    if (!found) return errorf("commit error, no commit found");
    std::string candidate(trimSpace(first));
    // The ref's text is not enough: the commit object must exist too, so a ref to a removed commit
    // gives an error rather than an unusable checksum.
    if (!CommitExisted(repo, candidate)) return errorf("commit error, no commit found, output: %s", candidate);
    return candidate;
}

// A pull leaves this marker under state while a commit's metadata is present but its content may
// be incomplete. Resolving rev first means an unknown commit is an error, not "false".
Result<bool> IsPartialCommit(const std::string& repo, const std::string& rev) {
    std::string checksum = TRY_WRAP(GetCommit(repo, rev), "failed to resolve ref or commit: %w");
    std::string marker = path::join(repo, "state", checksum + ".commitpartial");
    struct stat st;
    if (::stat(marker.c_str(), &st) == 0) return true;
    // Only a missing marker means the commit is not partial. Other stat failures, such as EACCES,
    // leave the answer unknown and are returned as errors. errno must be read before another call
    // can change it.
    if (errno == ENOENT) return false;
    Error e = sysErr("stat", marker).error();
    return errorf("failed to check partial file %s: %w", marker, e);
}

}  // namespace vt::ostree
