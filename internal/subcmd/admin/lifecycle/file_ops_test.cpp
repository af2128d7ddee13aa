// File operations: the parsing of the triples with its refusals, and their application to
// files, directories, symbolic links and missing paths on a tmpfs of a throwaway root, checked
// with the system's own attribute calls.
#include "internal/subcmd/admin/lifecycle/file_ops.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/subcmd/admin/lifecycle/manager.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::admin {
namespace {

#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

using Args = std::vector<std::string>;
using Table = std::map<std::string, std::string>;

// The attribute's value on the path itself, or "<absent>".
std::string attr(const std::string& path, const std::string& name) {
    char buf[4096];
    ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), buf, sizeof buf);
    if (n < 0) return errno == ENODATA ? "<absent>" : "<error " + std::to_string(errno) + ">";
    return std::string(buf, static_cast<size_t>(n));
}

TEST(FileOperationParse, TriplesAndTheirValues) {
    auto ops = parseFileOperations({"setxattr", "/a", "user.x=1,user.y=b=c,user.x=2", "rmxattr", "rel/b",
                                    "user.p,,user.q", "setxattr", "/c", "user.e="});
    ASSERT_TRUE(ops) << ops.error().text();
    ASSERT_EQ(ops->size(), 3u);
    EXPECT_EQ((*ops)[0].File, "/a");
    // Split at the first "=" only; the later of two equal names wins.
    EXPECT_EQ((*ops)[0].XAttr, (Table{{"user.x", "2"}, {"user.y", "b=c"}}));
    EXPECT_FALSE((*ops)[0].RmXAttr);
    EXPECT_EQ((*ops)[1].File, "rel/b");
    EXPECT_EQ((*ops)[1].RmXAttr, (Args{"user.p", "", "user.q"}));
    EXPECT_FALSE((*ops)[1].XAttr);
    EXPECT_EQ((*ops)[2].XAttr, (Table{{"user.e", ""}}));

    auto none = parseFileOperations({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(FileOperationParse, MalformedListsGiveNothing) {
    struct Case {
        Args args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"setxattr"}, "insufficient arguments for operation setxattr"},
        {{"setxattr", "/a"}, "insufficient arguments for operation setxattr"},
        // Two triples cut short: the fourth argument is the incomplete triple's action word.
        {{"setxattr", "/a", "user.x=1", "rmxattr"}, "insufficient arguments for operation rmxattr"},
        {{"setxattr", "/a", "user.x=1", "/b", "user.y"}, "insufficient arguments for operation /b"},
        {{"setxattr", "/a", "abc"}, "invalid xattr format: abc: invalid key-value pair: abc"},
        {{"setxattr", "/a", ""}, "invalid xattr format: : invalid key-value pair: "},
        {{"setxattr", "/a", "user.x=1,,user.y=2"}, "invalid xattr format: user.x=1,,user.y=2: invalid key-value pair: "},
        // A valid first triple does not survive a malformed second one.
        {{"rmxattr", "/a", "user.x", "setxattr", "/b", "user.y"},
         "invalid xattr format: user.y: invalid key-value pair: user.y"},
        {{"SETXATTR", "/a", "user.x=1"}, "unknown action type: SETXATTR"},
        {{"Rmxattr", "/a", "user.x"}, "unknown action type: Rmxattr"},
        {{"chown", "/a", "root"}, "unknown action type: chown"},
        {{"chmod", "/a", "0644"}, "unknown action type: chmod"},
        {{"cp", "/a", "/b"}, "unknown action type: cp"},
        {{"mv", "/a", "/b"}, "unknown action type: mv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = parseFileOperations(c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
    }
    // Through the facade the three wraps come first, outermost first.
    Manager m = NewManager();
    auto r = m.FileOperation({"cp", "/a", "/b"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "failed to process file operations: failed to parse file operation: unknown action type: cp");
}

TEST(FileOperationApply, FilesDirectoriesLinksAndMissingPaths) {
    NEEDS_ROOT();
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
                  ASSERT_TRUE(nstest::mountTmpfs("/srv"));
                  ASSERT_TRUE(nstest::makeDirs("/srv/dir"));
                  ASSERT_TRUE(nstest::writeFile("/srv/file", "x"));
                  ASSERT_TRUE(nstest::writeFile("/srv/target", "t"));
                  ASSERT_EQ(::symlink("/srv/target", "/srv/link"), 0);
                  ASSERT_EQ(::lsetxattr("/srv/target", "user.keep", "t", 1, 0), 0);

                  // Both namespaces, on a file and on a directory; a value keeps its "=".
                  auto r = processFileOperations({"setxattr", "/srv/file", "user.a=1,trusted.b=x=y", "setxattr",
                                                  "/srv/dir", "user.d=dir,trusted.e=2"});
                  ASSERT_TRUE(r) << r.error().text();
                  EXPECT_EQ(attr("/srv/file", "user.a"), "1");
                  EXPECT_EQ(attr("/srv/file", "trusted.b"), "x=y");
                  EXPECT_EQ(attr("/srv/dir", "user.d"), "dir");
                  EXPECT_EQ(attr("/srv/dir", "trusted.e"), "2");

                  // Removal in order; an attribute the file does not carry is fine; a set replaces.
                  r = processFileOperations({"rmxattr", "/srv/file", "trusted.b,user.never", "setxattr",
                                             "/srv/file", "user.a=new", "rmxattr", "/srv/dir", "user.d"});
                  ASSERT_TRUE(r) << r.error().text();
                  EXPECT_EQ(attr("/srv/file", "trusted.b"), "<absent>");
                  EXPECT_EQ(attr("/srv/file", "user.a"), "new");
                  EXPECT_EQ(attr("/srv/dir", "user.d"), "<absent>");
                  EXPECT_EQ(attr("/srv/dir", "trusted.e"), "2");

                  // A link is refused for both actions, naming the absolute path; its target
                  // keeps what it had. A relative path is taken from the working directory.
                  ASSERT_EQ(::chdir("/srv/dir"), 0);
                  r = processFileOperations({"setxattr", "../link", "user.a=1"});
                  ASSERT_FALSE(r);
                  EXPECT_EQ(r.error().text(),
                            "failed to process file operation: cannot set xattr for symlink file /srv/link, "
                            "modify the target file instead");
                  r = processFileOperations({"rmxattr", "/srv/link", "user.keep"});
                  ASSERT_FALSE(r);
                  EXPECT_EQ(r.error().text(),
                            "failed to process file operation: cannot remove xattr from symlink file /srv/link, "
                            "modify the target file instead");
                  EXPECT_EQ(attr("/srv/target", "user.a"), "<absent>");
                  EXPECT_EQ(attr("/srv/target", "user.keep"), "t");
                  r = processFileOperations({"setxattr", "../file", "user.rel=r"});
                  ASSERT_TRUE(r) << r.error().text();
                  EXPECT_EQ(attr("/srv/file", "user.rel"), "r");

                  // A missing path reaches the attribute call, which names it.
                  r = processFileOperations({"setxattr", "/srv/missing", "user.a=1"});
                  ASSERT_FALSE(r);
                  EXPECT_EQ(r.error().text(),
                            "failed to process file operation: failed to set xattr user.a to 1 for file /srv/missing: "
                            "no such file or directory");
                  r = processFileOperations({"rmxattr", "missing", "user.a"});
                  ASSERT_FALSE(r);
                  EXPECT_EQ(r.error().text(),
                            "failed to process file operation: failed to remove xattr user.a for file "
                            "/srv/dir/missing: no such file or directory");

                  // The first failure stops the run: earlier operations stay, later ones never run.
                  r = processFileOperations({"setxattr", "/srv/file", "user.first=1", "setxattr", "/srv/missing",
                                             "user.a=1", "setxattr", "/srv/file", "user.third=3"});
                  ASSERT_FALSE(r);
                  EXPECT_EQ(attr("/srv/file", "user.first"), "1");
                  EXPECT_EQ(attr("/srv/file", "user.third"), "<absent>");
                  // A malformed list applies nothing at all.
                  r = processFileOperations({"setxattr", "/srv/file", "user.none=1", "setxattr", "/srv/file", "abc"});
                  ASSERT_FALSE(r);
                  EXPECT_TRUE(r.error().text().starts_with("failed to parse file operation: ")) << r.error().text();
                  EXPECT_EQ(attr("/srv/file", "user.none"), "<absent>");
              }),
              0);
}

}  // namespace
}  // namespace vt::admin
