#include "internal/subcmd/writable/writable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "pkg/mount/nstest/nstest.h"

// Each case runs in a private mount namespace and a throwaway root, whose /run is empty.
TEST(WritableOverlay, OnlyTheExactWordCounts) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    struct Case {
        const char* content;  // nullptr: no marker
        bool want;
    };
    const Case cases[] = {
        {nullptr, false}, {"overlay", true}, {"overlay\n", false}, {"remount", false}, {"", false}, {" overlay", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(none)");
        vt::nstest::runInPrivateNamespace([&] {
            if (c.content) {
                ASSERT_TRUE(vt::nstest::makeDirs("/run/tarnwick"));
                ASSERT_TRUE(vt::nstest::writeFile(vt::writable::kBootedMarker, c.content));
            }
            EXPECT_EQ(vt::writable::writableOverlay(), c.want);
        });
    }
}
