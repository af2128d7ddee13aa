#include "internal/autorefresh/autorefresh.h"

#include <fcntl.h>

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/paths/paths.h"
#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/strconv.h"

namespace vt::autorefresh {

namespace {

Result<pid_t> readPIDFile(const std::string& path) {
    std::string text = TRY_WRAP(readRegularFile(path), "failed to read PID file: %w");
    int64_t pid = TRY_WRAP(parseLeadingInt(text), "failed to parse PID: %w");
    if (pid > INT_MAX || pid < INT_MIN) return errorf("failed to parse PID: %w", newError("value out of range"));
    return static_cast<pid_t>(pid);
}

}  // namespace

Result<pid_t> getAutoRefreshPID() { return readPIDFile(std::string(paths::kAutoRefreshPidFile)); }

}  // namespace vt::autorefresh
