// The admin command tree's shared pieces (the writable-overlay guard with its refusal as the
// user sees it, the history hook, the order of argument rule, guard, action and post-run hook),
// the status answer's forms, the debug dispatch's refusals and the manager facade, each in a
// throwaway root where it touches system paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

#include "internal/errtypes/errtypes.h"
#include "internal/filelock/filelock.h"
#include "internal/subcmd/admin/admin.h"
#include "internal/subcmd/admin/engine/installation_testing.h"
#include "internal/subcmd/admin/hooks.h"
#include "internal/subcmd/admin/lifecycle/manager.h"
#include "internal/subcmd/admin/status.h"
#include "internal/subcmd/cmdutil/history.h"
#include "internal/subcmd/cmdutil/output.h"
#include "pkg/cli/cli.h"
#include "pkg/mount/mount.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::admin {
namespace {

// GTEST_SKIP returns from the function it stands in, so the macro belongs directly in a test's
// body and not in a helper or lambda. It ends without a semicolon, which the use supplies.
#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

using interfaces::DeployInfo;

// An ID is 64 characters, a dot and an index. The index in the ID is unrelated to the position in
// the status list: the entry made from kB below ends in ".1" and is still printed as index 0.
const std::string kA = std::string(64, 'a') + ".0";
const std::string kB = std::string(64, 'b') + ".1";
const std::string kSysA = std::string(64, 'c') + ".0";
const std::string kSysB = std::string(64, 'd') + ".2";

// Compared as a whole with standard error, so spaces, the line break and the final newline count.
// The two message parts of the refusal stand here on one line, joined by a space.
const char* kRefusalText =
    "Error: operation not supported. The system currently has a writable layer overlay.\nPlease disable this "
    "feature and 'reboot' system first (See: 'tarnwick disable'), then rerun this command.\n";
// The same refusal with --json goes to standard output and leaves standard error empty. The two
// parts stay separate array elements, and the line break inside the second one is escaped.
const char* kRefusalJson =
    "{\"code\":1,\"message\":\"failed\",\"error\":{\"code\":\"000004\",\"message\":[\"operation not supported.\","
    "\"The system currently has a writable layer overlay.\\nPlease disable this feature and 'reboot' system first "
    "(See: 'tarnwick disable'), then rerun this command.\"]},\"data\":null}\n";

// Runs `fn` with standard output and error going to files of the throwaway root; gives both.
struct Captured {
    std::string out, err;
};
// Works on descriptors 1 and 2 themselves, so output written past stdio is caught as well. The
// files have fixed names under /tmp: calls must not be nested, and they belong inside a throwaway
// root.
template <class F>
Captured capture(F&& fn) {
    // Empties the stdio buffers first, otherwise text printed before the call would end up in the
    // capture files.
    std::fflush(nullptr);
    int saved1 = ::dup(1), saved2 = ::dup(2);
    int o = ::open("/tmp/captured.out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int e = ::open("/tmp/captured.err", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (saved1 < 0 || saved2 < 0 || o < 0 || e < 0) testing::die("redirect the output");
    ::dup2(o, 1);
    ::dup2(e, 2);
    fn();
    // Has to come before the descriptors are put back: what `fn` left in the stdio buffers would
    // otherwise go to the real output and be missing from the result.
    std::fflush(nullptr);
    ::dup2(saved1, 1);
    ::dup2(saved2, 2);
    // Closes the saved duplicates and the file descriptors; 1 and 2 are separate descriptors by
    // now and stay open.
    for (int fd : {saved1, saved2, o, e}) ::close(fd);
    // Read by path after the output is restored. Each call opens the files with O_TRUNC, so a
    // second capture in the same root does not see the text of the first.
    return {nstest::readFile("/tmp/captured.out"), nstest::readFile("/tmp/captured.err")};
}

// A root as the program's: --json read by its pre-run hook, hooks traversed from the root down.
struct Tree {
    cli::Command root{"vantrel"};
    cli::Command* leaf = nullptr;
    // Set by the default action alone, so it tells whether the argument rule and the guard let the
    // run through.
    bool ran = false;

    // Builds a small stand-alone command tree with the real hooks but a harmless action. With
    // errors and usage silenced, the text a case compares is what cmdutil::handleError prints.
    Tree() {
        cli::setTraverseRunHooks(true);
        root.silenceErrors = true;
        root.silenceUsage = true;
        root.persistentFlags().addBool("json", 'j', false, "json");
        root.persistentPreRun = [](cli::Command& leaf, const std::vector<std::string>&) -> Result<void> {
            // The mode is kept outside the tree and handleError consults it later. A run that
            // fails before this hook therefore leaves the mode as it was.
            cmdutil::setJsonMode(TRY(leaf.getBool("json")));
            return {};
        };
        cli::Command& admin = root.addCommand("admin");
        leaf = &admin.addCommand("undeploy <dataDeployID|index>");
        leaf->args = cli::exactArgs(1);
        // The guard and the history hook are attached apart from the action, so a test can replace
        // `action` afterwards and still have both around it.
        attachHooks(*leaf, Guard::WritableOverlay, History::Yes);
        // Captures `this`, and `leaf` points into `root`, so a Tree has to stay where it was
        // constructed: a copy would still report to the first object.
        leaf->action = [this](cli::Command&, const std::vector<std::string>&) -> Result<void> {
            ran = true;
            return {};
        };
    }
};

// Writes the content exactly as given, with no newline added, because the guard tells "overlay"
// from "overlay\n". A failed ASSERT leaves only this helper; the calling body goes on.
void writeMarker(const char* content) {
    ASSERT_TRUE(nstest::makeDirs("/run/tarnwick"));
    ASSERT_TRUE(nstest::writeFile("/run/tarnwick/booted", content));
}

// Follows links, and counts every stat failure as absence, not just a missing file.
bool exists(const char* p) {
    struct stat st;
    return ::stat(p, &st) == 0;
}

// Runs the whole path of a command for each marker: argument rule, guard, action, history, then
// the error printer. The marker must equal "overlay" exactly to refuse; a missing one, another
// word or a trailing newline lets the action run.
TEST(AdminHooks, GuardRefusesOnlyAnAppliedOverlay) {
    NEEDS_ROOT();
    struct Case {
        const char* name;
        const char* marker;  // nullptr: none
        std::vector<std::string> argv;
        bool wantRan;
        std::string wantOut, wantErr;
    };
    const std::vector<std::string> text = {"admin", "undeploy", "1"};
    const std::vector<std::string> json = {"--json", "admin", "undeploy", "1"};
    const Case cases[] = {
        {"no marker", nullptr, text, true, "", ""},
        {"remount mode", "remount", text, true, "", ""},
        {"overlay and a newline", "overlay\n", text, true, "", ""},
        {"overlay", "overlay", text, false, "", kRefusalText},
        {"overlay, json", "overlay", json, false, kRefusalJson, ""},
        // The argument rule comes first, also while the overlay is applied, and in text.
        {"overlay, no argument", "overlay", {"admin", "undeploy"}, false, "", "Error: accepts 1 arg(s), received 0\n"},
        {"overlay, no argument, json", "overlay", {"--json", "admin", "undeploy"}, false, "",
         "Error: accepts 1 arg(s), received 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own namespace, so neither the marker nor the history file of one case
        // can influence the next. The result 0 means that the child met no failed expectation.
        EXPECT_EQ(nstest::runInPrivateNamespace([&] {
                      if (c.marker) writeMarker(c.marker);
                      Tree t;
                      // Neither of the two expected statuses, so a run that does not reach
                      // handleError fails the comparison below.
                      int status = -1;
                      Captured got = capture([&] {
                          // Starts from text mode. In the last case the argument rule fails before
                          // the pre-run hook has read --json, so the mode is still false and the
                          // message comes as text on standard error.
                          cmdutil::setJsonMode(false);
                          auto r = t.root.execute(c.argv);
                          // A successful run is passed on as an empty Error, for which handleError
                          // is expected to return 0; a failure gives 1.
                          status = cmdutil::handleError(r ? Error() : r.error());
                      });
                      EXPECT_EQ(t.ran, c.wantRan);
                      EXPECT_EQ(status, c.wantRan ? 0 : 1);
                      EXPECT_EQ(got.out, c.wantOut);
                      EXPECT_EQ(got.err, c.wantErr);
                      // The history entry follows a successful action only.
                      EXPECT_EQ(exists("/var/log/vantrel/history.log"), c.wantRan);
                  }),
                  0);
    }
}

// Looks at the error object itself, before any printing: the code, the two message parts and the
// null data are what the JSON form above is made of.
TEST(AdminHooks, RefusalIsTheTypedRecord) {
    Error e = writableOverlayRefusal();
    const auto* oe = as<errtypes::OperationError>(e);
    ASSERT_NE(oe, nullptr);
    EXPECT_EQ(oe->Err.Code, "000004");
    ASSERT_EQ(oe->Err.Message.size(), 2u);
    EXPECT_EQ(oe->Err.Message[0], "operation not supported.");
    EXPECT_TRUE(oe->Data.is_null());
}

TEST(AdminHooks, FailedActionWritesNoHistory) {
    NEEDS_ROOT();
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
                  Tree t;
                  // Replaces only the action; the guard and the history hook from the constructor
                  // stay attached, so the missing log below is the hook's doing.
                  t.leaf->action = [](cli::Command&, const std::vector<std::string>&) -> Result<void> {
                      return errorf("failed to undeploy OS: %s", "boom");
                  };
                  auto r = t.root.execute({"admin", "undeploy", "1"});
                  ASSERT_FALSE(r);
                  EXPECT_EQ(r.error().text(), "failed to undeploy OS: boom");
                  // Must be checked before the successful runs below, which share this root and
                  // create the log.
                  EXPECT_FALSE(exists("/var/log/vantrel/history.log"));

                  Tree ok;
                  ASSERT_TRUE(ok.root.execute({"admin", "undeploy", "1"}));
                  ASSERT_TRUE(ok.root.execute({"admin", "undeploy", "2"}));
                  std::string log = nstest::readFile("/var/log/vantrel/history.log");
                  EXPECT_EQ(log.find("Start-Date: "), 0u);
                  // One entry a run, each ending with an empty line.
                  size_t entries = 0;
                  // Each hit is stepped over by one character, so that the next search does not
                  // find it again: after a hit at 40 the search goes on from 41. The loop stops at
                  // npos.
                  for (size_t at = 0; (at = log.find("End-Date: ", at)) != std::string::npos; ++at) ++entries;
                  EXPECT_EQ(entries, 2u);
              }),
              0);
}

