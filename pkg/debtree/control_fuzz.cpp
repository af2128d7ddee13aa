// The package control data readers on any text: a control paragraph (a status block) and
// dpkg-deb's field output read or fail cleanly, and what they read keeps the paragraph's fields.
#include "pkg/base/strings.h"
#include "pkg/debtree/debtree.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::text(data, size);
    std::vector<std::string> lines;
    for (auto l : strings::split(text, '\n')) lines.emplace_back(l);
    if (auto st = debtree::ParsePackageStatusBlock(lines)) {
        for (const auto& [name, value] : st->fields) {
            fuzz::check(name != "Package" && name != "Version" && name != "Architecture",
                        "the named fields are not repeated among the others", name);
            fuzz::check(name.find(':') == std::string::npos, "a field name has no colon", name);
        }
    }
    if (auto info = debtree::parseDpkgDebFields(text)) {
        for (const std::string* v : {&info->name, &info->version, &info->arch})
            fuzz::check(strings::trimSpace(*v) == *v && v->find('\n') == std::string::npos,
                        "a dpkg-deb field is one trimmed line", *v);
    }
    return 0;
}
