/*
 * Checks that clean-up steps run, stay quiet when dismissed and report failures, and that
 * directory streams and opened descriptors behave as their callers need. The guard tests let
 * objects die at the end of an inner block, then compare what ran and what was reported, in order.
 * Warnings are collected by a sink given to the stack or by WarnCapture, which replaces the shared
 * one.
 */
#include "pkg/base/guard.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/base/dir.h"
#include "pkg/base/fd.h"

namespace vt {
namespace {

TEST(CleanupStack, RunsInReverseAndReportsFailures) {
    std::vector<std::string> order, warned;
    {
        // The vectors are declared outside the block, so they outlive the stack whose destructor
        // fills them.
        CleanupStack cs([&](const std::string& what, const Error& e) { warned.push_back(what + ": " + e.text()); });
        cs.push("first", [&] { order.push_back("first"); });
        // A failure in the middle must not stop the walk: first still has to run after it.
        cs.push("second", [&]() -> Result<void> {
            order.push_back("second");
            return errorf("busy");
        });
        cs.push("third", [&] { order.push_back("third"); });
    }
    EXPECT_EQ(order, (std::vector<std::string>{"third", "second", "first"}));
    EXPECT_EQ(warned, (std::vector<std::string>{"second: busy"}));
}

TEST(ScopeGuard, DismissKeeps) {
    int runs = 0;
    {
        ScopeGuard g([&] { ++runs; });
        g.dismiss();
    }
    {
        ScopeGuard g([&] { ++runs; });
    }
    EXPECT_EQ(runs, 1);
}

// Captures what failed clean-up steps report while it lives.
class WarnCapture {
public:
    // The sink holds this object's address, so a capture must stay where it was built while
    // installed.
    WarnCapture() {
        setCleanupWarnSink([this](const std::string& what, const Error& e) { lines.push_back(what + ": " + e.text()); });
    }
    // Removes the sink before lines is destroyed, so a later warning cannot write into a dead
    // object.
    ~WarnCapture() { setCleanupWarnSink(nullptr); }
    std::vector<std::string> lines;
};

TEST(ScopeGuard, AFailedStepIsAWarning) {
    WarnCapture warn;
    {
        ScopeGuard named("remove /x", [] { return Result<void>(errorf("busy")); });
        ScopeGuard unnamed([]() -> Result<void> { return errorf("gone"); });
        ScopeGuard fine("close", [] { return ok(); });
        // Throws an int, not an exception class, so it takes a catch-all handler to turn it into a
        // warning.
        ScopeGuard threw("flush", []() -> Result<void> { throw 1; });
        ScopeGuard dismissed("never", [] { return Result<void>(errorf("not run")); });
        dismissed.dismiss();
    }
    // Locals die in reverse order of declaration, so the flush line comes first; the guard built
    // without a name reports as clean up.
    EXPECT_EQ(warn.lines, (std::vector<std::string>{"flush: clean-up step threw", "clean up: gone", "remove /x: busy"}));
}

TEST(CleanupStack, WithoutASinkWarnsThroughTheCleanupSink) {
    WarnCapture warn;
    {
        CleanupStack cs;
        cs.push("unmount /m", []() -> Result<void> { return errorf("device or resource busy"); });
    }
    EXPECT_EQ(warn.lines, (std::vector<std::string>{"unmount /m: device or resource busy"}));
}

TEST(DirStream, ListsWithoutDotsAndReportsErrors) {
    auto missing = DirStream::open("/nonexistent/dir");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "open /nonexistent/dir: no such file or directory");
    EXPECT_TRUE(isErrno(missing.error(), ENOENT));
    auto notDir = DirStream::open("/dev/null");
    ASSERT_FALSE(notDir);
    EXPECT_TRUE(isErrno(notDir.error(), ENOTDIR));

    // /proc/self/fd lists at least the stream's own descriptor, which is close-on-exec.
    auto d = DirStream::open("/proc/self/fd");
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_TRUE(fcntl(d->fd(), F_GETFD) & FD_CLOEXEC);
    std::vector<std::string> names;
    for (;;) {
        auto e = d->next();
        ASSERT_TRUE(e) << e.error().text();
        // An empty value inside a successful result marks the end of the listing.
        if (!*e) break;
        names.push_back((*e)->d_name);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), std::to_string(d->fd())), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "."), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), ".."), names.end());

    // A stream over a directory descriptor leaves that descriptor open and its offset alone.
    int dirfd = ::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    {
        auto at = DirStream::openAt(dirfd, "/proc/self");
        ASSERT_TRUE(at) << at.error().text();
        auto first = at->next();
        ASSERT_TRUE(first && *first);
    }
    EXPECT_NE(fcntl(dirfd, F_GETFD), -1);
    // Reading an entry through a shared offset would have moved it from 0.
    EXPECT_EQ(::lseek(dirfd, 0, SEEK_CUR), 0);
    ::close(dirfd);
}

TEST(UniqueFd, OpensCloseOnExec) {
    auto fd = openFd("/dev/null", O_RDONLY);
    ASSERT_TRUE(fd);
    // The call passed just O_RDONLY, so the close-on-exec flag has to come from openFd.
    EXPECT_TRUE(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
    auto missing = openFd("/nonexistent/x", O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "open /nonexistent/x: no such file or directory");
    EXPECT_TRUE(isErrno(missing.error(), ENOENT));
}

}  // namespace
}  // namespace vt
