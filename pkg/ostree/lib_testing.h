// Test support for the in-process repository operations (lib_test.cpp, prune_test.cpp): a bare
// repository in a temporary directory holding one commit, "base", of a small tree with a setuid
// file, a link and a whiteout; and the `ostree` program run on it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/error.h"
#include "pkg/executil/executil.h"
#include "pkg/ostree/ostree.h"
#include "pkg/ostree/pull/testrepo.h"

namespace vt::ostree::libtest {

class LibRepo : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        repo = tmp.path() + "/repo";
        tree = tmp.path() + "/tree";
        ASSERT_TRUE(Init("bare", repo).has_value());
        std::filesystem::create_directories(tree + "/usr/bin");
        std::filesystem::create_directories(tree + "/etc");
        testrepo::writeFile(tree + "/usr/bin/tool", "tool");
        testrepo::writeFile(tree + "/etc/conf", "a=1\n");
        testrepo::writeFile(tree + "/etc/.ostree-wh.gone", "");
        ASSERT_EQ(::chmod((tree + "/usr/bin/tool").c_str(), 04755), 0);
        ASSERT_EQ(::symlink("conf", (tree + "/etc/link").c_str()), 0);
        commit = Commit(repo, "base", tree).value();
    }

    testrepo::TempDir tmp;
    std::string repo;
    std::string tree;
    std::string commit;
};

inline Result<void> runOstree(std::vector<std::string> args) {
    return executil::run(executil::Cmd{.path = "/usr/bin/ostree", .args = std::move(args)});
}

inline Result<void> fsck(const std::string& repo) { return runOstree({"fsck", "--repo=" + repo}); }

}  // namespace vt::ostree::libtest
