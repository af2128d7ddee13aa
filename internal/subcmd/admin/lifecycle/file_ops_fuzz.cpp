// The file operations of the command line on any arguments: the list is read whole or refused
// (never a part of it), each operation is exactly one of the two kinds and keeps its path, and
// the "name=value" lists read back from their own written form. The same input is also read as
// the control-group file of a process: the reader gives the path of the version-2 line (the one
// of hierarchy "0"), as that line holds it after its second ":", or fails cleanly.
//
// The input: the arguments, separated by NUL bytes (at most 64 of them); as a whole, the
// control-group file.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "internal/subcmd/admin/layers/auto_refresh.h"
#include "internal/subcmd/admin/lifecycle/file_ops.h"
#include "pkg/base/strings.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;
using namespace vt::admin;

namespace {

constexpr size_t kMaxArgs = 64;

// The table as a comma-separated list; it reads back the same when no name holds "=" or ","
// and no value holds ",".
void checkPairs(const std::map<std::string, std::string>& table) {
    std::string text;
    bool writable = !table.empty();
    for (const auto& [name, value] : table) {
        if (name.find_first_of("=,") != std::string::npos || value.find(',') != std::string::npos) writable = false;
        if (!text.empty()) text += ',';
        text += name + "=" + value;
    }
    if (!writable) return;
    std::map<std::string, std::string> back;
    auto r = parseKeyValuePairs(text, back);
    fuzz::check(r.has_value() && back == table, "a written pair list reads back the same", text);
}

void checkCgroupFile(const uint8_t* data, size_t size, std::string_view text) {
    auto p = parseCgroupPath(text);
    // The file is trimmed of white space before it is cut into lines.
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    size_t b = text.find_first_not_of(kSpace);
    text = b == std::string_view::npos ? std::string_view() : text.substr(b, text.find_last_not_of(kSpace) - b + 1);
    if (p) {
        fuzz::check(!p->empty(), "a control-group path is not empty");
        fuzz::check(p->find('\n') == std::string::npos, "a control-group path is one line", *p);
        // It is the rest of a line "0:<controllers>:<path>".
        bool found = false;
        for (size_t start = 0; start <= text.size() && !found;) {
            size_t nl = text.find('\n', start);
            if (nl == std::string_view::npos) nl = text.size();
            std::string_view line = text.substr(start, nl - start);
            size_t c1 = line.find(':');
            size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
            if (c2 != std::string_view::npos && line.substr(0, c1) == "0") {
                std::string_view rest = line.substr(c2 + 1);
                found = rest == *p;
            }
            start = nl + 1;
        }
        fuzz::check(found, "a control-group path comes from a version-2 line", *p);
    }
    if (size >= sizeof(int64_t)) {
        int64_t mib;
        std::memcpy(&mib, data, sizeof mib);
        uint64_t limit = autoRefreshByteLimit(mib);
        fuzz::check(limit == static_cast<uint64_t>(mib) << 20, "the byte limit is the MiB shifted");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::text(data, size);
    std::vector<std::string> args;
    if (!text.empty()) {
        size_t count = std::min<size_t>(kMaxArgs, 1 + std::count(text.begin(), text.end(), '\0'));
        for (auto p : fuzz::parts(text, count)) args.emplace_back(p);
    }

    auto ops = parseFileOperations(args);
    if (ops) {
        fuzz::check(args.size() % 3 == 0 && ops->size() == args.size() / 3, "one operation per triple");
        for (size_t i = 0; i < ops->size(); ++i) {
            const FileOperation& op = (*ops)[i];
            fuzz::check(op.File == args[3 * i + 1], "an operation keeps its path", op.File);
            fuzz::check(op.XAttr.has_value() != op.RmXAttr.has_value(), "an operation is of one kind");
            if (op.XAttr) {
                fuzz::check(args[3 * i] == kSetXAttrAction, "a setting comes from setxattr", args[3 * i]);
                checkPairs(*op.XAttr);
            } else {
                fuzz::check(args[3 * i] == kRmXAttrAction, "a removal comes from rmxattr", args[3 * i]);
                fuzz::check(strings::join(*op.RmXAttr, ",") == args[3 * i + 2], "a removal keeps its names",
                            args[3 * i + 2]);
            }
        }
    }
    for (const auto& a : args) {
        std::map<std::string, std::string> table;
        if (parseKeyValuePairs(a, table)) {
            for (const auto& [name, value] : table)
                fuzz::check(name.find_first_of("=,") == std::string::npos && value.find(',') == std::string::npos,
                            "a pair splits at the first \"=\" and ends at \",\"", name + "=" + value);
            checkPairs(table);
        }
    }
    checkCgroupFile(data, size, text);
    return 0;
}
