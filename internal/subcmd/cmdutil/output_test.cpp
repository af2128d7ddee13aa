/*
 * Checks the exact bytes that handleError, SendOutputMsg and OutputInJSONFormat write, along with
 * exit statuses and logged warnings. Each check runs its call inside capture(), which points
 * descriptors 1 and 2 at temporary files, hooks a collecting backend into two loggers and hands
 * everything back as a Captured. The table from ruleCases() serves both the JSON and the text
 * test, so one error is held against both of its forms. The JSON switch is process-wide, which is
 * why the tests set it themselves and the fixture clears it again.
 */
#include "internal/subcmd/cmdutil/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include "internal/errtypes/errtypes.h"
#include "pkg/log/log.h"

namespace vt::cmdutil {
namespace {

using errtypes::newDiskFullError;
using errtypes::newLockError;
using errtypes::newOperationError;
using errtypes::newPermissionDeniedError;
using errtypes::OperationError;
using errtypes::ReasonBusy;
using errtypes::ReasonMkdirFailed;
using errtypes::ReasonOpenFailed;

// Collects what a logger writes, so the warnings can be checked.
class CaptureBackend : public vt::log::Backend {
public:
    // The vector is borrowed and must outlive the backend; capture() removes the backend before it
    // returns the vector.
    explicit CaptureBackend(std::vector<std::string>* lines) : lines_(lines) {}
    Result<void> close() override { return {}; }
    Result<void> log(vt::log::Priority, const std::string& text) override {
        lines_->push_back(text);
        return {};
    }
    // This is the name by which capture() finds the backend again to remove it.
    std::string typeName() const override { return "capture"; }

private:
    std::vector<std::string>* lines_;
};

struct Captured {
    std::string out;
    std::string err;
    std::vector<std::string> entryLog;  // "vantrel"
    std::vector<std::string> utilLog;   // "vantrel/subcmd/cmdutil"
    // Starts at a value handleError does not return, so a status that was never filled in cannot
    // pass for a result.
    int status = -1;
};

std::string readBack(int fd) {
    std::string s;
    // The duplicated descriptor shares its offset with this one, so after the writes the position
    // is at the end and reading would yield nothing.
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

// The name is removed at once, so the file vanishes with its last descriptor. A file also takes
// output of any length before someone reads it, where a full pipe would block the writer.
int tempFd() {
    char name[] = "/tmp/cmdutil-output-XXXXXX";
    int fd = mkostemp(name, O_CLOEXEC);
    unlink(name);
    return fd;
}

// Runs `fn` with descriptors 1 and 2 on temporary files and the loggers captured.
template <class F>
Captured capture(F fn) {
    Captured c;
    std::vector<std::pair<vt::log::Logger*, std::vector<std::string>*>> hooked;
    // The loggers are found by name because output.cpp keeps its references to itself. A name that
    // matches nothing hooks nothing, and the matching list then stays empty.
    for (auto* l : vt::log::allLoggers()) {
        if (l->name() == "vantrel") hooked.emplace_back(l, &c.entryLog);
        if (l->name() == "vantrel/subcmd/cmdutil") hooked.emplace_back(l, &c.utilLog);
    }
    for (auto& [l, lines] : hooked) l->addBackend(std::make_unique<CaptureBackend>(lines));

    // Text still waiting in the stdio buffers has to leave before the switch, or it could land in
    // the temporary files and count as output of fn.
    fflush(stdout);
    fflush(stderr);
    int outFd = tempFd(), errFd = tempFd();
    int savedOut = dup(1), savedErr = dup(2);
    dup2(outFd, 1);
    dup2(errFd, 2);
    // fn has to return normally, since the lines after it give the process its own descriptors
    // back.
    c.status = fn();
    // The originals return before anything is read, so a failure reported later by the test
    // reaches the real output.
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    c.out = readBack(outFd);
    c.err = readBack(errFd);
    close(outFd);
    close(errFd);

    for (auto& [l, lines] : hooked) l->removeBackend("capture");
    return c;
}

// Looks for a part of a line, so the expected text need not cover all that the logger passes on.
bool hasLine(const std::vector<std::string>& lines, std::string_view want) {
    for (const auto& l : lines)
        if (l.find(want) != std::string::npos) return true;
    return false;
}

class JsonModeTest : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so JSON mode cannot leak into the next test.
    void TearDown() override { setJsonMode(false); }
};

// One error with the complete output it must give in each mode, final newline included.
struct RuleCase {
    const char* name;
    vt::Error err;
    std::string jsonLine;  // the envelope in JSON mode
    std::string textLine;  // the line on stderr in text mode
};

std::vector<RuleCase> ruleCases() {
    vt::Error busy = vt::sysError("flock", "/run/vantrel/global.lock", EWOULDBLOCK);
    vt::Error denied = vt::sysError("mkdir", "/run/vantrel", EACCES);
    return {
        {"lock busy", vt::newError("failed to lock: %w", newLockError(busy, ReasonBusy)),
         R"({"code":1,"message":"failed","error":{"code":"000001","message":["another instance is running, please wait for it to finish."]},"data":null})"
         "\n",
         "Error: failed to lock: flock /run/vantrel/global.lock: resource temporarily unavailable\n"},
        {"lock mkdir failed", newLockError(denied, ReasonMkdirFailed),
         R"({"code":1,"message":"failed","error":{"code":"000002","message":["failed to lock global, are you root?"]},"data":null})"
         "\n",
         "Error: mkdir /run/vantrel: permission denied\n"},
        {"lock open failed", newLockError(denied, ReasonOpenFailed),
         R"({"code":1,"message":"failed","error":{"code":"000002","message":["failed to lock global, are you root?"]},"data":null})"
         "\n",
         "Error: mkdir /run/vantrel: permission denied\n"},
        {"permission denied", vt::newError("prepare: %w", newPermissionDeniedError(denied)),
         R"({"code":1,"message":"failed","error":{"code":"000000","message":["permission denied, are you root?"]},"data":null})"
         "\n",
         "Permission denied: mkdir /run/vantrel: permission denied\n"},
        {"operation error",
         vt::newError("enable: %w", newOperationError({"030002", {"set whitelist failed.", "invalid directory format.",
                                                                  "dir <a&b>"}},
                                                      Json{{"dirs", Json::array({"/x"})}})),
         R"({"code":1,"message":"failed","error":{"code":"030002","message":["set whitelist failed.","invalid directory format.","dir \u003ca\u0026b\u003e"]},"data":{"dirs":["/x"]}})"
         "\n",
         "Error: enable: set whitelist failed. invalid directory format. dir <a&b>\n"},
        {"disk full", vt::newError("merge: %w", newDiskFullError("/sysroot")),
         R"({"code":1,"message":"failed","error":{"code":"000005","message":["insufficient available disk space to complete this operation."]},"data":{"path":"/sysroot"}})"
         "\n",
         "Error: merge: disk full, path: /sysroot\n"},
        {"any other", vt::newError("read <conf> & more: %w", vt::sysError("open", "/etc/x", ENOENT)),
         R"({"code":1,"message":"failed","error":{"code":"000003","message":["operation failed, please try again.","Error: read \u003cconf\u003e \u0026 more: open /etc/x: no such file or directory"]},"data":null})"
         "\n",
         "Error: read <conf> & more: open /etc/x: no such file or directory\n"},
    };
}

TEST_F(JsonModeTest, HandleErrorRulesInJsonMode) {
    setJsonMode(true);
    for (const auto& c : ruleCases()) {
        SCOPED_TRACE(c.name);
        auto got = capture([&] { return handleError(c.err); });
        EXPECT_EQ(got.status, 1);
        // Comparing the whole output also proves that just one envelope was written.
        EXPECT_EQ(got.out, c.jsonLine);
        // In JSON mode nothing goes to standard error, so the envelope is the caller's full
        // answer.
        EXPECT_EQ(got.err, "");
    }
}

TEST_F(JsonModeTest, HandleErrorRulesInTextMode) {
    setJsonMode(false);
    for (const auto& c : ruleCases()) {
        SCOPED_TRACE(c.name);
        auto got = capture([&] { return handleError(c.err); });
        EXPECT_EQ(got.status, 1);
        // Text mode keeps standard output empty on failure, so a caller reading results from it
        // does not meet an error line.
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, c.textLine);
    }
}

TEST_F(JsonModeTest, NoErrorIsSuccessWithoutOutput) {
    for (bool json : {false, true}) {
        setJsonMode(json);
        // An empty error prints nothing in JSON mode either: handleError writes no success
        // envelope, which is left to the command's own output calls.
        auto got = capture([] { return handleError(vt::Error()); });
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, "");
        EXPECT_TRUE(got.entryLog.empty());
    }
}

