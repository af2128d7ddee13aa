#include "internal/subcmd/snapshot/exportfile/exportfile.h"

#include "pkg/paths/paths.h"

namespace vt::snapshot {

ExtractedSnapshot::ExtractedSnapshot(ExtractedSnapshot&& o) noexcept
    : dirs(std::move(o.dirs)), sysTemp_(std::exchange(o.sysTemp_, {})), dataTemp_(std::exchange(o.dataTemp_, {})) {}
ExtractedSnapshot& ExtractedSnapshot::operator=(ExtractedSnapshot&& o) noexcept {
    if (this != &o) {
        (void)cleanup();
        dirs = std::move(o.dirs);
        sysTemp_ = std::exchange(o.sysTemp_, {});
        dataTemp_ = std::exchange(o.dataTemp_, {});
    }
    return *this;
}
ExtractedSnapshot::~ExtractedSnapshot() { (void)cleanup(); }
Result<void> ExtractedSnapshot::cleanup() { return ok(); }

Result<void> createZstdFileFromDirs(const std::string&, const TreeTable&, const TreeTable&, const std::string&,
                                    const ProgressFn&) {
    return errorf("the export file writer is not built yet");
}
Result<ExtractedSnapshot> extractZstdFile(const std::string& path, const std::string& password,
                                          const ProgressFn& progress) {
    return extractZstdFileIn(path, password, std::string(paths::kSysrootSnapshotDir),
                             std::string(paths::kPersistentSnapshotDir), progress);
}
Result<ExtractedSnapshot> extractZstdFileIn(const std::string&, const std::string&, const std::string&,
                                            const std::string&, const ProgressFn&) {
    return errorf("the export file reader is not built yet");
}

}  // namespace vt::snapshot
