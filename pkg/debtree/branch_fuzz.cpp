// Package branch names: any text unescapes without a fault; valid UTF-8 escapes to a text that
// unescapes back to it and holds nothing a ref name cannot carry; four fields make a branch
// that splits back into them.
#include "pkg/base/format.h"
#include "pkg/debtree/debtree.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;

namespace {

bool validUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto [r, n] = decodeRune(s, i);
        if (r == 0xFFFD && !(n == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::text(data, size);
    (void)debtree::OstreeRefUnescape(text);
    auto f = fuzz::parts(text, 4);
    bool valid = true;
    for (auto p : f) valid = valid && validUtf8(p);
    if (!valid) return 0;
    for (auto p : f) {
        std::string escaped = debtree::OstreeRefEscape(p);
        fuzz::check(debtree::OstreeRefUnescape(escaped) == p, "unescape(escape(x)) == x", escaped);
        fuzz::check(escaped.find_first_of("~`!@#$%^&*()+={}[]|\\:;\"'<>,?/") == std::string::npos,
                    "an escaped field holds none of the escaped characters", escaped);
        fuzz::check(!escaped.starts_with('.') && !escaped.starts_with('-'), "an escaped field starts plainly", escaped);
    }
    std::string branch = debtree::MakePkgBranch(f[0], f[1], f[2], f[3]);
    auto info = debtree::GetDebBaseInfoFromRef(branch);
    fuzz::check(info && info->codename == f[0] && info->name == f[1] && info->version == f[2] && info->arch == f[3],
                "GetDebBaseInfoFromRef(MakePkgBranch(fields)) == fields", branch);
    return 0;
}
