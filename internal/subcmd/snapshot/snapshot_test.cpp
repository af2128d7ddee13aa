// The snapshot command tree as the user and calling programs see it, over a stand-in manager:
// text and JSON answers byte for byte, the argument rules, the writable guard's refusals, the
// history entry, and the progress lines of create on a descriptor that was passed in (and on no
// other). Each case runs in a throwaway root in the zone UTC+8.
#include "internal/subcmd/snapshot/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "internal/global/global.h"
#include "internal/subcmd/admin/engine/progress.h"
#include "internal/subcmd/cmdutil/output.h"
#include "internal/subcmd/snapshot/commands.h"
#include "internal/subcmd/snapshot/manager/errors.h"
#include "pkg/base/fd.h"
#include "pkg/cli/cli.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::snapshot {
namespace {

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function the
// test body would carry on. The private namespace and the tmpfs mount of inRoot need the
// privilege.
#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

using interfaces::Config2;
using interfaces::Snapshot2;

// serial sets the place in the listing, whatever the ID or the order of insertion. IsIncremental
// is fixed because no answer checked here shows it.
Snapshot2 entry(int64_t serial, std::string name, std::string desc, int64_t time, bool optShared = true) {
    Snapshot2 s;
    s.Serial = serial;
    s.Name = std::move(name);
    s.Desc = std::move(desc);
    s.IsIncremental = true;
    s.SupportsOptShared = optShared;
    s.Time = time;
    return s;
}

// 2024-03-01 10:20:30 in UTC+8.
constexpr int64_t kMarch1 = 1709259630;

// What the commands asked for, and what they get.
struct Calls {
    // One line per operation in call order, noted before the result is decided, so a failed
    // operation is logged too. An empty log proves that a command stopped before it reached the
    // manager.
    std::vector<std::string> log;
    Config2 list;
    std::optional<Error> fail;  // every operation fails with it
};

// Stands in for the real manager and keeps its state in a shared Calls. run installs a new
// FakeManager each time, so the shared pointer is what lets the log and the stored snapshots
// outlive a run.
class FakeManager : public interfaces::AbstractSnapShotManager {
public:
    explicit FakeManager(std::shared_ptr<Calls> c) : c_(std::move(c)) {}
    Result<std::string> Create(const std::string& name, const std::string& desc) override {
        c_->log.push_back("Create " + name + "|" + desc);
        // Emitted before the failure check: the "failed" child case expects this line at 85
        // between the start line and the closing failure line.
        admin::EmitProgress(85, "Backing up extra var files");
        if (c_->fail) return Unexpected(*c_->fail);
        // The create command reads the new snapshot back with Get, so it must be found under the
        // returned ID. The fixed time makes the JSON answer predictable.
        c_->list.Snapshots["00aa11bb22cc33dd"] = entry(9, name, desc, kMarch1);
        return std::string("00aa11bb22cc33dd");
    }
    Result<void> CreateToFile(const std::string& path) override {
        c_->log.push_back("CreateToFile " + path);
        if (c_->fail) return Unexpected(*c_->fail);
        return {};
    }
    Result<void> Delete(const std::string& id) override {
        c_->log.push_back("Delete " + id);
        if (c_->fail) return Unexpected(*c_->fail);
        return {};
    }
    // Answers from the stored list alone and does not look at fail. A missing ID gives error
    // 010005 carrying the ID, which the JSON answer shows as its data.
    Result<Snapshot2> Get(const std::string& id) override {
        c_->log.push_back("Get " + id);
        auto it = c_->list.Snapshots.find(id);
        if (it == c_->list.Snapshots.end()) return Unexpected(newSnapshotError("010005", id));
        return it->second;
    }
    Result<Config2> GetAll() override {
        c_->log.push_back("GetAll");
        if (c_->fail) return Unexpected(*c_->fail);
        return c_->list;
    }
    Result<void> Modify(const std::string& id, const std::string& name, const std::string& desc) override {
        c_->log.push_back("Modify " + id + "|" + name + "|" + desc);
        if (c_->fail) return Unexpected(*c_->fail);
        return {};
    }
    Result<void> RollBack(const std::string& id, interfaces::DeleteOthers deleteOthers) override {
        // The suffix makes the flag visible in the log: with -d the line reads "RollBack id1
        // delete-others", without it "RollBack id1".
        c_->log.push_back("RollBack " + id + (deleteOthers == interfaces::DeleteOthers::Yes ? " delete-others" : ""));
        admin::EmitProgress(50, "Preparing for deploy");
        if (c_->fail) return Unexpected(*c_->fail);
        return {};
    }
    Result<void> RollBackFromFile(const std::string& path) override {
        c_->log.push_back("RollBackFromFile " + path);
        if (c_->fail) return Unexpected(*c_->fail);
        return {};
    }

private:
    std::shared_ptr<Calls> c_;
};

struct Output {
    int status = 0;
    std::string out, err;
};

// Runs `vantrel ARGS...` through a tree as the program builds it (its root's hooks reduced to
// --json), with the stand-in manager, and reports the error as the program does.
// The test runner may pass descriptors of its own (3 under CTest), which would count as passed
// status descriptors: in-process runs of create name one that nobody passed.
constexpr const char* kNoStatusFd = "--status-fd=1000";

// When set, standard output during a run is this descriptor instead of the capture file.
int gStdout = -1;

Output run(const std::shared_ptr<Calls>& calls, std::vector<std::string> args) {
    // Puts the option straight after the command name, so "snapshot create n d" becomes "snapshot
    // create --status-fd=1000 n d". The child processes are exempt because they test the
    // descriptor itself.
    for (const char* progressing : {"create", "rollback"})
        if (std::find(args.begin(), args.end(), progressing) != args.end() && !std::getenv("VT_SNAPSHOT_CREATE_CHILD"))
            args.insert(std::find(args.begin(), args.end(), progressing) + 1, kNoStatusFd);
    // Lets the root's --json hook run as well as a command's own guard, so that a refusal by the
    // guard can still be answered in JSON.
    cli::setTraverseRunHooks(true);
    cli::Command root("vantrel");
    root.silenceErrors = true;
    root.silenceUsage = true;
    root.persistentFlags().addBool("json", 'j', false, "json");
    root.persistentPreRun = [](cli::Command& leaf, const std::vector<std::string>&) -> Result<void> {
        cmdutil::setJsonMode(TRY(leaf.getBool("json")));
        return {};
    };
    AddTo(root);
    // Has to follow AddTo, which installs the real manager itself.
    setSnapshotManager(std::make_unique<FakeManager>(calls));

    // Empties the stdio buffers before descriptors 1 and 2 are switched, so earlier test output
    // does not land in the capture. The second flush, before the switch back, pushes the command's
    // own buffered output into it.
    std::fflush(nullptr);
    int saved1 = ::dup(1), saved2 = ::dup(2);
    int o = ::open("/tmp/captured.out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int e = ::open("/tmp/captured.err", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(gStdout >= 0 ? gStdout : o, 1);
    ::dup2(e, 2);
    // The mode is process-wide and would linger from the run before. A command whose arguments are
    // rejected does not reach the root hook, so it answers in text even with -j.
    cmdutil::setJsonMode(false);
    auto r = root.execute(args);
    // Called while the capture is still in place, because the error report is part of the output
    // that is compared.
    int status = cmdutil::handleError(r ? Error() : r.error());
    std::fflush(nullptr);
    ::dup2(saved1, 1);
    ::dup2(saved2, 2);
    for (int fd : {saved1, saved2, o, e}) ::close(fd);
    return {status, nstest::readFile("/tmp/captured.out"), nstest::readFile("/tmp/captured.err")};
}

// A throwaway root with the trees the changing commands prepare.
template <class F>
void inRoot(F&& body) {
    // The tmpfs is mounted first since the sandbox root lies under /tmp. The status is checked
    // outside, so a body that ends badly fails the test.
    int st = nstest::runInPrivateNamespace([&] {
        ASSERT_TRUE(nstest::mountTmpfs("/tmp"));
        ASSERT_TRUE(nstest::enterSandboxRoot("/tmp/root"));
        for (auto d : {"/sysroot/ostree", "/persistent/ostree/data", "/persistent/overlay/data", "/var/lib"})
            ASSERT_TRUE(nstest::makeDirs(d));
        ::setenv("TZ", "CST-8", 1);
        ::tzset();
        // In the POSIX form of TZ the offset counts westward, so CST-8 is UTC+8. The expected
        // times rest on it: 1709259630 is 02:20:30 UTC and prints as 10:20:30.
        body();
    });
    EXPECT_EQ(st, 0);
}

void expectRun(const std::shared_ptr<Calls>& calls, const std::vector<std::string>& args, int status,
               const std::string& out, const std::string& err) {
    // Failures are reported from the lines below whoever the caller is, so the trace of the
    // arguments is what tells which call went wrong.
    SCOPED_TRACE(testing::PrintToString(args));
    Output got = run(calls, args);
    EXPECT_EQ(got.status, status);
    EXPECT_EQ(got.out, out);
    EXPECT_EQ(got.err, err);
}

// Shared by show and delete: delete wraps its error in a prefix, but the JSON answer takes the
// code, message and data from the inner record, so both print the same.
const std::string kNotFoundJson =
    "{\"code\":1,\"message\":\"failed\",\"error\":{\"code\":\"010005\",\"message\":[\"snapshot ID does not "
    "exist.\"]},\"data\":\"nothere\"}\n";

TEST(SnapshotCommands, ListAndShowAnswers) {
    NEEDS_ROOT();
    inRoot([] {
        auto calls = std::make_shared<Calls>();
        // Nothing at all for an empty list, also in JSON mode.
        expectRun(calls, {"snapshot", "list"}, 0, "", "");
        expectRun(calls, {"--json", "snapshot", "list"}, 0, "", "");

        // Stored first but with serial 2, so it must list second. 61 seconds after 10:20:30 gives
        // 10:21:31.
        calls->list.Snapshots["ffff000000000001"] = entry(2, "second", "", kMarch1 + 61, false);
        calls->list.Snapshots["aaaa000000000002"] = entry(1, "a name of 25 characters!", "its & <desc>", kMarch1);
        // 21 bytes: the cut at 20 splits the last character.
        const std::string accents = "x\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
        // Time 0 prints as 08:00:00 because of the zone. The ID is cut to 16 characters in the
        // table but stays whole in JSON.
        calls->list.Snapshots["a-very-long-snapshot-id"] = entry(3, accents, "d", 0);
        // Cutting goes by bytes, padding by characters. The 20 bytes left of accents are x, nine
        // whole accented letters and one stray byte, 11 characters in all, so 9 blanks fill the
        // column and one more separates it: ten blanks before the date.
        expectRun(calls, {"snapshot", "list"}, 0,
                  "ID               Name                 Time                 Desc\n"
                  "aaaa000000000002 a name of 25 charact 2024-03-01 10:20:30  its & <desc>\n"
                  "ffff000000000001 second               2024-03-01 10:21:31  \n"
                  "a-very-long-snap " + accents.substr(0, 20) + "          1970-01-01 08:00:00  d\n",
                  "");
        // Names are not cut here, and the characters &, < and > come out as Unicode escapes.
        expectRun(calls, {"-j", "snapshot", "list"}, 0,
                  "{\"code\":0,\"message\":\"success\",\"error\":null,\"data\":{\"version\":2,\"snapshot_list\":["
                  "{\"id\":\"aaaa000000000002\",\"name\":\"a name of 25 characters!\",\"desc\":\"its \\u0026 "
                  "\\u003cdesc\\u003e\",\"time\":1709259630,\"supportsOptShared\":true},"
                  "{\"id\":\"ffff000000000001\",\"name\":\"second\",\"desc\":\"\",\"time\":1709259691,"
                  "\"supportsOptShared\":false},"
                  "{\"id\":\"a-very-long-snapshot-id\",\"name\":\"" + accents + "\","
                  "\"desc\":\"d\",\"time\":0,\"supportsOptShared\":true}]}}\n",
                  "");

        expectRun(calls, {"snapshot", "show", "aaaa000000000002"}, 0,
                  "ID  : aaaa000000000002\nName: a name of 25 characters!\nTime: 2024-03-01 10:20:30\n"
                  "Desc: its & <desc>\nSupportsOptShared: true\n",
                  "");
        expectRun(calls, {"--json", "snapshot", "show", "ffff000000000001"}, 0,
                  "{\"code\":0,\"message\":\"success\",\"error\":null,\"data\":{\"version\":2,\"id\":"
                  "\"ffff000000000001\",\"name\":\"second\",\"desc\":\"\",\"time\":1709259691,"
                  "\"supportsOptShared\":false}}\n",
                  "");
        expectRun(calls, {"snapshot", "show", "nothere"}, 1, "", "Error: snapshot ID does not exist.\n");

        // Stored times at the 64-bit bounds show as the nearest dates a four-digit year holds.
        auto bounds = std::make_shared<Calls>();
        bounds->list.Snapshots["0000000000000001"] = entry(1, "min", "", std::numeric_limits<int64_t>::min());
        bounds->list.Snapshots["0000000000000002"] = entry(2, "max", "", std::numeric_limits<int64_t>::max());
        expectRun(bounds, {"snapshot", "list"}, 0,
                  "ID               Name                 Time                 Desc\n"
                  "0000000000000001 min                  0001-01-01 00:00:00  \n"
                  "0000000000000002 max                  9999-12-31 23:59:59  \n",
                  "");
        expectRun(bounds, {"snapshot", "show", "0000000000000001"}, 0,
                  "ID  : 0000000000000001\nName: min\nTime: 0001-01-01 00:00:00\nDesc: \nSupportsOptShared: true\n", "");
        // In JSON mode the error goes to standard output, in text mode to standard error; the exit
        // status is 1 in both.
        expectRun(calls, {"--json", "snapshot", "show", "nothere"}, 1, kNotFoundJson, "");

        // A failure of the list passes up unchanged: the generic code in JSON mode.
        calls->fail = newError("snapshot list /persistent/ostree/snapshot/setting.conf is broken");
        expectRun(calls, {"-j", "snapshot", "list"}, 1,
                  "{\"code\":1,\"message\":\"failed\",\"error\":{\"code\":\"000003\",\"message\":[\"operation failed, "
                  "please try again.\",\"Error: snapshot list /persistent/ostree/snapshot/setting.conf is "
                  "broken\"]},\"data\":null}\n",
                  "");
        // Neither reader writes a history entry.
        struct stat st;
        // A nonzero result here means that the log file does not exist.
        EXPECT_NE(::stat("/var/log/vantrel/history.log", &st), 0);
    });
}

TEST(SnapshotCommands, ModifyCreateDeleteAnswers) {
    NEEDS_ROOT();
    inRoot([] {
        auto calls = std::make_shared<Calls>();
        const std::string success = "{\"code\":0,\"message\":\"success\",\"error\":null,\"data\":null}\n";
        expectRun(calls, {"snapshot", "modify", "id1", "New Name", "New Description"}, 0,
                  "Snapshot modified successfully\n", "");
        // The empty description satisfies the three-argument rule and reaches the manager as an
        // empty string: the log line ends in a bare bar.
        expectRun(calls, {"-j", "snapshot", "modify", "id1", "n", ""}, 0, success, "");
        // A history entry for each success.
        std::string history = nstest::readFile("/var/log/vantrel/history.log");
        EXPECT_NE(history.find("Commandline: "), std::string::npos) << history;

        expectRun(calls, {"snapshot", "delete", "id1"}, 0, "Snapshot deleted successfully, ID: id1\n\n", "");
        expectRun(calls, {"--json", "snapshot", "delete", "id1"}, 0, success, "");

        expectRun(calls, {"snapshot", "create", "n", "d"}, 0, "Snapshot created successfully, ID: 00aa11bb22cc33dd\n",
                  "");
        // The answer of create has no supportsOptShared, unlike that of show.
        expectRun(calls, {"-j", "snapshot", "create", "n & m", ""}, 0,
                  "{\"code\":0,\"message\":\"success\",\"error\":null,\"data\":{\"version\":2,\"id\":"
                  "\"00aa11bb22cc33dd\",\"name\":\"n \\u0026 m\",\"desc\":\"\",\"time\":1709259630}}\n",
                  "");
        // With --file the arguments are ignored and the path is shown as typed.
        ASSERT_EQ(::chdir("/tmp"), 0);
        // The manager gets /tmp/out.zst while the answer keeps out.zst. The next run's /x/../y.zst
        // reaches it as /y.zst, so the path is tidied as well as made absolute.
        expectRun(calls, {"snapshot", "create", "--file", "out.zst", "a", "b"}, 0,
                  "Snapshot created successfully and exported to out.zst\n", "");
        expectRun(calls, {"-j", "snapshot", "create", "--file", "/x/../y.zst"}, 0,
                  "{\"code\":0,\"message\":\"success\",\"error\":null,\"data\":{\"version\":2,\"id\":\"\",\"name\":"
                  "\"\",\"desc\":\"\",\"time\":0}}\n",
                  "");
        // Eight runs make ten lines, because each create by name is followed by a Get of the new
        // ID.
        EXPECT_EQ(calls->log, (std::vector<std::string>{
                                  "Modify id1|New Name|New Description", "Modify id1|n|", "Delete id1", "Delete id1",
                                  "Create n|d", "Get 00aa11bb22cc33dd", "Create n & m|", "Get 00aa11bb22cc33dd",
                                  "CreateToFile /tmp/out.zst", "CreateToFile /y.zst"}));

        // Errors keep their records through the wrapping.
        calls->log.clear();
        // The text form shows the command's prefix and the record's message; the JSON form shows
        // the record alone, with the ID as data.
        calls->fail = newSnapshotError("010004", "id1");
        expectRun(calls, {"snapshot", "modify", "id1", "n", "d"}, 1, "",
                  "Error: failed to modify snapshot: snapshot validation failed.\n");
        expectRun(calls, {"-j", "snapshot", "modify", "id1", "n", "d"}, 1,
                  "{\"code\":1,\"message\":\"failed\",\"error\":{\"code\":\"010004\",\"message\":[\"snapshot "
                  "validation failed.\"]},\"data\":\"id1\"}\n",
                  "");
        calls->fail = newSnapshotError("010005", "nothere");
        expectRun(calls, {"snapshot", "delete", "nothere"}, 1, "",
                  "Error: failed to delete snapshot: snapshot ID does not exist.\n");
        expectRun(calls, {"-j", "snapshot", "delete", "nothere"}, 1, kNotFoundJson, "");
        calls->fail = newError("failed to backup current system: the operation BackupOS is not built yet");
        expectRun(calls, {"snapshot", "create", "n", "d"}, 1, "",
                  "Error: failed to create snapshot: failed to backup current system: the operation BackupOS is not "
                  "built yet\n");
        // A failed change writes no history entry.
        std::string after = nstest::readFile("/var/log/vantrel/history.log");
        size_t entries = 0;
        // Each entry holds one Start-Date label, so counting the label counts the entries.
        // Resuming at at + 1 steps past the match just found.
        for (size_t at = after.find("Start-Date: "); at != std::string::npos; at = after.find("Start-Date: ", at + 1))
            ++entries;
        EXPECT_EQ(entries, 8u);  // the eight successes above
    });
}

TEST(SnapshotCommands, ArgumentRulesComeFirst) {
    NEEDS_ROOT();
    inRoot([] {
        auto calls = std::make_shared<Calls>();
        ASSERT_TRUE(nstest::makeDirs("/run/tarnwick"));
        // With the overlay marker in place the guard would refuse create and delete. Getting the
        // argument error instead shows that arguments are checked before the guard hook runs.
        ASSERT_TRUE(nstest::writeFile("/run/tarnwick/booted", "overlay"));
        struct Case {
            std::vector<std::string> args;
            std::string err;
        };
        const Case cases[] = {
            {{"snapshot", "list", "a"}, "Error: unknown command \"a\" for \"vantrel snapshot list\"\n"},
            {{"snapshot", "show"}, "Error: accepts 1 arg(s), received 0\n"},
            {{"snapshot", "show", "a", "b"}, "Error: accepts 1 arg(s), received 2\n"},
            {{"snapshot", "modify", "a", "b"}, "Error: accepts 3 arg(s), received 2\n"},
            {{"snapshot", "create", "a", "b", "c"}, "Error: accepts at most 2 arg(s), received 3\n"},
            {{"-j", "snapshot", "delete"}, "Error: accepts 1 arg(s), received 0\n"},
        };
        for (const auto& c : cases) expectRun(calls, c.args, 1, "", c.err);
        EXPECT_TRUE(calls->log.empty());
        Output bare = run(calls, {"snapshot"});
        EXPECT_EQ(bare.status, 1);
        // rfind with position 0 can match at the start alone, so this is a starts-with check on
        // the usage text.
        EXPECT_EQ(bare.err.rfind("Usage:\n", 0), 0u) << bare.err;
        EXPECT_TRUE(bare.err.ends_with("Error: subcommand is required\n")) << bare.err;
        Output unknown = run(calls, {"snapshot", "frob"});
        EXPECT_TRUE(unknown.err.ends_with("Error: unknown command \"frob\" for \"vantrel snapshot\"\n")) << unknown.err;
    });
}

// An export into standard output itself (a FIFO or a device named by --file) leaves that
// output to the export alone: the answer goes to standard error, in text and in JSON.
TEST(SnapshotCommands, CreateIntoStandardOutputAnswersOnStandardError) {
    NEEDS_ROOT();
    inRoot([] {
        auto calls = std::make_shared<Calls>();
        ASSERT_EQ(::mkfifo("/tmp/out.fifo", 0600), 0);
        // Opened for both reading and writing so that the open does not wait for a peer.
        // O_NONBLOCK lets the later read report an empty FIFO instead of hanging.
        int fd = ::open("/tmp/out.fifo", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // run now puts the FIFO on descriptor 1, so --file names the very object that is standard
        // output, and the capture file stays empty.
        gStdout = fd;
        expectRun(calls, {"snapshot", "create", "--file", "/tmp/out.fifo"}, 0, "",
                  "Snapshot created successfully and exported to /tmp/out.fifo\n");
        expectRun(calls, {"-j", "snapshot", "create", "--file", "/tmp/out.fifo"}, 0, "",
                  "{\"code\":0,\"message\":\"success\",\"error\":null,\"data\":{\"version\":2,\"id\":\"\",\"name\":"
                  "\"\",\"desc\":\"\",\"time\":0}}\n");
        // Back to the capture file; the run further down expects its answer there.
        gStdout = -1;
        char buf[256];
        // fd still holds a write end, so an empty FIFO gives -1 with EAGAIN and not end of file.
        EXPECT_EQ(::read(fd, buf, sizeof buf), -1);  // nothing but the export reached it
        EXPECT_EQ(errno, EAGAIN);
        ::close(fd);
        // Another FIFO is not standard output: the answer stays there.
        ASSERT_EQ(::mkfifo("/tmp/other.fifo", 0600), 0);
        expectRun(calls, {"snapshot", "create", "--file", "/tmp/other.fifo"}, 0,
                  "Snapshot created successfully and exported to /tmp/other.fifo\n", "");
        EXPECT_EQ(calls->log, (std::vector<std::string>{"CreateToFile /tmp/out.fifo", "CreateToFile /tmp/out.fifo",
                                                        "CreateToFile /tmp/other.fifo"}));
    });
}

TEST(SnapshotCommands, RollbackAnswers) {
    NEEDS_ROOT();
    inRoot([] {
        auto calls = std::make_shared<Calls>();
        const std::string done = "System successfully rolled back to the specified snapshot\n";
        expectRun(calls, {"snapshot", "rollback", "id1"}, 0, done, "");
        expectRun(calls, {"snapshot", "rollback", "-d", "id1"}, 0, done, "");
        expectRun(calls, {"-j", "snapshot", "rollback", "--delete-others", "id1"}, 0,
                  "{\"code\":0,\"message\":\"success\",\"error\":null,\"data\":null}\n", "");
        // With --file the ID and --delete-others are ignored, and the path is made absolute.
        ASSERT_EQ(::chdir("/tmp"), 0);
        expectRun(calls, {"snapshot", "rollback", "--file", "in.zst", "-d", "id1"}, 0, done, "");
        // Passes only if building the tree again sets gRollbackFile back to empty, since the run
        // before gave it a path.
        expectRun(calls, {"snapshot", "rollback"}, 1, "", "Error: snapshot ID is required when not using --file\n");
        expectRun(calls, {"snapshot", "rollback", "a", "b"}, 1, "", "Error: accepts at most 1 arg(s), received 2\n");
        // No line stands for the last two runs: one failed in rollbackWork, the other on its
        // argument count.
        EXPECT_EQ(calls->log, (std::vector<std::string>{"RollBack id1", "RollBack id1 delete-others",
                                                         "RollBack id1 delete-others", "RollBackFromFile /tmp/in.zst"}));

        calls->fail = newSnapshotError("010004", "id1");
        expectRun(calls, {"-j", "snapshot", "rollback", "id1"}, 1,
                  "{\"code\":1,\"message\":\"failed\",\"error\":{\"code\":\"010004\",\"message\":[\"snapshot "
                  "validation failed.\"]},\"data\":\"id1\"}\n",
                  "");
        calls->fail = newError("bad file");
        // The prefix tells which branch of rollbackWork failed: the file here, the stored ID in
        // the next run.
        expectRun(calls, {"snapshot", "rollback", "--file", "/x.zst"}, 1, "",
                  "Error: failed to rollback from snapshot file: bad file\n");
        expectRun(calls, {"snapshot", "rollback", "id2"}, 1, "", "Error: failed to rollback to snapshot: bad file\n");
        // A history entry for each of the four successes.
        std::string history = nstest::readFile("/var/log/vantrel/history.log");
        size_t entries = 0;
        for (size_t p = history.find("Start-Date: "); p != std::string::npos; p = history.find("Start-Date: ", p + 1))
            ++entries;
        // The two rejected runs and the three failing ones add nothing to the four.
        EXPECT_EQ(entries, 4u);
    });
}

TEST(SnapshotCommands, TheWritableGuardRefusesOnlyTheChangingCommands) {
    NEEDS_ROOT();
    inRoot([] {
        auto calls = std::make_shared<Calls>();
        calls->list.Snapshots["id1"] = entry(1, "n", "d", kMarch1);
        ASSERT_TRUE(nstest::makeDirs("/run/tarnwick"));
        // The guard takes the content "overlay" of this file as an active overlay; "remount",
        // written further down, lets the commands through.
        ASSERT_TRUE(nstest::writeFile("/run/tarnwick/booted", "overlay"));
        // create gets the code's text alone, while delete and rollback also get the advice. Text
        // mode joins the two messages with a blank; JSON keeps them as two array elements.
        expectRun(calls, {"snapshot", "create", "n", "d"}, 1, "", "Error: operation not supported.\n");
        expectRun(calls, {"-j", "snapshot", "create", "n", "d"}, 1,
                  "{\"code\":1,\"message\":\"failed\",\"error\":{\"code\":\"000004\",\"message\":[\"operation not "
                  "supported.\"]},\"data\":null}\n",
                  "");
        expectRun(calls, {"snapshot", "delete", "id1"}, 1, "",
                  "Error: operation not supported. The system currently has a writable layer overlay.\nPlease "
                  "disable this feature and 'reboot' system first (See: 'tarnwick disable'), then rerun this "
                  "command.\n");
        expectRun(calls, {"--json", "snapshot", "delete", "id1"}, 1,
                  "{\"code\":1,\"message\":\"failed\",\"error\":{\"code\":\"000004\",\"message\":[\"operation not "
                  "supported.\",\"The system currently has a writable layer overlay.\\nPlease disable this feature "
                  "and 'reboot' system first (See: 'tarnwick disable'), then rerun this command.\"]},\"data\":null}\n",
                  "");
        expectRun(calls, {"snapshot", "rollback", "id1"}, 1, "",
                  "Error: operation not supported. The system currently has a writable layer overlay.\nPlease "
                  "disable this feature and 'reboot' system first (See: 'tarnwick disable'), then rerun this "
                  "command.\n");
        // The refusals come from the hook before the action, so the manager saw none of the five
        // commands.
        EXPECT_TRUE(calls->log.empty());
        // The readers and modify still work.
        EXPECT_EQ(run(calls, {"snapshot", "list"}).status, 0);
        EXPECT_EQ(run(calls, {"snapshot", "show", "id1"}).status, 0);
        expectRun(calls, {"snapshot", "modify", "id1", "a", "b"}, 0, "Snapshot modified successfully\n", "");
        // "remount" mode is no overlay.
        ASSERT_TRUE(nstest::writeFile("/run/tarnwick/booted", "remount"));
        // The same process refused this command a moment ago, so the marker has to be read anew
        // for each command.
        EXPECT_EQ(run(calls, {"snapshot", "delete", "id1"}).status, 0);
        struct stat st;
        // stat succeeding shows that the successful modify and delete left a history log.
        EXPECT_NE(::stat("/var/log/vantrel/history.log", &st), -1);
    });
}

// The body of the progress test's children: the program records what it inherited when it
// starts, so each case runs in a process of its own, started with the descriptors of the case.
TEST(SnapshotCommandsChild, Create) {
    // createChild sets it before exec; without it, as in an ordinary run, this case skips itself.
    const char* mode = std::getenv("VT_SNAPSHOT_CREATE_CHILD");
    if (!mode) GTEST_SKIP() << "run by SnapshotCommands.CreateReportsProgressOnAPassedDescriptorOnly";
    const std::string m = mode;
    const std::string created = "Snapshot created successfully, ID: 00aa11bb22cc33dd\n";
    auto calls = std::make_shared<Calls>();
    if (m == "passed") {
        expectRun(calls, {"snapshot", "create", "-s", "9", "n", "d"}, 0, created, "");
        // F_GETFD fails on a closed descriptor, so -1 means that create has closed it.
        EXPECT_EQ(::fcntl(9, F_GETFD), -1);  // closed at the end
    } else if (m == "failed") {
        calls->fail = newError("backup failed");
        // No --status-fd here: descriptor 3 is taken through the flag's default.
        expectRun(calls, {"snapshot", "create", "n", "d"}, 1, "", "Error: failed to create snapshot: backup failed\n");
        EXPECT_EQ(::fcntl(3, F_GETFD), -1);
    } else if (m == "arguments") {
        // One argument passes the limit of two but not the action's own check, which comes after
        // the report has started; the parent expects a start line and a failure line.
        expectRun(calls, {"snapshot", "create", "--status-fd", "3", "n"}, 1, "",
                  "Error: name and description are required\n");
    } else if (m == "own") {
        // Whatever the process opened itself at 3 and 9 (a log socket, or our files) is its own.
        for (int n : {3, 9}) {
            // A number already open is left as it is. Otherwise a file is opened and moved there,
            // unless open returned that very number, for which dup3 would fail.
            if (::fcntl(n, F_GETFD) != -1) continue;
            int fd = ::open(("/tmp/own-" + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            if (fd != n) {
                ASSERT_EQ(::dup3(fd, n, O_CLOEXEC), n);
                ::close(fd);
            }
        }
        expectRun(calls, {"snapshot", "create", "n", "d"}, 0, created, "");
        expectRun(calls, {"snapshot", "create", "--status-fd", "9", "n", "d"}, 0, created, "");
        for (int n : {3, 9}) EXPECT_NE(::fcntl(n, F_GETFD), -1) << n;
    }
}

// Starts this test program for one case of SnapshotCommandsChild.Create with `fd` (or none, -1)
// passed as the write end of a pipe; gives the child's status and what it wrote to the pipe.
std::pair<int, std::string> createChild(const std::string& mode, int fd) {
    int p[2];
    // Both ends close on exec: the child program keeps just the copy that dup2 makes, which does
    // not inherit the flag.
    if (::pipe2(p, O_CLOEXEC) != 0) return {-1, ""};
    UniqueFd readEnd(p[0]), writeEnd(p[1]);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Drops what the runner may have left open from 3 to 15, the read end included, so that no
        // stray descriptor there counts as passed in the program started below.
        for (int n = 3; n < 16; ++n)
            if (n != p[1]) ::close(n);
        if (fd >= 0) {
            if (::dup2(p[1], fd) != fd) ::_exit(126);  // without O_CLOEXEC: passed on
        }
        ::setenv("VT_SNAPSHOT_CREATE_CHILD", mode.c_str(), 1);
        // Runs this same program again, limited by the filter to the one case. The exit codes 126
        // and 127 keep a failed start apart from a test failure.
        const char* argv[] = {"snapshot_test", "--gtest_filter=SnapshotCommandsChild.Create", nullptr};
        ::execv("/proc/self/exe", const_cast<char**>(argv));
        ::_exit(127);
    }
    // The parent's write end must go first, or the read below would wait for an end of file that
    // cannot come.
    writeEnd.reset();
    // Reading to the end before waiting keeps the child from blocking on a full pipe.
    auto lines = readAllFd(readEnd.get());
    int status = nstest::waitStatus(pid);
    return {status, lines ? *lines : "<read error>"};
}

// Progress lines of create reach the descriptor the caller passed, from 0 to 100, and it is
// closed at the end; a descriptor number that the process did not inherit (its own file) is
// neither written nor closed.
TEST(SnapshotCommands, CreateReportsProgressOnAPassedDescriptorOnly) {
    NEEDS_ROOT();
    inRoot([] {
        auto [st, lines] = createChild("passed", 9);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(lines,
                  "{\"progress\":0,\"description\":\"Starting snapshot creation\"}\n"
                  "{\"progress\":85,\"description\":\"Backing up extra var files\"}\n"
                  "{\"progress\":100,\"description\":\"Snapshot creation completed\"}\n");
        std::tie(st, lines) = createChild("failed", 3);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(lines,
                  "{\"progress\":0,\"description\":\"Starting snapshot creation\"}\n"
                  "{\"progress\":85,\"description\":\"Backing up extra var files\"}\n"
                  "{\"progress\":100,\"description\":\"Snapshot creation failed\"}\n");
        // No line at 85 is expected, since the manager is not reached.
        std::tie(st, lines) = createChild("arguments", 3);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(lines,
                  "{\"progress\":0,\"description\":\"Starting snapshot creation\"}\n"
                  "{\"progress\":100,\"description\":\"Snapshot creation failed\"}\n");
        // With -1 nothing is passed, so the pipe closes at exec and stays empty.
        std::tie(st, lines) = createChild("own", -1);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(lines, "");
        for (int n : {3, 9}) {
            std::string own = "/tmp/own-" + std::to_string(n);
            // The file exists only if the child found that number free; where it does, it must
            // have stayed empty.
            if (::access(own.c_str(), F_OK) == 0) {
                EXPECT_EQ(nstest::readFile(own), "") << own;
            }
        }
    });
}

}  // namespace
}  // namespace vt::snapshot
