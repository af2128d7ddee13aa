// Recovery of base commits that are missing or partial in their repository while a deployment
// directory checked out from them still exists: the directory's content is committed again
// (a new commit under a new checksum) and the caller goes on with that commit. Every test and
// checkout of a base commit goes through these functions and uses the commit they return.
//
//   std::string sys = TRY(ensureSystemCommitExists(state.SysCommit));
//   std::string used = TRY(checkoutDataWithFallback(commit, dest, {"-H", "--process-passthrough-whiteouts"}));
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/ostree/lib.h"

namespace vt::admin {

// Searches the deployment directory made from a commit: its deploy ID, or empty.
using FindDeployFn = std::function<Result<std::string>(const std::string& commit)>;
// Rebuilds a commit from the deployment directory of the deploy ID: the new commit.
using RestoreCommitFn = std::function<Result<std::string>(const std::string& commit, const std::string& deployID)>;
// Changes the temporary copy of a deployment directory before it is committed.
using PrepareCopyFn = std::function<Result<void>(const std::string& dir)>;

// The commit unchanged when it is complete in the repository, else the commit rebuilt from a
// deployment directory.
Result<std::string> ensureCommitExists(const std::string& repo, const std::string& commit, const std::string& layer,
                                       const FindDeployFn& find, const RestoreCommitFn& restore);
Result<std::string> ensureSystemCommitExists(const std::string& commit);
Result<std::string> ensureDataCommitExists(const std::string& commit);

// Checks the commit out into `dest` with `options`; when the checkout reports a missing object,
// rebuilds the commit from a deployment directory and checks the new commit out instead. The
// result is the commit that was checked out. `note`: as for ostree::lib::CheckOutWithOptions.
Result<std::string> checkoutWithFallback(const std::string& repo, const std::string& commit, const std::string& dest,
                                         const std::vector<std::string>& options, const FindDeployFn& find,
                                         const RestoreCommitFn& restore,
                                         ostree::lib::NoteLinks note = ostree::lib::NoteLinks::Yes);
Result<std::string> checkoutSystemWithFallback(const std::string& commit, const std::string& dest,
                                               const std::vector<std::string>& options,
                                               ostree::lib::NoteLinks note = ostree::lib::NoteLinks::Yes);
Result<std::string> checkoutDataWithFallback(const std::string& commit, const std::string& dest,
                                             const std::vector<std::string>& options,
                                             ostree::lib::NoteLinks note = ostree::lib::NoteLinks::Yes);

// The first entry of `deployDir` in byte order that is a directory named by a deploy ID (with
// its index) of the commit and holds `requiredSubdir` (none when empty); empty when none does.
Result<std::string> findDeployIDForCommit(const std::string& commit, const std::string& deployDir,
                                          const std::string& requiredSubdir);
Result<std::string> findSystemDeployIDForCommit(const std::string& commit);
Result<std::string> findDataDeployIDForCommit(const std::string& commit);

// Commits `commitDir` (or, with a preparation step, a prepared hard-link copy of it made in
// `tmpParent`) to `repo` without parent and branch. The directory itself is never changed.
Result<std::string> restoreCommitFromDeploy(const std::string& repo, const std::string& layer,
                                            const std::string& tmpParent, const std::string& commitDir,
                                            const PrepareCopyFn& prepare, const std::string& commit,
                                            const std::vector<std::string>& extraOptions);
Result<std::string> restoreSystemCommitFromDeploy(const std::string& commit, const std::string& deployID);
Result<std::string> restoreDataCommitFromDeploy(const std::string& commit, const std::string& deployID);

// Whether a failed checkout reported a missing content or metadata object.
bool isCheckoutRecoverableError(const Error& err);

}  // namespace vt::admin