// The trees a changing command makes writable, writable already in the throwaway root (/usr as
// an overlay over the host's, whose programs it runs), so that the preparation remounts nothing.
void writableTrees() {
    for (auto d : {"/boot", "/sysroot/ostree", "/persistent/ostree"}) ASSERT_TRUE(nstest::mountTmpfs(d));
    // overlayfs wants its upper and work directories on one filesystem; both are made under /tmp.
    for (auto d : {"/tmp/hostusr", "/tmp/usr-upper", "/tmp/usr-work"}) ASSERT_TRUE(nstest::makeDirs(d));
    // The bind has to come before the overlay: it keeps the host's /usr reachable at a second
    // path, which then serves as the lower layer once the overlay covers /usr.
    ASSERT_TRUE(nstest::bindMount("/usr", "/tmp/hostusr", true));
    ASSERT_TRUE(mount::MountOverlay({"/tmp/hostusr"}, "/tmp/usr-upper", "/tmp/usr-work", "/usr"));
}

// Checks that a busy lock survives the wrapping of errors as a typed LockError, since the printed
// code depends on the type and not on the text.
TEST(AdminPreparation, LockFailuresKeepTheirType) {
    NEEDS_ROOT();
    // Another run holds the operation lock: the changing command fails as busy (code 000001)...
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
                  writableTrees();
                  ASSERT_TRUE(nstest::makeDirs(std::string(filelock::kGlobalLockDir)));
                  // Holder and contender are the same process here, so the test relies on a lock
                  // that conflicts between two openings within one process. `held` stays in scope
                  // until the end of the body.
                  auto held = filelock::LockFile(std::string(filelock::kGlobalLockFile), filelock::Wait::No,
                                                 Duration::zero(), nullptr);
                  ASSERT_TRUE(held) << held.error().text();
                  auto r = setupChangingCommandEnv();
                  ASSERT_FALSE(r);
                  EXPECT_TRUE(r.error().text().starts_with("failed to setup command execution environment: "))
                      << r.error().text();
                  // The typed record is found beneath the added prefix. The JSON answer below is
                  // built from that record, which is why the prefix does not appear in it.
                  const auto* le = as<errtypes::LockError>(r.error());
                  ASSERT_NE(le, nullptr);
                  EXPECT_EQ(le->Reason, errtypes::ReasonBusy);
                  Captured got = capture([&] {
                      cmdutil::setJsonMode(true);
                      EXPECT_EQ(cmdutil::handleError(r.error()), 1);
                  });
                  EXPECT_EQ(got.out,
                            "{\"code\":1,\"message\":\"failed\",\"error\":{\"code\":\"000001\",\"message\":"
                            "[\"another instance is running, please wait for it to finish.\"]},\"data\":null}\n");
                  // ...while exec goes on without the lock.
                  EXPECT_TRUE(prepareExecEnv());
              }),
              0);
    // A free lock is taken and held for the rest of the process.
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
                  writableTrees();
                  auto r = setupChangingCommandEnv();
                  ASSERT_TRUE(r) << r.error().text();
                  // Tries the same lock file without waiting. The refusal shows that the lock
                  // outlives the return of setupChangingCommandEnv.
                  auto other = filelock::LockFile(std::string(filelock::kGlobalLockFile), filelock::Wait::No,
                                                  Duration::zero(), nullptr);
                  ASSERT_FALSE(other);
                  EXPECT_NE(as<errtypes::LockError>(other.error()), nullptr);
                  // Runs while this process still holds the operation lock, so the remount must
                  // not depend on getting it.
                  auto remounted = remountForFileOperation();
                  EXPECT_TRUE(remounted) << remounted.error().text();
              }),
              0);
}

