// The light queries and ref changes of an OSTree repository done through the library in this
// process: the same results and the same files under refs/ as the `ostree` program's runs of
// the same name in ostree.h, without starting a process for each. A changing command makes
// dozens of them, and each program run costs more than the work it does.
//
//   if (ostree::lib::RefExists(repo, "tmp/merge-cache")) ...
//   TRY(ostree::lib::CreateRefForce(repo, commit, "deployment/0/0"));
//   TRY(ostree::lib::DeleteRefs(repo, {"deployment/1"}));   // the ref and every ref below it
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace vt::ostree::lib {

// `ostree show REV` succeeds: the revision resolves and its commit object loads. Never an error.
bool CommitExists(const std::string& repo, const std::string& rev);
// `ostree rev-parse REF` succeeds. Never an error.
bool RefExists(const std::string& repo, const std::string& ref);
// `ostree rev-parse REF`: the checksum the ref or checksum names.
Result<std::string> GetCommitFromRef(const std::string& repo, const std::string& ref);
// `ostree refs --force --create=NEW EXISTING`: NEW ("remote:ref" for a remote's ref) names the
// commit EXISTING resolves to.
Result<void> CreateRefForce(const std::string& repo, const std::string& existing, const std::string& newRef);
// `ostree refs --delete PREFIX...`: every ref that each prefix names, itself or below it; a
// prefix that names nothing is no error.
Result<void> DeleteRefs(const std::string& repo, const std::vector<std::string>& prefixes);
// Whether a hard-link checkout of a whole tree notes the links it makes, for a Commit of the tree
// in this process (see Commit). Noting costs a status query and an entry per file: a checkout
// that no commit takes up again goes without.
enum class NoteLinks { Yes, No };
// `ostree checkout [--subpath=SUBPATH] OPTIONS REV DEST`. The options understood here are "-H"
// ("--require-hardlinks"), "-C" ("--force-copy") and "--process-passthrough-whiteouts"; any
// other runs the program as ostree::CheckOutWithOptions does.
Result<void> CheckOutWithOptions(const std::string& repo, const std::string& rev, const std::string& subpath,
                                 const std::string& dest, const std::vector<std::string>& options = {},
                                 NoteLinks note = NoteLinks::Yes);
// `ostree refs --list PREFIX`: the full names of the refs the prefix names, sorted; every ref,
// remote refs included, when it is empty.
Result<std::vector<std::string>> ListRefs(const std::string& repo, const std::string& prefix);
// `ostree commit --tree=dir=DIR (--branch=BRANCH | --orphan) OPTIONS`: the new commit's checksum.
// The options understood here are "--subject=TEXT", "--parent=none", "--consume",
// "--link-checkout-speedup" and "--add-metadata-string=KEY=VALUE"; any other runs the program as
// ostree::Commit does. The commit carries the branch as its ref binding, as the program's does.
// With --link-checkout-speedup the files that are hard links to objects are taken as those
// objects without being read: for a DIR that CheckOutWithOptions of this process made with
// "-H" (the whole tree) and no commit has taken yet, the links that checkout made are known,
// and those still linked to their objects under the commit's transaction are taken (another
// process may have pruned the rest, and a new file of DIR may have got a freed inode); for any
// other DIR every object of the repository is looked at, as the program does.
Result<std::string> Commit(const std::string& repo, const std::string& branch, const std::string& dir,
                           const std::vector<std::string>& options = {});
// `ostree prune --refs-only`: the objects that no ref reaches go, under the repository's own
// exclusive lock. What the refs reach is found by a walk of their trees here (by the library's
// walk where a commit is partial or an object is missing or bad); the file and directory objects
// go in one pass over the objects (on several tasks in a large repository); the library's sweep
// then takes what belonged to the commits, or every unreachable object where the pass met
// anything else. The unreachable commits go before all of that, each before its partial-commit
// mark: a prune killed at any point leaves every commit whole or marked partial.
Result<void> PruneRefsOnly(const std::string& repo);

// Drops what this process knows of its hard-link checkouts of the repository (see Commit): an
// inode they linked may stop being an object's once objects are removed. Every prune of this
// process calls it first. The repository is the directory REPO names, however it is spelled.
void ForgetLinkedCheckouts(const std::string& repo);
// Whether a hard-link checkout of the repository at DEST is known and not yet committed.
bool HasLinkedCheckout(const std::string& repo, const std::string& dest);

// Finishes what a transaction of a killed process left in the repository's tmp directory. Such
// a process may have moved a commit's object in but not yet the objects the commit names, so
// the repository holds a commit it cannot check out. The staging directory of this boot is what
// the repository's next transaction would take up: an empty transaction moves its objects in.
// That transaction drops a staging directory of an earlier boot, whose objects cannot be
// trusted; then every object no ref reaches goes, the commit that lacks them included. Without a
// staging directory nothing is opened. The answer: whether one was found.
Result<bool> FinishInterruptedTransaction(const std::string& repo);

}  // namespace vt::ostree::lib
