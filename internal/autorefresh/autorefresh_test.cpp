/*
 * Checks how the content of the PID file becomes a number or an error text. Each case writes the
 * real path inside a private namespace with a tmpfs on /run, so a PID file of the host is neither
 * read nor changed.
 */
#include "internal/autorefresh/autorefresh.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "pkg/paths/paths.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::autorefresh {
namespace {

TEST(AutoRefreshPid, Parsing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    int status = nstest::runInPrivateNamespace([] {
        if (!nstest::mountTmpfs("/run")) {
            ADD_FAILURE() << "no tmpfs on /run";
            _exit(1);
        }
        const std::string file(paths::kAutoRefreshPidFile);
        struct Case {
            const char* content;  // nullptr: no file
            int pid;              // expected on success
            std::string error;    // expected failure text
        };
        // Leading spaces and trailing text are accepted, while a leading newline is an error. Zero
        // and negative numbers come back as values, not as errors.
        const Case cases[] = {
            {nullptr, 0, "failed to read PID file: open /run/orvane-immutable-auto-refresh.pid: no such file or directory"},
            {"42", 42, ""},
            {"  42\n", 42, ""},
            {"42abc", 42, ""},
            {"0", 0, ""},
            {"-3", -3, ""},
            {"abc", 0, "failed to parse PID: expected integer"},
            {"\n42", 0, "failed to parse PID: unexpected newline"},
            {"", 0, "failed to parse PID: unexpected EOF"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.content ? c.content : "(none)");
            ::unlink(file.c_str());
            // The file of the previous case is already gone here, so a null content really tests a
            // missing file.
            if (c.content) {
                ASSERT_TRUE(nstest::writeFile(file, c.content));
            }
            auto r = getAutoRefreshPID();
            // Success and failure are both turned into text, so a mismatch of kind, such as "42"
            // against "error: ...", shows in one comparison.
            std::string got = r ? std::to_string(*r) : "error: " + r.error().text();
            std::string want = c.error.empty() ? std::to_string(c.pid) : "error: " + c.error;
            EXPECT_EQ(got, want);
        }
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vt::autorefresh