TEST(AdminStatusAnswer, TextAndJsonForms) {
    // The values are positional: data ID, system ID, booted, rollback backup, time, index, hidden,
    // system version and Replace. The last one, "x" here, must not show up in the JSON below.
    DeployInfo a{kA, kSysA, false, true, 100, 0, false, "Orvane 1", "x"};
    DeployInfo booted{kB, kSysB, true, false, 200, 0, true, "Orvane 2", ""};
    DeployInfo second{kA, kSysA, false, false, 300, 1, false, "", ""};

    EXPECT_EQ(formatStatusText({}), "");
    // An empty list is encoded as null and not as [], while the text form prints nothing at all.
    EXPECT_EQ(jsonEncode(statusAnswer({})), R"({"version":1,"deploy_list":null})");

    // The booted entry starts with "*" and two spaces, the others with three spaces, so the
    // columns line up. The number is the Index field and not the position: the first two entries
    // both say 0.
    EXPECT_EQ(formatStatusText({a, booted, second}),
              "   (index: 0)\n    ExtCommitIdIdx: " + kA + "\n    BaseCommitIdIdx: " + kSysA +
                  "\n\n"
                  "*  (index: 0) hidden\n    ExtCommitIdIdx: " +
                  kB + "\n    BaseCommitIdIdx: " + kSysB +
                  "\n\n"
                  "   (index: 1)\n    ExtCommitIdIdx: " +
                  kA + "\n    BaseCommitIdIdx: " + kSysA + "\n\n");
    // Replace is not written.
    EXPECT_EQ(jsonEncode(statusAnswer({a, booted})),
              R"({"version":1,"deploy_list":[{"CommitIDIdx":")" + kA + R"(","BaseCommitIDIdx":")" + kSysA +
                  R"(","IsBooted":false,"IsRollbackBackup":true,"Time":100,"Index":0,"Hidden":false,)"
                  R"("SystemVersion":"Orvane 1"},{"CommitIDIdx":")" +
                  kB + R"(","BaseCommitIDIdx":")" + kSysB +
                  R"(","IsBooted":true,"IsRollbackBackup":false,"Time":200,"Index":0,"Hidden":true,)"
                  R"("SystemVersion":"Orvane 2"}]})");
}

