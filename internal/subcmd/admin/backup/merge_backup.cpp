#include "internal/subcmd/admin/backup/merge_backup.h"

namespace vt::admin {

Result<interfaces::OSVersionState> mergeBackup(const std::string&, interfaces::ExcludeOpt) {
    return errorf("the operation mergeBackup is not built yet");
}

}  // namespace vt::admin
