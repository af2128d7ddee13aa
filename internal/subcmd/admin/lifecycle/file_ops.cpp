/*
 * Sets and removes extended attributes as told by command-line triples. processFileOperations has
 * parseFileOperations turn the whole argument list into FileOperation values, each with either
 * XAttr or RmXAttr filled, and then calls process on them one by one. process makes the path
 * absolute, tests whether it is a symbolic link and acts on whichever of the two is present.
 */
#include "internal/subcmd/admin/lifecycle/file_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/subcmd/admin/engine/logger.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/file/file.h"
#include "pkg/xattrutil/xattrutil.h"

namespace vt::admin {

namespace {

Result<std::string> absolutePath(const std::string& p) {
    if (path::isAbs(p)) return path::clean(p);
    // With a null buffer and size 0, glibc allocates one of the needed length, which has to be
    // freed once dir holds the copy.
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return sysErr0("getwd");
    std::string dir(cwd);
    ::free(cwd);
    return path::join(dir, p);
}

}  // namespace

Result<void> parseKeyValuePairs(std::string_view text, std::map<std::string, std::string>& table) {
    for (std::string_view pair : strings::split(text, ',')) {
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos) return errorf("invalid key-value pair: %s", pair);
        // Only the first "=" splits, so "user.b=x=y" stores "x=y" under "user.b", and "user.a="
        // stores an empty value. Pairs before a malformed one are already in the table when the
        // error returns.
        table[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
    }
    return ok();
}

Result<std::vector<FileOperation>> parseFileOperations(const std::vector<std::string>& args) {
    std::vector<FileOperation> ops;
    for (size_t i = 0; i < args.size(); i += 3) {
        // i is below args.size() here, so the unsigned subtraction cannot wrap. Four arguments
        // pass at i = 0 and fail at i = 3, where only 1 is left.
        if (args.size() - i < 3) return errorf("insufficient arguments for operation %s", args[i]);
        const std::string& action = args[i];
        const std::string& value = args[i + 2];
        FileOperation op;
        op.File = args[i + 1];
        if (action == kRmXAttrAction) {
            op.RmXAttr.emplace();
            for (std::string_view name : strings::split(value, ',')) op.RmXAttr->emplace_back(name);
        } else if (action == kSetXAttrAction) {
            op.XAttr.emplace();
            TRY_WRAP(parseKeyValuePairs(value, *op.XAttr), "invalid xattr format: %s: %w", value);
        } else {
            return errorf("unknown action type: %s", action);
        }
        ops.push_back(std::move(op));
    }
    return ops;
}

Result<void> processFileOperations(const std::vector<std::string>& args) {
    std::vector<FileOperation> ops = TRY_WRAP(parseFileOperations(args), "failed to parse file operation: %w");
    for (const FileOperation& op : ops) TRY_WRAP(op.process(), "failed to process file operation: %w");
    return ok();
}

Result<void> FileOperation::process() const {
    std::string abs = TRY_WRAP(absolutePath(File), "failed to get absolute path for %s: %w", File);
    // The type of the path itself: a missing path goes on, and the attribute call names it.
    bool link = false;
    if (auto st = file::lstatPath(abs)) {
        link = S_ISLNK(st->st_mode);
    } else if (!isErrno(st.error(), ENOENT)) {
        return errorf("failed to stat %s: %w", abs, st.error());
    }
    // The calls below never follow a link, so a path swapped for one after the test changes
    // the link itself (or fails), never its target.
    if (XAttr) {
        if (link) return errorf("cannot set xattr for symlink file %s, modify the target file instead", abs);
        // The map iterates in name order, not in the order given, and a failure leaves the
        // attributes before it set.
        for (const auto& [name, value] : *XAttr) {
            logger().debugf("Setting xattr %s to %s for file %s", name, value, abs);
            TRY_WRAP(xattrutil::setXAttr(abs, name, value), "failed to set xattr %s to %s for file %s: %w", name,
                     value, abs);
        }
    }
    if (RmXAttr) {
        if (link) return errorf("cannot remove xattr from symlink file %s, modify the target file instead", abs);
        for (const std::string& name : *RmXAttr) {
            logger().debugf("Remove xattr %s for file %s", name, abs);
            // ENODATA means the attribute is not there, which is the wanted end state, so a name
            // that is listed twice or was never set is no failure.
            if (auto r = xattrutil::removeXAttr(abs, name); !r && !isErrno(r.error(), ENODATA))
                return errorf("failed to remove xattr %s for file %s: %w", name, abs, r.error());
        }
    }
    return ok();
}

}  // namespace vt::admin