TEST(AdminStatusDebug, UnknownOrEmptyValuesAreRefused) {
    // Values are matched exactly: surrounding blanks and a different case are refused, and so are
    // the prefixes when nothing but blanks follows the colon.
    for (std::string v : {"deploy:", "deploy:   ", "deploy:\t", "boot", "Booted", "all ", "gcx", " deploy:1", "expired:"}) {
        SCOPED_TRACE(v);
        auto r = runDebugReport(v);
        ASSERT_FALSE(r);
        // The value is echoed unchanged, including its blanks and tabs.
        EXPECT_EQ(r.error().text(), "invalid debug option: " + v);
    }
}

TEST(AdminTree, BareAdminAndStatusRules) {
    cli::setTraverseRunHooks(true);
    cli::Command root("vantrel");
    root.silenceErrors = true;
    root.silenceUsage = true;
    // Besides attaching the commands, AddTo sets the admin manager and installs the stale clean-up
    // hook, both of which outlast this root.
    AddTo(root);
    cli::Command* admin = root.findChild("admin");
    ASSERT_NE(admin, nullptr);
    std::vector<std::string> names;
    for (const auto& c : admin->commands()) names.push_back(c->name());
    // The order is part of the expectation: it is the order in which AddTo registers the commands.
    EXPECT_EQ(names, (std::vector<std::string>{"status", "deploy", "undeploy", "file-op", "exec", "rollback"}));
    EXPECT_EQ(admin->shortHelp, "Manage a host immutable system booted with ostree");

    // These three runs fail on the argument rules, before any action, so the test needs neither
    // root nor an installation.
    auto bare = root.execute({"admin"});
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().text(), "subcommand is required");
    auto unknown = root.execute({"admin", "frobnicate"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), R"(unknown command "frobnicate" for "vantrel admin")");
    auto extra = root.execute({"admin", "status", "x"});
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().text(), R"(unknown command "x" for "vantrel admin status")");
}

