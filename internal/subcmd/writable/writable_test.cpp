#include "internal/subcmd/writable/writable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

// Each case runs in a private mount namespace with a tmpfs on /run.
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
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0)
                _exit(2);
            if (c.content) {
                mkdir("/run/tarnwick", 0755);
                int fd = open(vt::writable::kBootedMarker, O_CREAT | O_WRONLY, 0644);
                if (write(fd, c.content, strlen(c.content)) < 0) _exit(2);
                close(fd);
            }
            _exit(vt::writable::writableOverlay() ? 1 : 0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 2);
        EXPECT_EQ(WEXITSTATUS(status) == 1, c.want);
    }
}