// Whichever is wrapped inside the other, the lock rule wins; the warning still shows the
// operation error's messages and data.
TEST_F(JsonModeTest, LockRuleWinsOverOperationError) {
    setJsonMode(true);
    vt::Error lock = newLockError(vt::Error("lock held"), ReasonBusy);
    errtypes::Error rec{"010004", {"snapshot validation failed.", "detail"}};
    Json data = {{"id", "3"}};
    // The same two types nested both ways. A rule order based on depth would answer the first case
    // with 010004 and not with 000001.
    struct Case {
        const char* name;
        vt::Error err;
    } cases[] = {
        {"operation outside", vt::Error::withPayload("outer", OperationError{rec, data}, &lock)},
        {"lock outside", newLockError(vt::newError("x: %w", newOperationError(rec, data)), ReasonBusy)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = capture([&] { return handleError(c.err); });
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.out,
                  R"({"code":1,"message":"failed","error":{"code":"000001","message":["another instance is running, please wait for it to finish."]},"data":null})"
                  "\n");
        // The envelope's data is null under the lock rule, so the log is where the operation's
        // data still shows. The messages print as a bracketed list, and {"id":"3"} as {3} without
        // its key.
        EXPECT_TRUE(hasLine(got.entryLog, "Encountered an error: [snapshot validation failed. detail], data: {3}"))
            << (got.entryLog.empty() ? "" : got.entryLog[0]);
    }
}

