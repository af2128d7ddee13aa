#include "internal/subcmd/cmdutil/statusfd/statusfd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "internal/global/global.h"

namespace vt::cmdutil {
namespace {

// A reader that closed its end: the write fails with the descriptor's name, and the process,
// whose SIGPIPE has the default disposition here, goes on with nothing blocked or pending.
TEST(StatusFile, AClosedReaderIsAnErrorNotTheEnd) {
    ::signal(SIGPIPE, SIG_DFL);
    int q[2];
    ASSERT_EQ(::pipe2(q, O_CLOEXEC), 0);
    ::close(q[0]);
    StatusFile broken(q[1], "statusFd");
    for (int i = 0; i < 2; ++i) {
        auto w = broken.write("dlstatus:1:42.5000:\n");
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().text(), "write statusFd: broken pipe");
    }
    sigset_t mask, pending;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGPIPE));
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    ASSERT_TRUE(broken.close());
    auto again = broken.write("x\n");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "write statusFd: file already closed");
}

// No status file: nothing is written and nothing fails; a descriptor the process opened itself
// is none either.
TEST(StatusFile, NoneAndOwnDescriptors) {
    global::recordInheritedFds();
    StatusFile none;
    EXPECT_FALSE(none.present());
    EXPECT_TRUE(none.write("x\n"));
    EXPECT_FALSE(StatusFile::fromInherited(-1).present());
    int own = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    EXPECT_FALSE(StatusFile::fromInherited(own).present());
    ::close(own);
}

}  // namespace
}  // namespace vt::cmdutil
