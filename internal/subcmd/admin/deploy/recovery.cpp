#include "internal/subcmd/admin/deploy/recovery.h"

namespace vt::admin {

// Bodies follow; until then every operation says so.
#pragma GCC diagnostic ignored "-Wunused-parameter"

Result<std::string> ensureCommitExists(const std::string& repo, const std::string& commit, const std::string& layer,
                                       const FindDeployFn& find, const RestoreCommitFn& restore) {
    return errorf("not built yet");
}

Result<std::string> ensureSystemCommitExists(const std::string& commit) {
    return errorf("not built yet");
}

Result<std::string> ensureDataCommitExists(const std::string& commit) {
    return errorf("not built yet");
}

Result<std::string> checkoutWithFallback(const std::string& repo, const std::string& commit, const std::string& dest,
                                         const std::vector<std::string>& options, const FindDeployFn& find,
                                         const RestoreCommitFn& restore) {
    return errorf("not built yet");
}

Result<std::string> checkoutSystemWithFallback(const std::string& commit, const std::string& dest,
                                               const std::vector<std::string>& options) {
    return errorf("not built yet");
}

Result<std::string> checkoutDataWithFallback(const std::string& commit, const std::string& dest,
                                             const std::vector<std::string>& options) {
    return errorf("not built yet");
}

Result<std::string> findDeployIDForCommit(const std::string& commit, const std::string& deployDir,
                                          const std::string& requiredSubdir) {
    return errorf("not built yet");
}

Result<std::string> findSystemDeployIDForCommit(const std::string& commit) {
    return errorf("not built yet");
}

Result<std::string> findDataDeployIDForCommit(const std::string& commit) {
    return errorf("not built yet");
}

Result<std::string> restoreCommitFromDeploy(const std::string& repo, const std::string& layer,
                                            const std::string& tmpParent, const std::string& commitDir,
                                            const PrepareCopyFn& prepare, const std::string& commit,
                                            const std::vector<std::string>& extraOptions) {
    return errorf("not built yet");
}

Result<std::string> restoreSystemCommitFromDeploy(const std::string& commit, const std::string& deployID) {
    return errorf("not built yet");
}

Result<std::string> restoreDataCommitFromDeploy(const std::string& commit, const std::string& deployID) {
    return errorf("not built yet");
}

bool isCheckoutRecoverableError(const Error& err) {
    return false;
}

}  // namespace vt::admin
