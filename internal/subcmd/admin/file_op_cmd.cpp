/*
 * Registers file-op, whose action remounts the trees and then hands the whole argument list to the
 * admin manager.
 */
#include "internal/subcmd/admin/file_op_cmd.h"

#include <string>
#include <vector>

#include "internal/subcmd/admin/hooks.h"

namespace vt::admin {

void addFileOpCommand(cli::Command& admin) {
    cli::Command& fileOp = admin.addCommand("file-op");
    fileOp.shortHelp = "Modify files in the immutable directory";
    fileOp.example =
        "vantrel admin file-op setxattr /usr/bin/foo user.key=value,user.key2=value2 rmxattr /usr/bin/bar "
        "user.key1,user.key2";
    fileOp.args = cli::minimumNArgs(1);
    attachHooks(fileOp, Guard::WritableOverlay, History::Yes);
    fileOp.action = [](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
        // The remount has to succeed before any attribute is changed; its error is returned
        // unwrapped, while one from the operation itself gains a prefix.
        TRY(remountForFileOperation());
        TRY_WRAP(adminManager().FileOperation(args), "failed to perform file operation: %w");
        return ok();
    };
}

}  // namespace vt::admin
