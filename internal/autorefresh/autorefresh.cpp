#include "internal/autorefresh/autorefresh.h"

#include <fcntl.h>

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/paths/paths.h"
#include "pkg/base/fd.h"
#include "pkg/base/format.h"

namespace vt::autorefresh {

namespace {

// Go's fmt.Sscanf("%d"): leading blanks skipped (not a newline), an optional sign, digits.
Result<int64_t> scanLeadingInt(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
    if (i >= s.size()) return errorf("unexpected EOF");
    if (s[i] == '\n') return errorf("unexpected newline");
    bool neg = false;
    if (s[i] == '+' || s[i] == '-') {
        neg = s[i] == '-';
        ++i;
    }
    size_t start = i;
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        int d = s[i] - '0';
        if (v > (INT64_MAX - d) / 10) return errorf("strconv.ParseInt: parsing %q: value out of range", s.substr(start));
        v = v * 10 + d;
    }
    if (i == start) return errorf("expected integer");
    return neg ? -v : v;
}

Result<pid_t> readPIDFile(const std::string& path) {
    auto fd = openFd(path, O_RDONLY);
    if (!fd) return errorf("failed to read PID file: %w", fd.error());
    std::string text = TRY_WRAP(readAllFd(fd->get(), path), "failed to read PID file: %w");
    int64_t pid = TRY_WRAP(scanLeadingInt(text), "failed to parse PID: %w");
    if (pid > INT_MAX || pid < INT_MIN) return errorf("failed to parse PID: %w", newError("value out of range"));
    return static_cast<pid_t>(pid);
}

}  // namespace

Result<pid_t> getAutoRefreshPID() { return readPIDFile(std::string(paths::kAutoRefreshPidFile)); }

}  // namespace vt::autorefresh
