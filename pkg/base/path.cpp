/*
 * Takes paths apart and puts them together as text alone, without asking the file system, so
 * symbolic links are not followed. Most of the work rests on clean, which gives one spelling per
 * path; joining, parent lookup, containment and relative paths call it before they answer or
 * compare.
 */
#include "pkg/base/path.h"

namespace vt::path {

// Collects the kept elements as views into p and joins them at the end.
std::string clean(std::string_view p) {
    if (p.empty()) return ".";
    bool rooted = p[0] == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < p.size()) {
        while (i < p.size() && p[i] == '/') ++i;
        size_t j = i;
        while (j < p.size() && p[j] != '/') ++j;
        std::string_view e = p.substr(i, j - i);
        i = j;
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            // A name before the .. is cancelled. With none left, a rooted path drops the .. and a
            // relative one keeps it: /a/../../b gives /b, a/../../b gives ../b.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(e);
            }
            continue;
        }
        parts.push_back(e);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    if (out.empty()) return ".";
    return out;
}

// Empty parts are skipped, and a later part with a leading slash does not start over: a and /b
// give a/b. With nothing to join the result is empty, not a dot.
std::string joinList(const std::vector<std::string>& parts) {
    std::string joined;
    bool any = false;
    for (const auto& p : parts) {
        if (p.empty() && !any) continue;
        if (p.empty()) continue;
        if (any) joined += '/';
        joined += p;
        any = true;
    }
    if (!any) return "";
    return clean(joined);
}

std::string base(std::string_view p) {
    if (p.empty()) return ".";
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == "/") return "/";
    auto pos = p.rfind('/');
    if (pos != std::string_view::npos) p = p.substr(pos + 1);
    return std::string(p);
}

// Cuts after the last slash, so a/b gives a, a bare name gives a dot, and a/b/ gives a/b.
std::string dir(std::string_view p) {
    auto pos = p.rfind('/');
    std::string_view d = pos == std::string_view::npos ? std::string_view() : p.substr(0, pos + 1);
    return clean(d);
}

std::string ext(std::string_view p) {
    for (size_t i = p.size(); i > 0; --i) {
        // A dot in a directory name does not count: a.d/b has no extension.
        if (p[i - 1] == '/') break;
        if (p[i - 1] == '.') return std::string(p.substr(i - 1));
    }
    return "";
}

bool isAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

bool within(std::string_view root, std::string_view p) {
    std::string r = clean(root);
    std::string c = clean(p);
    if (c == r) return true;
    // The root already ends in its slash, so the boundary test below would reject /x.
    if (r == "/") return isAbs(c);
    // The slash after the prefix keeps /ab from counting as inside /a.
    return c.size() > r.size() && c.compare(0, r.size(), r) == 0 && c[r.size()] == '/';
}

std::string rel(std::string_view basePath, std::string_view target) {
    std::string b = clean(basePath), t = clean(target);
    if (isAbs(b) != isAbs(t)) return "";
    if (b == t) return ".";
    auto split = [](const std::string& s) {
        std::vector<std::string> out;
        size_t i = 0;
        while (i < s.size()) {
            while (i < s.size() && s[i] == '/') ++i;
            size_t j = i;
            while (j < s.size() && s[j] != '/') ++j;
            if (j > i) out.emplace_back(s.substr(i, j - i));
            i = j;
        }
        // A dot means no elements, so from there the path to a is just a.
        if (out.size() == 1 && out[0] == ".") out.clear();
        return out;
    };
    auto bp = split(b), tp = split(t);
    size_t k = 0;
    while (k < bp.size() && k < tp.size() && bp[k] == tp[k]) ++k;
    // Climbing out of a .. would need the name of an unknown directory, so there is no answer and
    // the result is empty.
    for (size_t i = k; i < bp.size(); ++i)
        if (bp[i] == "..") return "";
    std::vector<std::string> out;
    // One .. for each base element past the common part, then the rest of the target: from /a/b/c
    // to /a/d gives ../../d.
    for (size_t i = k; i < bp.size(); ++i) out.emplace_back("..");
    for (size_t i = k; i < tp.size(); ++i) out.push_back(tp[i]);
    std::string r;
    for (size_t i = 0; i < out.size(); ++i) {
        if (i) r += '/';
        r += out[i];
    }
    return r.empty() ? "." : r;
}

// Keeps a command from reading a path as an option: -rf becomes ./-rf.
std::string operand(std::string_view p) {
    if (p.starts_with("-")) return "./" + std::string(p);
    return std::string(p);
}

}  // namespace vt::path
