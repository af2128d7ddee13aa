// Test support for the file-level components: runs a test body in a private mount namespace
// once on a fresh tmpfs and once on a scratch directory of the temporary directory's own file
// system (ext4 on the build machines), so that both kinds of file system are covered.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "pkg/mount/nstest/nstest.h"

namespace vt::fstest {

struct Scratch {
    std::string dir;   // an empty directory
    bool tmpfs = false;
    std::string name() const { return tmpfs ? "tmpfs" : "temp-dir"; }
};

inline bool needsRoot() { return ::geteuid() != 0; }

// Calls body(scratch) for the tmpfs and the temporary-directory scratch, each time in a new
// private mount namespace; the directories are removed afterwards.
inline void onEachFs(const std::function<void(const Scratch&)>& body) {
    if (needsRoot()) GTEST_SKIP() << "needs root for a private mount namespace";
    for (bool tmpfs : {true, false}) {
        std::string dir = nstest::makeTempDir(tmpfs ? "vt-fs-tmpfs" : "vt-fs-disk");
        ASSERT_FALSE(dir.empty());
        SCOPED_TRACE(tmpfs ? "on tmpfs" : "on the temporary directory");
        nstest::runInPrivateNamespace([&] {
            if (tmpfs) {
                ASSERT_TRUE(nstest::mountTmpfs(dir, "mode=0755"));
            }
            body(Scratch{dir, tmpfs});
        });
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

}  // namespace vt::fstest
