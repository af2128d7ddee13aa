// A small, best-effort reader of systemd unit files: the ExecStart= commands, the User= value and
// the AmbientCapabilities= values of the [Service] section. It knows sections, comments and
// backslash continuation lines and nothing else of the format; a file it cannot open or finish
// reading gives what it found, never an error.
//
//   UnitFile unit = parseUnitFile("/usr/lib/systemd/system/foo.service");
//   for (const auto& cmd : unit.execStart) ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vt::quillet {

struct UnitFile {
    // The commands in file order, after the last empty "ExecStart=" of the file.
    std::vector<std::string> execStart;
    // An empty "ExecStart=" was seen: systemd drops every command gathered before it, also those
    // of the files read earlier.
    bool execStartReset = false;
    std::string user;
    // Every AmbientCapabilities= value in file order; an empty value resets the set.
    std::vector<std::string> ambientCapabilities;
    // Why the file cannot serve as a source, empty when it can: an ExecStart= line holding a
    // control character (a carriage return would end the line early in the drop-in).
    std::string refused;
};

// Compiles the line patterns; program start calls it once, the readers call it on first use.
void compileUnitPatterns();

// Reads one unit file from a descriptor; `name` only names it in messages.
UnitFile parseUnit(int fd, const std::string& name);
UnitFile parseUnitFile(const std::string& path);

// Whether the AmbientCapabilities= values, applied in order as systemd merges them, leave the
// capability (such as "CAP_SYS_ADMIN") in the ambient set.
bool ambientGrants(const std::vector<std::string>& values, std::string_view capability);

}  // namespace vt::quillet
