/*
 * Imports .deb files into an OSTree repository as package branches, merges branches between
 * repositories, removes them, and wraps these operations as commands. An import reads the
 * package's header, unpacks the archive into a private directory beside it, optionally lets hooks
 * change the tree, commits it and refreshes the summary. Unpack and commit share one saved
 * fakeroot state, so they have to run in that order. A merge pulls into refs of a temporary remote
 * before it gives them their final names. The command handlers turn flags and arguments into calls
 * of the manager, which has no fields and so keeps nothing between calls.
 */
#include "internal/subcmd/deb2ostree/deb2ostree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/debtree/debtree.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"
#include "pkg/ostree/ostree.h"
#include "pkg/utils/utils.h"

namespace vt::deb2ostree {

using debtree::plainLogf;

namespace {

// Runs a program on the terminal (dpkg-deb's and ostree's own output pass through, a signing
// passphrase can be asked for) and turns an unsuccessful end into an error.
Result<void> runOnTerminal(const executil::Cmd& base) {
    executil::Cmd cmd = base;
    // The caller's Cmd is const, so the three standard descriptors are set on a copy. The child
    // writes straight to the terminal, which is why the error below has no captured stderr to
    // quote.
    cmd.stdinFd = 0;
    cmd.stdoutFd = 1;
    cmd.stderrFd = 2;
    executil::ProcessState st = TRY(executil::runPassthrough(cmd));
    if (!st.success()) {
        return errorf("command { %s } failed, error: %s, no stderr", executil::commandLine(cmd), st.string());
    }
    return {};
}

// Unpacks inside a fakeroot session whose state is saved, so that the commit, run in the same
// session, sees every file's own owner, group and mode (a set-group-ID program of group
// shadow stays so) even when we are not root.
Result<void> debUnpackWithFakeRoot(const std::string& debPath, const std::string& dest, const std::string& state) {
    // "-s" saves the session's ownership table to the state file, which commitInFakeRoot loads
    // again. The "--" ends fakeroot's own options, so "-R" reaches dpkg-deb. "-R" also extracts
    // the control files into DEBIAN, so they become part of the commit.
    executil::Cmd cmd{.path = std::string(kFakerootBin),
                      .args = {"-s", state, "--", std::string(debtree::kDpkgDebBin), "-R", path::operand(debPath), path::operand(dest)}};
    TRY_WRAP(runOnTerminal(cmd), "error unpacking deb file: %v");
    return {};
}

// Commits the unpacked tree with the ownership that debUnpackWithFakeRoot recorded. "-i" loads the
// saved state, so it must be called with the same state file and after the unpack has ended;
// otherwise the files would not show the package's own owners.
Result<void> commitInFakeRoot(const std::string& repo, const std::string& branch, const std::string& dir,
                              const std::string& state, const std::string& gpgSign, const std::string& gpgHomeDir) {
    std::vector<std::string> args{"-i", state, "--", std::string(ostree::kOstreeBin), "commit", "--repo=" + repo,
                                  "--tree=dir=" + dir, "--branch=" + branch};
    // An empty key ID leaves the commit unsigned, and an empty home directory leaves gpg's default
    // in force.
    if (!gpgSign.empty()) args.push_back("--gpg-sign=" + gpgSign);
    if (!gpgHomeDir.empty()) args.push_back("--gpg-homedir=" + gpgHomeDir);
    // "--parent none" makes the commit stand alone, even if the branch had a commit before.
    // "--generate-sizes" stores the ostree.sizes metadata in it.
    for (const char* a : {"--parent", "none", "--generate-sizes"}) args.emplace_back(a);
    TRY_WRAP(runOnTerminal({.path = std::string(kFakerootBin), .args = std::move(args)}),
             "failed to execute ostree commit command: %w");
    return {};
}

// A commit of the tree of `rev` under `branch`, so that its ref binding names the new branch:
// a commit bound to another ref is refused by every pull of this one.
Result<void> recommitUnder(const std::string& repo, const std::string& rev, const std::string& branch) {
    // "--tree=ref=" takes contents, owners and modes from the existing commit, so neither a
    // checkout nor a fakeroot session is needed. The old ref stays; deleting it is up to the
    // caller.
    executil::Cmd cmd{.path = std::string(ostree::kOstreeBin),
                      .args = {"commit", "--repo=" + repo, "--tree=ref=" + rev, "--branch=" + branch, "--parent",
                               "none", "--generate-sizes"}};
    TRY_WRAP(executil::getOutput(cmd), "failed to execute ostree commit command: %w");
    return {};
}

// Lets the hooks in kHookDir work on the unpacked tree, whose path they get as their argument. A
// hook directory that can't be read is logged and counts as success, so a machine without hooks
// can still import; a hook that fails ends the import before the commit.
Result<void> runHooks(const std::string& unpackDir) {
    struct stat st {};
    std::string dir(kHookDir);
    if (::stat(dir.c_str(), &st) != 0) {
        plainLogf("Failed to stat %s: %v", dir, sysError("stat", dir, errno));
        return {};
    }
    // Something other than a directory at that path means no hooks, without a log line.
    if (!S_ISDIR(st.st_mode)) return {};
    utils::HookResult r = utils::RunHook(dir, {unpackDir});
    if (!r.success) return errorf("hook failed: %s", r.output);
    printOut("%s\n", r.output);
    return {};
}

// Turns one .deb into a commit on `branch`: make the work directory, unpack, run hooks, commit.
// The scope guards remove the directories on every return after they are set, so a failed step
// leaves no tree behind.
Result<void> convert(const std::string& debPath, const std::string& repo, const std::string& branch, Hooks hooks,
                     const std::string& gpgSign, const std::string& gpgHomeDir) {
    std::string workDir = path::join(path::dir(debPath), std::string(kUnpackDirName));
    // For pool/bar_2.0_all.deb the work directory is pool/deb-unpack and the tree goes to
    // pool/deb-unpack/bar_2.0_all. Two imports from the same directory can't overlap: the second
    // one's mkdir fails while the first one's work directory exists.
    std::string unpackDir = path::join(workDir, file::fileNameWithoutExtension(debPath));
    // Whoever can write the .deb's directory could have put a link or a tree of links in the work
    // directory's place, and the unpack would then write, and the clean-up delete, wherever they
    // point: the work directory must be made by this run, private, and only then removed.
    if (::mkdir(workDir.c_str(), 0700) != 0)
        return errorf("error creating directory: %w", sysError("mkdir", workDir, errno));
    // Set only after mkdir has succeeded, so a directory that was there before is never deleted.
    ScopeGuard removeWork([&] {
        if (auto r = file::removeAll(workDir); !r) plainLogf("Failed to remove directory: %v", r.error());
    });
    file::TempFile state = TRY_WRAP(file::createTemp(workDir, ".fakeroot-state-*"), "error creating directory: %w");
    // Just the path is needed from here on, since fakeroot opens the file itself; our descriptor
    // is closed early.
    state.fd.reset();

    TRY_WRAP(debUnpackWithFakeRoot(debPath, unpackDir, state.path), "error unpacking deb: %w");
    // Guards run in reverse order, so the unpacked tree goes before the work directory around it.
    // If the unpack itself fails, this guard is not yet set and removeWork deletes the partial
    // tree.
    ScopeGuard removeUnpack([&] {
        if (auto r = file::removeAll(unpackDir); !r) plainLogf("Failed to remove directory: %v", r.error());
    });

    // Hooks have to run between unpack and commit for their changes to end up in the branch. They
    // run outside the fakeroot session.
    if (hooks == Hooks::Yes) TRY(runHooks(unpackDir));

    plainLogf("commit %s to ostree: %s", debPath, branch);
    TRY_WRAP(commitInFakeRoot(repo, branch, unpackDir, state.path, gpgSign, gpgHomeDir),
             "error committing to ostree: %w");
    return {};
}

}  // namespace

// Brings one .deb into the repository, which is created if needed. The name, version and
// architecture come from the package's header and not from its file name.
Result<void> OstreeManager::Import(const std::string& debPath, const std::string& repo, const std::string& codename,
                                   Force force, Hooks hooks, const std::string& gpgSign,
                                   const std::string& gpgHomeDir) {
    // Reading the header first means that a file dpkg-deb can't read is refused before a
    // repository is created.
    auto info = TRY_WRAP(debtree::GetDebFileBaseInfo(debPath), "failed to get deb info: %v");
    if (!ostree::RepoInitialized(repo)) {
        if (auto r = ostree::Init("archive", repo); !r) return errorf("failed to initialize OSTree repo: %v", r.error());
    }
    auto exists = TRY_WRAP(debtree::packageExisted(codename, info.name, info.version, info.arch, repo),
                           "failed to check package existence: %v");
    // Characters a ref can't hold are escaped: codename stable with foo 1:1.0-1 for amd64 gives
    // stable/foo/1_x3a1.0-1/amd64.
    std::string branch = debtree::MakePkgBranch(codename, info.name, info.version, info.arch);
    if (exists) {
        // Without force an existing branch is a success, not an error. This return also skips the
        // prune and the summary, as the repository has not changed.
        if (force == Force::No) {
            plainLogf("Package already existed, skip");
            return {};
        }
        plainLogf("Remove package: %s", branch);
        if (auto r = ostree::DeleteRefs(repo, {branch}); !r) return errorf("failed to remove package: %v", r.error());
    }
    plainLogf("package info: %s %s %s", info.name, info.version, info.arch);
    if (auto r = convert(debPath, repo, branch, hooks, gpgSign, gpgHomeDir); !r) {
        return errorf("failed to import package: %v", r.error());
    }
    // Prune and summary come after the commit, so that the summary lists the new branch.
    if (auto r = ostree::PruneRefsOnly(repo); !r) return errorf("failed to prune refs only in repo: %s", r.error());
    if (auto r = ostree::UpdateSummary(repo); !r) return errorf("failed to update summary: %v", r.error());
    plainLogf("Import done");
    return {};
}

// Copies the branches of one codename into destRepo in two stages: all are pulled as refs of
// kTmpRemote, then each is moved to its final name, replaced or dropped. An error halfway can
// leave temporary refs, which the next merge clears before it pulls.
Result<void> OstreeManager::Merge(const std::string& srcRepo, const std::string& fromCodename,
                                  const std::string& destRepo, const std::string& toCodename, Force force) {
    std::vector<std::string> refs =
        TRY_WRAP(ostree::GetRefsWithPrefix(srcRepo, debtree::OstreeRefEscape(fromCodename), ostree::FullNames::Yes),
                 "failed to get refs: %w");
    plainLogf("Need merge %d refs from %s to %s", refs.size(), srcRepo, destRepo);
    const std::string tmpRemote(kTmpRemote);
    // Refs left from an interrupted merge would otherwise be listed with the fresh ones below and
    // be merged too.
    TRY_WRAP(debtree::DeleteRemoteRefs(destRepo, tmpRemote), "failed to delete remote refs: %w");
    TRY_WRAP(debtree::PullRefsWithGroup(destRepo, srcRepo, tmpRemote, refs, 10), "failed to pull refs: %w");
    std::vector<std::string> pulled = TRY_WRAP(
        ostree::GetRefsWithPrefix(destRepo, tmpRemote + ":", ostree::FullNames::No), "failed to get refs: %w");
    // An empty target codename means "keep the names", the same as naming the source codename
    // again.
    bool rename = !toCodename.empty() && toCodename != fromCodename;
    size_t merged = 0;
    size_t skipped = 0;
    for (const std::string& line : pulled) {
        // A line such as tmp-remote:stable/foo/1.0/amd64 has its colon at index 10, so the branch
        // starts at 11. A colon in a version is escaped in refs, so the first colon is the
        // remote's.
        size_t colon = line.find(':');
        if (colon == std::string::npos) return errorf("invalid ref: %s", line);
        std::string branch = line.substr(colon + 1);
        std::string target = branch;
        if (rename) {
            debtree::DebBaseInfo info =
                TRY_WRAP(debtree::GetDebBaseInfoFromRef(branch), "failed to get deb info from ref: %w");
            // Only the codename changes: stable/foo/1.0/amd64 merged to beige becomes
            // beige/foo/1.0/amd64.
            target = debtree::MakePkgBranch(toCodename, info.name, info.version, info.arch);
        }
        std::vector<std::string> existing =
            TRY_WRAP(ostree::GetRefsWithPrefix(destRepo, target, ostree::FullNames::Yes), "failed to get refs: %w");
        if (!existing.empty()) {
            if (force == Force::No) {
                // The skipped branch still has a temporary ref; it is deleted so that it neither
                // stays in the repository nor keeps its commit alive through the prune.
                TRY_WRAP(ostree::DeleteRefs(destRepo, {line}), "failed to delete ref: %w");
                ++skipped;
                continue;
            }
            TRY_WRAP(ostree::DeleteRefs(destRepo, {target}), "failed to delete ref: %w");
        }
        if (rename) {
            // A plain rename would keep the commit bound to the old branch name, so a new commit
            // is made and the temporary ref deleted afterwards, once its tree is no longer needed.
            TRY_WRAP(recommitUnder(destRepo, line, target), "failed to rename ref: %w");
            TRY_WRAP(ostree::DeleteRefs(destRepo, {line}), "failed to rename ref: %w");
        } else {
            // Here the branch name is unchanged, so the binding still fits and the commit keeps
            // its checksum.
            TRY_WRAP(ostree::RenameRef(destRepo, line, target), "failed to rename ref: %w");
        }
        ++merged;
    }
    plainLogf("Merge completed:");
    plainLogf("  - Total refs: %d", pulled.size());
    plainLogf("  - Merged refs: %d", merged);
    plainLogf("  - Skipped refs: %d", skipped);
    // Runs once the temporary refs are gone, so that commits they alone held can be dropped. It
    // also runs when no refs were merged, which gives such a repository a summary too.
    if (auto r = ostree::PruneRefsOnly(destRepo); !r) return errorf("failed to prune refs only in repo: %s", r.error());
    return ostree::UpdateSummary(destRepo);
}

// Deletes at most one branch per call. An empty version or architecture does not narrow the query,
// so "foo" may match several branches, and just the first one found goes. No match is logged and
// counts as success.
Result<void> OstreeManager::RemovePackage(const std::string& codename, const std::string& name,
                                          const std::string& version, const std::string& arch,
                                          const std::string& repo) {
    auto refs = TRY_WRAP(debtree::QueryRefsByDebInfo(codename, name, version, arch, repo),
                         "QueryRefsByDebInfo failed: %v");
    if (refs.empty()) {
        plainLogf("Package %s=%s not found", name, version);
        return {};
    }
    plainLogf("Removing ref %s", refs.front());
    return ostree::DeleteRefs(repo, {refs.front()});
}

// Deletes the branches of a codename whose source package is srcName. Refs can't be queried by
// source, so all of the codename's refs, narrowed by version if one is given, are fetched and the
// source of each is looked up.
Result<void> OstreeManager::RemoveSource(const std::string& codename, const std::string& srcName,
                                         const std::string& version, const std::string& repo) {
    auto refs = TRY_WRAP(debtree::QueryRefsByDebInfo(codename, "", version, "", repo), "query refs error: %v");
    std::vector<std::string> kept;
    for (const auto& ref : refs) {
        auto source = debtree::GetOstreeRefDebSource(repo, ref);
        // A branch whose source can't be read is logged and left in place; it does not stop the
        // removal of the others.
        if (!source) {
            plainLogf("Error getting source name for %s: %s", ref, source.error());
            continue;
        }
        // The whole text has to match: a source field of "foo (1.0)" is not "foo", so that branch
        // stays.
        if (*source == srcName) kept.push_back(ref);
    }
    if (kept.empty()) {
        plainLogf("Source %s not found", srcName);
        return {};
    }
    for (const auto& ref : kept) {
        plainLogf("Removing ref %s", ref);
        if (auto r = ostree::DeleteRefs(repo, {ref}); !r) return errorf("failed to remove ref %s: %s", ref, r.error());
    }
    if (auto r = ostree::PruneRefsOnly(repo); !r) return errorf("failed to prune refs only in repo: %s", r.error());
    return ostree::UpdateSummary(repo);
}

// Splits at the first '=' and then looks for ':' in the left part alone, so an epoch's colon stays
// in the version. "a:b:c=1:2" gives name "a", architecture "b:c" and version "1:2". Missing parts
// stay empty, which the queries take as "not narrowed".
PkgSpec parsePkgSpec(std::string_view arg) {
    PkgSpec parsed;
    std::string_view pkg = arg;
    if (size_t eq = arg.find('='); eq != std::string_view::npos) {
        pkg = arg.substr(0, eq);
        parsed.version = std::string(arg.substr(eq + 1));
    }
    if (size_t colon = pkg.find(':'); colon != std::string_view::npos) {
        parsed.name = std::string(pkg.substr(0, colon));
        parsed.arch = std::string(pkg.substr(colon + 1));
    } else {
        parsed.name = std::string(pkg);
    }
    return parsed;
}

namespace {

// These two read a flag leniently: an error becomes false or the empty text. readRepoFlags reports
// it instead.
bool boolFlag(const cli::Command& cmd, std::string_view name) { return cmd.getBool(name).value_or(false); }
std::string textFlag(const cli::Command& cmd, std::string_view name) { return cmd.getText(name).value_or(""); }

void addRepoFlags(cli::Command& cmd) {
    cmd.flags().addText("repo", 0, "", "OSTree repository path");
    cmd.flags().addText("codename", 0, "", "Codename of the package branches");
}

struct RepoFlags {
    std::string repo;
    std::string codename;
};

// Fails on the first flag that can't be read, so the remove commands don't go on with an empty
// repository path or codename because of such an error.
Result<RepoFlags> readRepoFlags(const cli::Command& cmd) {
    auto repo = TRY_WRAP(cmd.getText("repo"), "repo flag error: %v");
    auto codename = TRY_WRAP(cmd.getText("codename"), "codename flag error: %v");
    return RepoFlags{repo, codename};
}

}  // namespace

std::unique_ptr<cli::Command> NewImportCommand() {
    auto cmd = std::make_unique<cli::Command>("import [deb path] [ostree repo path]");
    cmd->shortHelp = "Import a Deb file to OSTree repo.";
    cmd->longHelp = "Import a Deb file to OSTree repo.\nYou can specify a deb path to import to OSTree repo.";
    // The handler indexes args[0] and args[1] without a check and relies on this count.
    cmd->args = cli::exactArgs(2);
    cmd->flags().addBool("force", 0, false, "Replace the package's branch when it exists");
    cmd->flags().addText("codename", 0, "", "Codename of the package branch");
    cmd->flags().addBool("enable-hook", 0, false, "Run the conversion hooks on the unpacked package");
    cmd->flags().addText("gpg-sign", 0, "", "GPG key ID to sign the commit with");
    cmd->flags().addText("gpg-homedir", 0, "", "GPG home directory to find the signing key in");
    cmd->action = [](cli::Command& c, const std::vector<std::string>& args) -> Result<void> {
        bool force = boolFlag(c, "force");
        std::string codename = textFlag(c, "codename");
        bool hooks = boolFlag(c, "enable-hook");
        plainLogf("cmd: deb2ostree import --codename %s --force %t --enable-hook %t", codename, force, hooks);
        return OstreeManager{}.Import(args[0], args[1], codename, force ? Force::Yes : Force::No,
                                      hooks ? Hooks::Yes : Hooks::No, textFlag(c, "gpg-sign"),
                                      textFlag(c, "gpg-homedir"));
    };
    return cmd;
}

// Flags left out arrive as empty texts; an empty to-codename makes Merge keep the branch names.
std::unique_ptr<cli::Command> NewMergeCommand() {
    auto cmd = std::make_unique<cli::Command>("merge [source ostree path] [destination repo path]");
    cmd->shortHelp = "Merge ostree repo.";
    cmd->longHelp =
        "Merge ostree repo to another ostree repo.\nYou can specify a source ostree repo and a destination ostree repo.";
    cmd->args = cli::exactArgs(2);
    cmd->flags().addBool("force", 0, false, "Replace existing branches in the destination");
    cmd->flags().addText("from-codename", 0, "", "Codename of the branches to copy");
    cmd->flags().addText("to-codename", 0, "", "Codename under which to store them");
    cmd->action = [](cli::Command& c, const std::vector<std::string>& args) -> Result<void> {
        bool force = boolFlag(c, "force");
        std::string from = textFlag(c, "from-codename");
        std::string to = textFlag(c, "to-codename");
        plainLogf("cmd: deb2ostree merge --from-codename %s --to-codename %s --force %t", from, to, force);
        // The order is source repository, its codename, destination, its codename; all four are
        // strings, so the compiler would not notice a swap.
        return OstreeManager{}.Merge(args[0], from, args[1], to, force ? Force::Yes : Force::No);
    };
    return cmd;
}

std::unique_ptr<cli::Command> NewRemovePkgCommand() {
    auto cmd = std::make_unique<cli::Command>("pkg <pkg-info>");
    cmd->shortHelp = "Remove a package from the system";
    cmd->args = cli::exactArgs(1);
    addRepoFlags(*cmd);
    cmd->action = [](cli::Command& c, const std::vector<std::string>& args) -> Result<void> {
        RepoFlags f = TRY(readRepoFlags(c));
        plainLogf("cmd: deb2ostree remove pkg --repo %s --codename %s %s", f.repo, f.codename, args[0]);
        PkgSpec parsed = parsePkgSpec(args[0]);
        return OstreeManager{}.RemovePackage(f.codename, parsed.name, parsed.version, parsed.arch, f.repo);
    };
    return cmd;
}

std::unique_ptr<cli::Command> NewRemoveSrcCommand() {
    auto cmd = std::make_unique<cli::Command>("src <src-name> [src-version]");
    cmd->shortHelp = "Remove a source from the system";
    // One or two arguments, so args[0] is present in the handler and args[1] must be checked for.
    cmd->args = cli::rangeArgs(1, 2);
    addRepoFlags(*cmd);
    cmd->action = [](cli::Command& c, const std::vector<std::string>& args) -> Result<void> {
        RepoFlags f = TRY(readRepoFlags(c));
        // Without a version, RemoveSource considers every version of the source.
        std::string version = args.size() > 1 ? args[1] : "";
        plainLogf("cmd: deb2ostree remove src --repo %s --codename %s %s %s", f.repo, f.codename, args[0], version);
        return OstreeManager{}.RemoveSource(f.codename, args[0], version, f.repo);
    };
    return cmd;
}

}  // namespace vt::deb2ostree
