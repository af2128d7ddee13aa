#include "internal/subcmd/cmdutil/statusfd/statusfd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "internal/global/global.h"
#include "pkg/base/fd.h"
#include "pkg/executil/executil.h"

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

// The body of the table's children: what the process inherited is recorded when it starts, so
// each case runs in a process of its own, started with the descriptors of the case. It takes
// the number of the case, writes one line and prints what became of both.
TEST(StatusFileChild, TakesTheDescriptor) {
    const char* mode = std::getenv("VT_STATUSFD_CHILD");
    if (!mode) GTEST_SKIP() << "run by StatusFile.TakesOnlyWhatWasPassedAndIsStillOpen";
    const std::string m = mode;
    uint64_t number = 3;
    if (m == "own") {
        // The process's own file under the default number: a log socket, or this one.
        if (::fcntl(3, F_GETFD) == -1) {
            int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            if (fd != 3) {
                ASSERT_EQ(::dup3(fd, 3, O_CLOEXEC), 3);
                ::close(fd);
            }
        }
    } else if (m == "closed since") {
        ::close(3);
    } else if (m == "too large") {
        number = (uint64_t{1} << 32) + 3;  // 3 once cut to an int
    } else if (m == "not open") {
        number = 5;
    }
    StatusFile status = StatusFile::fromInherited(number, "statusFd");
    std::string verdict = status.present() ? "taken " + std::to_string(status.fd()) : "none";
    if (auto w = status.write("line\n"); !w) verdict += ", " + w.error().text();
    if (m == "own") verdict += ::fcntl(3, F_GETFD) == -1 ? ", 3 closed" : ", 3 open";
    std::printf("verdict: %s\n", verdict.c_str());
}

// Which descriptors a command takes: only one the caller passed and that is still open, of any
// kind and mode (a write it refuses fails, and that is the caller's warning); never a number of
// the process's own, nor one that only matches once cut to an int.
TEST(StatusFile, TakesOnlyWhatWasPassedAndIsStillOpen) {
    char self[PATH_MAX];
    ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(len, 0);
    self[len] = '\0';
    enum class Pass { Nothing, Pipe, File, ReadOnly };
    struct Case {
        std::string name;
        Pass pass;
        std::string verdict;
        std::string written;  // what reached the pipe or the file
    };
    const std::vector<Case> cases = {
        {"a pipe", Pass::Pipe, "taken 3", "line\n"},
        {"a regular file", Pass::File, "taken 3", "line\n"},
        {"read only", Pass::ReadOnly, "taken 3, write statusFd: bad file descriptor", ""},
        {"not open", Pass::Pipe, "none", ""},
        {"own", Pass::Nothing, "none, 3 open", ""},
        {"closed since", Pass::Pipe, "none", ""},
        {"too large", Pass::Pipe, "none", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pipe's reading end, or the file (a memory file: nothing lands on a disk).
        UniqueFd readEnd, passed;
        if (c.pass == Pass::Pipe) {
            int p[2];
            ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
            readEnd.reset(p[0]);
            passed.reset(p[1]);
        } else if (c.pass != Pass::Nothing) {
            readEnd.reset(::memfd_create("status", MFD_CLOEXEC));
            ASSERT_TRUE(readEnd);
            std::string again = "/proc/self/fd/" + std::to_string(readEnd.get());
            passed.reset(::open(again.c_str(), (c.pass == Pass::File ? O_WRONLY : O_RDONLY) | O_CLOEXEC));
            ASSERT_TRUE(passed);
        }
        executil::Cmd cmd{.path = self,
                          .args = {"--gtest_filter=StatusFileChild.TakesTheDescriptor"},
                          .env = {"VT_STATUSFD_CHILD=" + c.name}};
        if (passed) cmd.extraFds = {passed.get()};
        auto out = executil::getOutput(cmd);
        ASSERT_TRUE(out) << out.error().text();
        auto at = out->find("verdict: ");
        ASSERT_NE(at, std::string::npos) << *out;
        EXPECT_EQ(out->substr(at + 9, out->find('\n', at) - at - 9), c.verdict);
        passed.reset();
        if (readEnd) {
            std::string got(64, '\0');
            ssize_t n = c.pass == Pass::Pipe ? ::read(readEnd.get(), got.data(), got.size())
                                             : ::pread(readEnd.get(), got.data(), got.size(), 0);
            ASSERT_GE(n, 0);
            EXPECT_EQ(got.substr(0, static_cast<size_t>(n)), c.written);
        }
    }
}

}  // namespace
}  // namespace vt::cmdutil
