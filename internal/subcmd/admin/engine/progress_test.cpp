// Progress lines as a caller reads them from the status descriptor it passed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/progress.h"
#include "pkg/base/fd.h"
#include "pkg/executil/executil.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::admin {
namespace {

// The helper program is looked up beside the test binary, so both must end up in the same
// directory.
std::string probe() { return nstest::selfDir() + "/progress_probe"; }

const std::string kAllStages =
    "{\"progress\":0,\"description\":\"Starting backup process\"}\n"
    "{\"progress\":10,\"description\":\"Merging modification directories\"}\n"
    "{\"progress\":30,\"description\":\"Checking out system files\"}\n"
    "{\"progress\":50,\"description\":\"Syncing system files\"}\n"
    "{\"progress\":70,\"description\":\"Moving system files\"}\n"
    "{\"progress\":80,\"description\":\"Committing\"}\n"
    "{\"progress\":90,\"description\":\"Checking out deploy directory\"}\n"
    "{\"progress\":100,\"description\":\"Backup completed\"}\n"
    "{\"progress\":55,\"description\":\"\\u003ca\\u0026b\\u003e\"}\n";

TEST(Progress, LinesReachThePipeThatWasPassed) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    UniqueFd readEnd(p[0]), writeEnd(p[1]);
    // The child finds the passed write end as descriptor 3, which is why its argument is "3".
    executil::Cmd cmd{.path = probe(), .args = {"3"}, .extraFds = {writeEnd.get()}};
    auto out = executil::getOutput(cmd);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, "status file, fd closed\n");
    // The child has ended, but this copy of the write end would keep the pipe open, and
    // readAllFd() would wait for an end of file that never comes.
    writeEnd.reset();
    auto lines = readAllFd(readEnd.get());
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, kAllStages);
}

TEST(Progress, AReaderThatWentAwayNeverEndsTheProcess) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ::close(p[0]);
    UniqueFd writeEnd(p[1]);
    // The probe sets SIGPIPE back to its default, which ends a process that writes to a pipe
    // without a reader. Getting the complete output line shows that it ran to its end despite the
    // failing writes.
    executil::Cmd cmd{.path = probe(), .args = {"3"}, .extraFds = {writeEnd.get()}};
    auto out = executil::getOutput(cmd);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, "status file, fd closed\n");
}

TEST(Progress, ADescriptorOfTheProcessItselfGetsNothingAndStaysOpen) {
    // With "own" the probe opens /dev/null itself and exits with 3 unless that lands on descriptor
    // 3, so a successful run proves that the number matched.
    executil::Cmd cmd{.path = probe(), .args = {"3", "own"}};
    auto out = executil::getOutput(cmd);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, "no status file, fd open\n");
    // Nothing was passed as 3 either: no status file, nothing written anywhere.
    executil::Cmd none{.path = probe(), .args = {"3"}};
    out = executil::getOutput(none);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, "no status file, fd closed\n");
    // 1 << 40 does not fit an int; cut to 32 bits it would become 0, the standard input.
    EXPECT_FALSE(StatusFile::fromInherited(uint64_t{1} << 40, "statusFd").present());
}

TEST(Progress, LineFormatAndTheClosedFile) {
    EXPECT_EQ(formatProgressLine(100, "Backup completed"), "{\"progress\":100,\"description\":\"Backup completed\"}\n");
    // A quote and a newline in the description are escaped, so the only raw newline is the one
    // that ends the event.
    EXPECT_EQ(formatProgressLine(-5, "\"q\"\n"), "{\"progress\":-5,\"description\":\"\\\"q\\\"\\n\"}\n");
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    UniqueFd readEnd(p[0]);
    // f takes over p[1] and closes it, so no UniqueFd may hold it as well.
    StatusFile f(p[1], "statusFd");
    ASSERT_TRUE(f.write("x\n"));
    ASSERT_TRUE(f.close());
    auto again = f.write("y\n");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "write statusFd: file already closed");
    EXPECT_EQ(*readAllFd(readEnd.get()), "x\n");
    // A broken pipe in this process too is an error, and SIGPIPE stays unblocked afterwards.
    int q[2];
    ASSERT_EQ(::pipe2(q, O_CLOEXEC), 0);
    ::close(q[0]);
    StatusFile broken(q[1], "statusFd");
    auto w = broken.write("z\n");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "write statusFd: broken pipe");
    sigset_t mask, pending;
    // A null set changes nothing and only reads the current mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGPIPE));
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    ASSERT_TRUE(broken.close());
}

// The scope of a command's descriptor: the first line, the last line of the way out taken, the
// process-wide slot empty and the descriptor closed afterwards; a reader that went away changes
// nothing of that.
TEST(Progress, TheScopeWritesTheFirstAndLastLineOnEveryWayOut) {
    struct Case {
        const char* name;
        bool succeed;
        bool readerGone;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"success", true, false,
         "{\"progress\":0,\"description\":\"Starting\"}\n{\"progress\":40,\"description\":\"Middle\"}\n"
         "{\"progress\":100,\"description\":\"Completed\"}\n"},
        {"failure", false, false,
         "{\"progress\":0,\"description\":\"Starting\"}\n{\"progress\":40,\"description\":\"Middle\"}\n"
         "{\"progress\":100,\"description\":\"Failed\"}\n"},
        {"reader gone", true, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        UniqueFd readEnd(p[0]);
        // Closed before the scope starts, so that even the first line meets a broken pipe.
        if (c.readerGone) readEnd.reset();
        // Shared with the scope, so that the test can still try a write after the destructor has
        // closed the file.
        auto file = std::make_shared<StatusFile>(p[1], "statusFd");
        {
            ProgressScope scope(file, {0, "Starting"}, {100, "Completed"}, {100, "Failed"}, logger(),
                                "failed to close status file: %v");
            EXPECT_EQ(statusFile(), file);
            EmitProgress(40, "Middle");
            if (c.succeed) scope.succeeded();
        }
        EXPECT_EQ(statusFile(), nullptr);
        auto again = file->write("x\n");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().text(), "write statusFd: file already closed");
        if (!c.readerGone) EXPECT_EQ(*readAllFd(readEnd.get()), c.want);
    }
    // Without a descriptor nothing is installed and nothing fails.
    { ProgressScope none(nullptr, {0, "Starting"}, {100, "Completed"}, {100, "Failed"}, logger(), "x: %v"); }
    EXPECT_EQ(statusFile(), nullptr);
}

}  // namespace
}  // namespace vt::admin
