#include "cmd/quillet/service_name.h"

namespace vt::quillet {

namespace {
constexpr std::string_view kSuffix = ".service";
// systemd's limit for a unit name: longer names are no units, and their files cannot be named.
constexpr size_t kUnitNameMax = 255;
}

std::string normalizeServiceName(std::string_view name) {
    std::string out(name);
    if (!out.empty() && !out.ends_with(kSuffix)) out += kSuffix;
    return out;
}

bool validServiceName(std::string_view name) {
    if (name.size() < kSuffix.size() || !name.ends_with(kSuffix)) return false;
    if (name.size() > kUnitNameMax) return false;
    if (name.front() == '-') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '@' || c == '-';
        if (!ok) return false;
    }
    return name.find("..") == std::string_view::npos;
}

}  // namespace vt::quillet