TEST(AdminManager, StatusThroughTheFacade) {
    NEEDS_ROOT();
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
                  testing::Installation inst;
                  Manager m = NewManager();
                  // No status list: an empty list and no error.
                  auto none = m.GetStatus("/persistent");
                  ASSERT_TRUE(none) << none.error().text();
                  EXPECT_TRUE(none->empty());

                  auto a = inst.deployment('a');
                  auto b = inst.deployment('b');
                  inst.boot(a);
                  // Well-formed IDs for which no checkout is made. The missing one is listed
                  // first, so the expected indexes 0 and 1 show that positions are counted after
                  // it has been dropped.
                  const std::string missing = std::string(64, 'e') + ".0";
                  const std::string expired = std::string(64, '9') + ".3";
                  inst.writeList({missing, a.id, b.id}, expired);
                  auto got = m.GetStatus("/persistent");
                  ASSERT_TRUE(got) << got.error().text();
                  ASSERT_EQ(got->size(), 2u);
                  EXPECT_EQ((*got)[0].DataDeployID, a.id);
                  EXPECT_EQ((*got)[0].Index, 0);
                  EXPECT_TRUE((*got)[0].IsBooted);
                  EXPECT_EQ((*got)[1].DataDeployID, b.id);
                  EXPECT_EQ((*got)[1].Index, 1);

                  // A second facade, as a snapshot operation makes one, sees the same.
                  Manager other = NewManager();
                  auto again = other.GetStatus("/persistent");
                  ASSERT_TRUE(again);
                  EXPECT_EQ(*again, *got);

                  // Another root: its own list, and the booted deployment only when its checkout
                  // lies under that root too.
                  ASSERT_TRUE(nstest::makeDirs("/tmp/other/ostree/data"));
                  // Lists only b, whose checkout lies under /persistent and not here. It is
                  // therefore dropped, and the booted a is not added either, which leaves an empty
                  // answer.
                  ASSERT_TRUE(nstest::writeFile("/tmp/other/ostree/data/status.list", b.id + "\n"));
                  auto elsewhere = m.GetStatus("/tmp/other");
                  ASSERT_TRUE(elsewhere) << elsewhere.error().text();
                  EXPECT_TRUE(elsewhere->empty());

                  // A failure is wrapped once by the facade's implementation: here a listed
                  // checkout that does not say which system deployment it belongs to.
                  ASSERT_EQ(::unlink((a.checkout() + "/usr/share/vantrel/state/ostree-parent").c_str()), 0);
                  auto bad = m.GetStatus("/persistent");
                  ASSERT_FALSE(bad);
                  EXPECT_TRUE(bad.error().text().starts_with("failed to get admin status: ")) << bad.error().text();
              }),
              0);
}

