// Helpers of the package-tree tests: package trees and outside programs; scratch directories
// and namespace children come from the shared test support (pkg/mount/nstest).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/path.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::debtree::testing {

// Scratch directories come from the namespace helper, so that its children are shown them.
using nstest::TempDir;

inline void mkdirs(const std::string& p, mode_t mode = 0755) { ASSERT_TRUE(file::mkdirAll(p, mode).has_value()) << p; }

inline void writeFile(const std::string& p, const std::string& content, mode_t mode = 0644) {
    ASSERT_TRUE(file::mkdirAll(path::dir(p), 0755).has_value());
    ASSERT_TRUE(file::writeFile(p, content, mode).has_value()) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

inline std::string readFile(const std::string& p) { return file::readFile(p).value_or("<unreadable>"); }

// Runs a program; the test fails when it fails.
inline std::string run(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}) {
    executil::Cmd cmd{.path = program, .args = args, .env = env};
    auto out = executil::getOutput(cmd);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().text());
    return out.value_or("");
}

// Standard output and standard error together, with the way it ended.
inline executil::Combined runCombined(const std::string& program, const std::vector<std::string>& args,
                                      const std::vector<std::string>& env = {}) {
    return executil::combinedOutput(executil::Cmd{.path = program, .args = args, .env = env});
}

inline std::string controlText(const std::string& name, const std::string& version, const std::string& arch,
                               const std::string& extra = "") {
    return "Package: " + name + "\nVersion: " + version + "\nArchitecture: " + arch +
           "\nMaintainer: Test <test@example.org>\n" + extra + "Description: test package " + name + "\n";
}

inline std::string sourceDir() {
    const char* s = std::getenv("VT_SOURCE_DIR");
    return s ? s : "";
}

inline bool isRoot() { return ::geteuid() == 0; }

}  // namespace vt::debtree::testing