TEST_F(JsonModeTest, WarningLine) {
    setJsonMode(false);
    // An error that is no operation error is logged by its text alone, without a data part.
    auto got = capture([] { return handleError(vt::newError("boom %d", 7)); });
    EXPECT_TRUE(hasLine(got.entryLog, "Encountered an error: boom 7")) << (got.entryLog.empty() ? "" : got.entryLog[0]);
    // An operation error made without data holds a null, which the warning prints as <nil>.
    got = capture([] { return handleError(newOperationError({"000004", {"operation not supported."}})); });
    EXPECT_TRUE(hasLine(got.entryLog, "Encountered an error: [operation not supported.], data: <nil>"))
        << (got.entryLog.empty() ? "" : got.entryLog[0]);
}

TEST_F(JsonModeTest, SendOutputMsg) {
    setJsonMode(true);
    // The format and its arguments are dropped in JSON mode, so "snap<1>" must not turn up
    // anywhere in the envelope.
    auto got = capture([] {
        SendOutputMsg("deleted %s of %d", "snap<1>", 3);
        return 0;
    });
    EXPECT_EQ(got.out, "{\"code\":0,\"message\":\"success\",\"error\":null,\"data\":null}\n");
    EXPECT_EQ(got.err, "");

    setJsonMode(false);
    got = capture([] {
        SendOutputMsg("deleted %s of %d", "snap<1>", 3);
        return 0;
    });
    EXPECT_EQ(got.out, "deleted snap<1> of 3\n");
    // Even without arguments the text goes through the formatter, so a literal percent sign has to
    // be doubled.
    got = capture([] {
        SendOutputMsg("100%% done");
        return 0;
    });
    EXPECT_EQ(got.out, "100% done\n");
}

TEST_F(JsonModeTest, OutputInJSONFormat) {
    errtypes::Error rec{"000004", {"operation not supported."}};
    // The key b stands before a on purpose: sorted keys would swap them in the result. The string
    // holds the real character U+2028, whereas the expected text is a raw literal and so holds the
    // six characters of its escape.
    Json data = {{"b", 1}, {"a", Json::array()}, {"line", "x\u2028y"}};
    struct Case {
        const char* name;
        const errtypes::Error* rec;
        const Json* data;
        std::string want;
    } cases[] = {
        {"nothing", nullptr, nullptr, R"({"code":0,"message":"success","error":null,"data":null})"},
        {"data keeps key order", nullptr, &data,
         R"({"code":0,"message":"success","error":null,"data":{"b":1,"a":[],"line":"x\u2028y"}})"},
        {"failure without data", &rec, nullptr,
         R"({"code":1,"message":"failed","error":{"code":"000004","message":["operation not supported."]},"data":null})"},
    };
    // The code follows from the record alone: data without a record is a success, and a record
    // without data is a failure whose data is null.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = capture([&] {
            OutputInJSONFormat(c.rec, c.data);
            return 0;
        });
        EXPECT_EQ(got.out, c.want + "\n");
    }
}

TEST_F(JsonModeTest, UnencodableDataIsDroppedWithAWarning) {
    setJsonMode(true);
    // The NaN sits inside an object, so the check has to descend to find it.
    Json data = {{"size", std::numeric_limits<double>::quiet_NaN()}};
    auto got = capture([&] {
        OutputInJSONFormat(nullptr, &data);
        return 0;
    });
    // No partial line may appear: a reader gets a complete envelope or nothing.
    EXPECT_EQ(got.out, "");
    // This warning goes to the output code's own logger, not to the one that takes the errors of
    // commands.
    EXPECT_TRUE(hasLine(got.utilLog, "Failed to marshal json: json: unsupported value: NaN"));

    // The exit status of a failure does not depend on its envelope being written.
    got = capture([&] { return handleError(newOperationError({"000003", {"x"}}, data)); });
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
}

}  // namespace
}  // namespace vt::cmdutil