// The operation name comes without its arguments, so parsing fails before any file is touched; the
// test runs without root.
TEST(AdminManager, FileOperationThroughTheFacade) {
    Manager m = NewManager();
    auto r = m.FileOperation({"setxattr"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "failed to process file operations: failed to parse file operation: insufficient arguments for "
              "operation setxattr");
}

}  // namespace
}  // namespace vt::admin

namespace vt::admin {
namespace {

TEST(AdminTree, DeployFlagsAndArgumentRule) {
    cli::setTraverseRunHooks(true);
    cli::Command root("vantrel");
    root.silenceErrors = true;
    root.silenceUsage = true;
    AddTo(root);
    cli::Command* deploy = root.findChild("admin")->findChild("deploy");
    ASSERT_NE(deploy, nullptr);
    EXPECT_EQ(deploy->shortHelp, "Deploy the changes to the local OSTree repository");
    EXPECT_EQ(deploy->example, "vantrel admin deploy");
    struct Want {
        const char* name;
        // 0 stands for a flag without a short form.
        char shorthand;
        // Kept as text because the flag reports its default that way, also for the numeric
        // status-fd.
        const char* def;
    };
    for (const Want& w : {Want{"append", 0, "false"}, Want{"backup", 'b', "false"}, Want{"refresh", 'r', "false"},
                          Want{"full-merge", 0, "false"}, Want{"auto-refresh", 'a', "false"},
                          Want{"finalize", 'f', "false"}, Want{"status-fd", 's', "3"}}) {
        SCOPED_TRACE(w.name);
        cli::Flag* f = deploy->flags().lookup(w.name);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->shorthand(), w.shorthand);
        EXPECT_EQ(f->defValue(), w.def);
    }
    // The argument rule comes before the guard and before any preparation.
    auto r = root.execute({"admin", "deploy", "extra"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unknown command \"extra\" for \"vantrel admin deploy\"");
}

}  // namespace
}  // namespace vt::admin
