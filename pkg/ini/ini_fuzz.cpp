// The INI reader on any text, and the writer's promise: what was read is written so that it
// reads back the same, in both layouts, for every key and value the format can carry. Every
// value also goes through the value readers.
#include "pkg/ini/ini.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;

namespace {

// The sections with their entries; an empty default section is no content (the writer leaves
// it out and the reader always has it).
bool sameContent(const ini::File& a, const ini::File& b) {
    auto content = [](const ini::File& f) {
        std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> out;
        for (const auto& s : f.sections()) {
            if (s.name().empty() && s.entries().empty()) continue;
            out.emplace_back(s.name(), s.entries());
        }
        return out;
    };
    return content(a) == content(b);
}

// Keys as the program names them: no blanks at the ends, nothing the reader takes for a
// comment, a section, a delimiter or a quote.
bool plainKey(std::string_view k) {
    if (k.empty() || k.front() == ' ' || k.back() == ' ') return false;
    for (unsigned char c : k)
        if (c < 0x21 || c > 0x7e || std::string_view("#;[=:\"`").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    return true;
}

// One-line values are all carried; a value of several lines only between triple quotes, which
// it must not contain or run into, and without a carriage return at a line's end.
bool carriedValue(std::string_view v) {
    if (v.find('\n') == std::string_view::npos) return true;
    return v.find("\"\"\"") == std::string_view::npos && !v.ends_with('"') &&
           v.find("\r\n") == std::string_view::npos;
}

ini::File carried(const ini::File& f) {
    ini::File out;
    for (const auto& s : f.sections()) {
        ini::Section& o = out.section(s.name());
        for (const auto& [k, v] : s.entries())
            if (plainKey(k) && carriedValue(v)) o.set(k, v);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::text(data, size);
    auto f = ini::parse(text);
    if (!f) return 0;
    ini::File kept = carried(*f);
    for (auto layout : {ini::Layout::Compact, ini::Layout::Aligned}) {
        std::string written = ini::format(kept, layout);
        auto back = ini::parse(written);
        fuzz::check(back.has_value(), "what the writer writes reads back", written);
        fuzz::check(sameContent(kept, *back), "format and parse round trip", written);
    }
    for (const auto& s : f->sections()) {
        for (const auto& [k, v] : s.entries()) {
            (void)ini::parseInt(v);
            (void)ini::parseBool(v);
        }
    }
    return 0;
}
