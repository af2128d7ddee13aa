// The refs that keep every deployment of the status list alive in both repositories
// ("deployment/<major>/<i>", ".../expired", ".../booted"): each status-list update protects
// its deployments under a fresh major number and then deletes every other generation and the
// refs of older naming schemes, so that pruning never removes what a listed deployment needs.
//
//   int major = TRY(nextDeployRefMajor(std::string(kDataRepo)));
//   if (auto r = createDeployRefs(pending, major); !r) { deleteDeployRefs(major); return r; }
//   ... menu and list committed ...
//   cleanDeployRefs(major);
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace vt::admin {

enum class RepoKind { System, Data };

// The smallest non-negative integer missing from the sorted numbers.
int nextDeployRefMajorAux(const std::vector<int>& sorted);
// The sorted distinct majors of the refs "deployment/<n>/..." of a repository.
Result<std::vector<int>> listDeployMajorNumbers(const std::string& repo);
Result<int> nextDeployRefMajor(const std::string& repo);

// One ref in both repositories: the data commit of the ID, and the system commit its checkout
// was built on.
Result<void> createRefPair(const std::string& dataDeployID, const std::string& ref);
// The generation `major` of the pending list at `pendingPath`, and the booted deployment's
// ref when the list does not name it.
Result<void> createDeployRefs(const std::string& pendingPath, int major);
// Best effort: failures are warnings.
void deleteDeployRefs(int major);
void cleanDeployRefs(int major);
Result<void> cleanRepoDeployRefs(const std::string& repo, int keepMajor, RepoKind kind);
void cleanDeprecatedRefs(const std::string& repo, RepoKind kind);

}  // namespace vt::admin
