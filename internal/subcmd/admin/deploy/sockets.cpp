#include "internal/subcmd/admin/deploy/sockets.h"

namespace vt::admin {

// Bodies follow; until then every operation says so.
#pragma GCC diagnostic ignored "-Wunused-parameter"

Result<void> cleanSocketFiles(const std::string& dir, const std::string& root, std::vector<file::Attributes>& list,
                              RemoveSockets remove) {
    return errorf("not built yet");
}

std::string convertUpperToAbsPath(const std::string& name) {
    return {};
}

Result<void> createLostSockets(const std::string& root, const std::string& listFile, LayerMapping mapping) {
    return errorf("not built yet");
}

Result<void> saveLostSockets(const std::string& root, std::string_view rel, std::vector<file::Attributes> records) {
    return errorf("not built yet");
}

Result<void> removeBlockDevices(const std::string& dir) {
    return errorf("not built yet");
}

}  // namespace vt::admin
