// The service-name rule shared by every command that takes a service.
//
//   std::string name = normalizeServiceName(arg);          // "foo" -> "foo.service"
//   if (!validServiceName(name)) return errorf("enable: invalid service name %q", arg);
#pragma once

#include <string>
#include <string_view>

namespace vt::quillet {

// Appends ".service" to a non-empty name without it; an empty name stays empty.
std::string normalizeServiceName(std::string_view name);

// A normalised name is valid when it ends in ".service" (the bare ".service" too), does not
// start with "-", holds only ASCII letters, digits, ".", "_", "@" and "-", and has no "..".
// The name ends up in a path and on the systemctl command line, so the rule is strict.
bool validServiceName(std::string_view name);

}  // namespace vt::quillet
