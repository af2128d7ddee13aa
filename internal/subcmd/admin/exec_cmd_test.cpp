// The exec and file-op commands in the tree: their records, their argument rules, and the
// refusal of an empty command before any preparation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/subcmd/admin/admin.h"
#include "pkg/cli/cli.h"

namespace vt::admin {
namespace {

TEST(AdminExecAndFileOp, RecordsAndArgumentRules) {
    cli::setTraverseRunHooks(true);
    cli::Command root("vantrel");
    root.silenceErrors = true;
    root.silenceUsage = true;
    AddTo(root);
    cli::Command* admin = root.findChild("admin");
    ASSERT_NE(admin, nullptr);
    cli::Command* exec = admin->findChild("exec");
    cli::Command* fileOp = admin->findChild("file-op");
    ASSERT_NE(exec, nullptr);
    ASSERT_NE(fileOp, nullptr);
    EXPECT_EQ(exec->shortHelp, "Exec dpkg or apt command");
    EXPECT_EQ(exec->example, "vantrel admin exec -- dpkg -i package.deb");
    EXPECT_EQ(fileOp->shortHelp, "Modify files in the immutable directory");
    EXPECT_NE(fileOp->example.find("setxattr"), std::string::npos);
    EXPECT_LT(fileOp->example.find("setxattr"), fileOp->example.find("rmxattr"));
    // exec has a guard and no history entry; file-op has both.
    EXPECT_TRUE(static_cast<bool>(exec->persistentPreRun));
    EXPECT_FALSE(static_cast<bool>(exec->persistentPostRun));
    EXPECT_TRUE(static_cast<bool>(fileOp->persistentPreRun));
    EXPECT_TRUE(static_cast<bool>(fileOp->persistentPostRun));

    // The rule of file-op comes before anything else runs.
    auto r = root.execute({"admin", "file-op"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "requires at least 1 arg(s), only received 0");
}

}  // namespace
}  // namespace vt::admin
