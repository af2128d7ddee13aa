// The package store of an upgrade: package refs in the system and data repositories, checked
// out package trees below each root's debtree/packages, and the remotes' cached summaries.
//
//   auto summary = TRY(GetRepoRemoteSummary("/persistent/ostree/repo"));   // remote -> refs
//   TRY(CheckoutPkg(repo, ref, "libc6", "2.36-9", "amd64", "/sysroot/ostree/debtree/packages"));
//   bool complete = IsValidOstreeRef(repo, ref);
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pkg/base/error.h"

namespace vt::upgrade {

struct OstreeRefInfo {
    std::string Ref;
    std::string Commit;
    int64_t Timestamp = 0;  // always 0
    bool operator==(const OstreeRefInfo&) const = default;
};

struct RemoteSummary {
    std::string RemoteName;
    std::map<std::string, OstreeRefInfo> Refs;
};

struct RepoRemoteSummary {
    std::string RepoDir;  // empty when the repository has no remotes
    std::map<std::string, RemoteSummary> Summaries;
};

// The checkout directory of a repository: its parent followed by "/debtree/packages".
std::string checkoutDirOf(const std::string& repo);
// The system repository when the system package list holds "name:arch", else the data one.
std::string repoOfPackage(const std::map<std::string, std::string>& sysPackages, const std::string& name,
                          const std::string& arch);

// Checks the ref out hard-linked into the checkout directory under the package's .deb file
// name, through a ".tmp" sibling; an existing checkout is kept.
Result<void> CheckoutPkg(const std::string& repo, const std::string& ref, const std::string& name,
                         const std::string& version, const std::string& arch, const std::string& checkoutDir);

struct RemoteRefs {
    std::string remote;
    std::map<std::string, OstreeRefInfo> refs;
};
// The refs of the remote's cached summary, fetched first when the cache has none.
Result<RemoteRefs> GetRemoteSummary(const std::string& repo, const std::string& remote);
// Every remote of the repository whose summary could be read.
Result<RepoRemoteSummary> GetRepoRemoteSummary(const std::string& repo);

// The packages of the booted system deployment's own dpkg database, "name:arch" -> version.
Result<std::map<std::string, std::string>> getSysrootPackages();

// Resolvable, not partial, and its root tree present.
bool IsValidOstreeRef(const std::string& repo, const std::string& ref);

}  // namespace vt::upgrade
