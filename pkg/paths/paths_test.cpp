#include "pkg/paths/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string_view>

namespace vt::paths {
namespace {

inline constexpr std::string_view kA = "/a";
inline constexpr std::string_view kEmpty = "";
inline constexpr std::string_view kB = "/b/c";

// The paths written through another come out exactly as others read them: no character lost,
// none (a closing NUL) added.
TEST(FixedPaths, PathsWrittenThroughTheDataDirectoryAreItsTextAndTheirOwn) {
    struct Case {
        std::string_view got, want;
    };
    const Case cases[] = {
        {kOstreeDataDir, "/persistent/ostree/data/"},
        {kStatusListFile, "/persistent/ostree/data/status.list"},
        {kDataDir, "/persistent/ostree/data"},
        {kJoined<kA, kEmpty, kB>, "/a/b/c"},
        {kJoined<kEmpty>, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(c.got, c.want);
    }
    // The check of the fixed directories covers the data directory.
    EXPECT_NE(std::find(std::begin(kFixedDirs), std::end(kFixedDirs), std::string_view("/persistent/ostree/data")),
              std::end(kFixedDirs));
}

}  // namespace
}  // namespace vt::paths
