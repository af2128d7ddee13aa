// The migration of files of system packages from a data tree into a new system commit: what a
// package of the system layer installed below the system directories belongs to the system
// commit, so it moves there (with the package's control files), and the data tree and the new
// system commit stay a pair through the data tree's ostree-parent file.
//
//   resetOpaqueCache();
//   auto lists = TRY(getSysPackageListFiles(checkout, packages));
//   std::string sys = TRY(migrateToSystem(lists, sysCommit, checkout, branch));
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace vt::admin {

// The list files <dataRoot>/usr/lib/dpkg/var/info/<package>.list of the installed system
// packages (`packages` sorted), in name order.
Result<std::vector<std::string>> getSysPackageListFiles(const std::string& dataRoot,
                                                        const std::vector<std::string>& packages);
// The bytes of regular files of the list that would move.
Result<uint64_t> calcSysLayerMigrationSize(const std::string& listFile, const std::string& dataRoot);

struct OpaqueDirAnswer {
    bool inside = false;
    std::string dir;  // the opaque directory, when inside
};
Result<OpaqueDirAnswer> isPathInOpaqueDir(const std::string& path, const std::string& dataRoot);
// Forgets which directories were found opaque; the merge calls it before each size test.
void resetOpaqueCache();

// Paths that stay in the data tree whatever the list says.
bool shouldSkipMoveToSysPath(const std::string& path);

// Moves the files of the list files into a new system commit made from `sysCommit` (on
// `branch`, none when empty) and points the data root's ostree-parent file at it. The new
// system commit.
Result<std::string> migrateToSystem(const std::vector<std::string>& listFiles, const std::string& sysCommit,
                                    const std::string& dataRoot, const std::string& branch);
Result<void> prepareSymlinksForMigration(const std::string& dataRoot);
Result<void> migratePkgFilesToSystem(const std::string& listFile, const std::string& dataRoot,
                                     const std::string& sysCheckout);

}  // namespace vt::admin
