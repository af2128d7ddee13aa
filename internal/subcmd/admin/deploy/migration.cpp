#include "internal/subcmd/admin/deploy/migration.h"

namespace vt::admin {

// Bodies follow; until then every operation says so.
#pragma GCC diagnostic ignored "-Wunused-parameter"

Result<std::vector<std::string>> getSysPackageListFiles(const std::string& dataRoot,
                                                        const std::vector<std::string>& packages) {
    return errorf("not built yet");
}

Result<uint64_t> calcSysLayerMigrationSize(const std::string& listFile, const std::string& dataRoot) {
    return errorf("not built yet");
}

Result<OpaqueDirAnswer> isPathInOpaqueDir(const std::string& path, const std::string& dataRoot) {
    return errorf("not built yet");
}

void resetOpaqueCache() {

}

bool shouldSkipMoveToSysPath(const std::string& path) {
    return false;
}

Result<std::string> migrateToSystem(const std::vector<std::string>& listFiles, const std::string& sysCommit,
                                    const std::string& dataRoot, const std::string& branch) {
    return errorf("not built yet");
}

Result<void> prepareSymlinksForMigration(const std::string& dataRoot) {
    return errorf("not built yet");
}

Result<void> migratePkgFilesToSystem(const std::string& listFile, const std::string& dataRoot,
                                     const std::string& sysCheckout) {
    return errorf("not built yet");
}

}  // namespace vt::admin
