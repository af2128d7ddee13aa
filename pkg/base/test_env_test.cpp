#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace {

// Tests find built programs and fixtures through these two variables.
TEST(TestEnvironment, BuildAndSourceDirsAreSet) {
    const char* build = getenv("VT_BUILD_DIR");
    const char* source = getenv("VT_SOURCE_DIR");
    ASSERT_NE(build, nullptr);
    ASSERT_NE(source, nullptr);
    struct stat st {};
    EXPECT_EQ(stat((std::string(source) + "/pkg/base/error.h").c_str(), &st), 0) << source;
    EXPECT_EQ(stat((std::string(build) + "/CMakeCache.txt").c_str(), &st), 0) << build;
}

}  // namespace
