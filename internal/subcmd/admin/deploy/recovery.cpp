/*
 * Rebuilds a base commit from a deployment directory when the repository no longer holds it whole.
 * ensureCommitExists tests for this in advance, while checkoutWithFallback reacts to a checkout
 * that failed. Both take a search and a rebuild function, and the system and data variants supply
 * the matching pair with their repository. The rebuild ends in restoreCommitFromDeploy, which
 * commits the system directory as it stands but the data checkout through a prepared hard-link
 * copy. The returned checksum can differ from the requested one, so callers must go on with the
 * returned one.
 */
#include "internal/subcmd/admin/deploy/recovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "internal/subcmd/admin/deploy/sockets.h"
#include "internal/subcmd/admin/engine/helpers.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/deployid/deployid.h"
#include "pkg/file/copy.h"
#include "pkg/file/file.h"
#include "pkg/ostree/lib.h"
#include "pkg/ostree/ostree.h"

namespace vt::admin {

namespace {

// Searched as substrings of the error text, so recovery depends on this exact wording and case. A
// checkout error worded differently goes back to the caller without a rebuild.
constexpr std::string_view kRecoverableTexts[] = {"Couldn't find file object", "No such metadata object"};

// What a rebuilt data tree must not hold: sockets and pipes become the list file, block and
// character devices are left out, overlay whiteouts become OSTree whiteout files. Every change
// removes or creates a directory entry, so the hard-linked files are never written.
Result<void> prepareDataCopy(const std::string& dir) {
    std::vector<file::Attributes> lost;
    TRY_WRAP(cleanSocketFiles(dir, dir, lost, RemoveSockets::Yes, BlockDevices::Remove),
             "failed to clean socket files: %w");
    if (!lost.empty()) {
        logger().debugf("Lost sockets: %+v", lostSocketsFmt(lost));
        // The list is saved inside the copy and so becomes part of the rebuilt commit. Failing to
        // save it loses that record but does not stop the rebuild.
        if (auto r = saveLostSockets(dir, kSocketLostRel, lost); !r)
            logger().warningf("failed to save lost socket file: %v", r.error());
    }
    // Unlike the socket list, a failure here ends the rebuild before anything is committed.
    TRY_WRAP(replaceCharFiles(dir), "failed to replace char files: %w");
    return ok();
}

}  // namespace

bool isCheckoutRecoverableError(const Error& err) {
    if (err.empty()) return false;
    const std::string& text = err.text();
    return std::any_of(std::begin(kRecoverableTexts), std::end(kRecoverableTexts),
                       [&](std::string_view t) { return text.find(t) != std::string::npos; });
}

Result<std::string> ensureCommitExists(const std::string& repo, const std::string& commit, const std::string& layer,
                                       const FindDeployFn& find, const RestoreCommitFn& restore) {
    auto partial = ostree::IsPartialCommit(repo, commit);
    // A failed partial test counts like a partial commit and leads to the rebuild. Existence is
    // asked separately, because a commit that is absent altogether need not be marked partial.
    if (partial && !*partial && ostree::lib::CommitExists(repo, commit)) return commit;
    logger().warningf("%s commit %s does not exist or is partial, attempting to recreate it", layer, commit);
    std::string deployID = TRY_WRAP(find(commit), "failed to find %s deploy ID for commit %s: %w", layer, commit);
    // The search reports "no match" as an empty string, not as an error, so it needs its own test
    // before the ID is used as a path.
    if (deployID.empty()) return errorf("no %s deploy directory found for commit %s", layer, commit);
    logger().debugf("Found %s deploy ID %s for missing commit %s", layer, deployID, commit);
    std::string rebuilt = TRY_WRAP(restore(commit, deployID), "failed to restore %s commit %s: %w", layer, commit);
    logger().warningf("%s commit %s was missing and has been recreated as %s", layer, commit, rebuilt);
    return rebuilt;
}

Result<std::string> ensureSystemCommitExists(const std::string& commit) {
    return ensureCommitExists(std::string(kSystemRepo), commit, "system", findSystemDeployIDForCommit,
                              restoreSystemCommitFromDeploy);
}

Result<std::string> ensureDataCommitExists(const std::string& commit) {
    return ensureCommitExists(std::string(kDataRepo), commit, "data", findDataDeployIDForCommit,
                              restoreDataCommitFromDeploy);
}

// After a recoverable failure: find a deployment, clear dest, rebuild, then check out once more.
// dest is cleared after the search, so when no deployment is found the partial tree is left as it
// is.
Result<std::string> checkoutWithFallback(const std::string& repo, const std::string& commit, const std::string& dest,
                                         const std::vector<std::string>& options, const FindDeployFn& find,
                                         const RestoreCommitFn& restore, ostree::lib::NoteLinks note) {
    auto first = ostree::lib::CheckOutWithOptions(repo, commit, "", dest, options, note);
    if (first) return commit;
    // A reference into first, used again in the messages below, so first must stay unchanged until
    // the function returns.
    const Error& err = first.error();
    if (!isCheckoutRecoverableError(err)) return Unexpected(err);
    logger().warningf("checkout of commit %s from %s failed with a recoverable error, attempting to rebuild and retry: %v",
                      commit, repo, err);
    auto deployID = find(commit);
    // Whether the search failed or found nothing, the caller gets the original checkout error,
    // which names the actual problem.
    if (!deployID || deployID->empty()) return Unexpected(err);
    // Removed through the directory that holds it, reached without following a link.
    if (auto r = file::removeAllFixed(dest); !r) logger().warningf("failed to remove partial checkout dir %s: %v", dest, r.error());
    auto rebuilt = restore(commit, *deployID);
    if (!rebuilt)
        return errorf("checkout failed (%v) and commit could not be restored from deploy %s: %w", err, *deployID,
                      rebuilt.error());
    logger().warningf("rebuilt commit %s as %s from deploy %s in %s, retrying checkout", commit, *rebuilt, *deployID, repo);
    // The library checks out by the path: its parent must still be reached without a link.
    TRY_WRAP(file::checkFixedDir(path::dir(dest)), "checkout still failed after rebuilding commit as %s: %w", *rebuilt);
    // The single retry. A second missing object is reported as an error and does not start another
    // rebuild.
    TRY_WRAP(ostree::lib::CheckOutWithOptions(repo, *rebuilt, "", dest, options, note),
             "checkout still failed after rebuilding commit as %s: %w", *rebuilt);
    return *rebuilt;
}

Result<std::string> checkoutSystemWithFallback(const std::string& commit, const std::string& dest,
                                               const std::vector<std::string>& options, ostree::lib::NoteLinks note) {
    return checkoutWithFallback(std::string(kSystemRepo), commit, dest, options, findSystemDeployIDForCommit,
                                restoreSystemCommitFromDeploy, note);
}

Result<std::string> checkoutDataWithFallback(const std::string& commit, const std::string& dest,
                                             const std::vector<std::string>& options, ostree::lib::NoteLinks note) {
    return checkoutWithFallback(std::string(kDataRepo), commit, dest, options, findDataDeployIDForCommit,
                                restoreDataCommitFromDeploy, note);
}

Result<std::string> findDeployIDForCommit(const std::string& commit, const std::string& deployDir,
                                          const std::string& requiredSubdir) {
    auto entries = TRY_WRAP(file::readDir(deployDir), "failed to read deploy directory %s: %w", deployDir);
    // readDir sorts by name, byte by byte: "<commit>.10" comes before "<commit>.2".
    for (const file::DirEntry& e : entries) {
        // A deploy ID carries an index after a dot. For commit "abc" a directory "abc" is skipped
        // here, "abd.0" fails the comparison below, and "abc.0" matches.
        if (!e.isDir() || e.name.find('.') == std::string::npos) continue;
        auto parts = deployid::SplitDeployID(e.name);
        if (!parts || parts->commitID != commit) continue;
        // An entry without the required subdirectory does not end the search: if "abc.0" lacks it
        // and "abc.1" has it, the result is "abc.1".
        if (!requiredSubdir.empty()) {
            struct stat st;
            if (::stat(path::join(deployDir, e.name, requiredSubdir).c_str(), &st) != 0) continue;
        }
        return e.name;
    }
    return std::string();
}

Result<std::string> findSystemDeployIDForCommit(const std::string& commit) {
    return findDeployIDForCommit(commit, std::string(kSystemDeployDir), "");
}

Result<std::string> findDataDeployIDForCommit(const std::string& commit) {
    // The checkout subdirectory is required because restoreDataCommitFromDeploy commits exactly
    // that directory.
    return findDeployIDForCommit(commit, std::string(kDataDir), std::string(kCheckoutName));
}

Result<std::string> restoreCommitFromDeploy(const std::string& repo, const std::string& layer,
                                            const std::string& tmpParent, const std::string& commitDir,
                                            const PrepareCopyFn& prepare, const std::string& commit,
                                            const std::vector<std::string>& extraOptions) {
    std::string dir = commitDir;
    // Declared outside the branch so that the copy still exists when the commit reads it.
    file::TempDir copy;
    // Covers the error returns as well as success. An empty path means no copy was made, as in the
    // system case.
    ScopeGuard removeCopy([&] {
        if (copy.path().empty()) return;
        // Through the descriptor of the directory it was made in.
        std::string p = copy.path();
        if (auto r = copy.remove(); !r) logger().warningf("Failed to remove backup directory %s: %v", p, r.error());
    });
    if (prepare) {
        auto made = TRY_WRAP(file::TempDir::createFixed(tmpParent, "tmp-checkout-*"),
                             "failed to create temporary directory: %w");
        copy = std::move(made);
        logger().debugf("Copy directory from %s to %s (hard link files)", commitDir, copy.path());
        // The copy, the preparation and the commit go by the path: it must still lead to the
        // directory made above.
        TRY_WRAP(file::checkFixedDir(copy.path()), "failed to copy %s with hard links: %w", commitDir);
        TRY_WRAP(file::hardLinkTree(commitDir, copy.path()), "failed to copy %s with hard links: %w", commitDir);
        // The files of the copy share their inodes with the deployment. A preparation step may add
        // or remove directory entries, but writing into a file would change the deployment too.
        TRY(prepare(copy.path()));
        dir = copy.path();
        TRY_WRAP(file::checkFixedDir(dir), "failed to commit: %w");
    } else {
        logger().debugf("No modification needed for %s layer, committing deploy checkout directly", layer);
        // --consume makes OSTree delete the content as it commits it. That suits a temporary copy,
        // but here dir is the deployment itself, so the combination is refused before the commit
        // starts.
        if (std::find(extraOptions.begin(), extraOptions.end(), "--consume") != extraOptions.end())
            return errorf("cannot commit %s layer with %s: commitDir %s is the deploy checkout itself", layer,
                          "--consume", commitDir);
    }
    // --link-checkout-speedup lets OSTree recognise files that are hard links into the repository
    // instead of checksumming them again. The extra options are appended after these.
    std::vector<std::string> options = {"--subject=" + sprintf("Submit changes to %s layer (restore commit)", layer),
                                        "--link-checkout-speedup", "--parent=none"};
    options.insert(options.end(), extraOptions.begin(), extraOptions.end());
    logger().debugf("Submit %s to %s layer ostree repo...", dir, layer);
    std::string rebuilt = TRY_WRAP(ostree::Commit(repo, "", path::operand(dir), options), "failed to commit: %w");
    logger().debugf("%s commit %s was missing and has been recreated as %s", layer, commit, rebuilt);
    return rebuilt;
}

Result<std::string> restoreSystemCommitFromDeploy(const std::string& commit, const std::string& deployID) {
    // Without a preparation step no copy is made, which is why the temporary parent can be empty.
    // It also means --consume must not be added to the options here.
    return TRY_WRAP(restoreCommitFromDeploy(std::string(kSystemRepo), "system", "",
                                            path::join(kSystemDeployDir, deployID), nullptr, commit, {}),
                    "failed to restore commit from deploy: %w");
}

Result<std::string> restoreDataCommitFromDeploy(const std::string& commit, const std::string& deployID) {
    // Hard links cannot cross file systems, so the copy is made under kDataDir, where the
    // deployment lies as well. --consume is accepted because prepareDataCopy is given and the
    // commit therefore reads the copy.
    return TRY_WRAP(restoreCommitFromDeploy(std::string(kDataRepo), "data", std::string(kDataDir),
                                            path::join(kDataDir, deployID, kCheckoutName), prepareDataCopy, commit,
                                            {"--add-metadata-string=orvane.format=1", "--consume"}),
                    "failed to restore commit from deploy: %w");
}

}  // namespace vt::admin
