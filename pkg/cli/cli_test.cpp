/*
 * Runs real command lines through the command tree and checks flag parsing, argument rules, hook
 * order, help and usage texts, error printing and the bash completion script. Most cases build a
 * fresh Tree, hand an argument vector to its run() and compare the returned error, the recorded
 * trace and the captured output. The trace and the positionals come from lambdas that Tree
 * installs as hooks and actions. Capture swaps a descriptor for a temporary file, so that text
 * written to it can be read back. Hook traversal is switched by a free function and not per tree,
 * so the tests that depend on it set it first.
 */
#include "pkg/cli/cli.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using vt::Result;
using vt::cli::Command;

namespace {

// Captures what a block writes to a descriptor.
class Capture {
public:
    // The descriptor stays redirected from here until done() runs, because no destructor restores
    // it. Each Capture therefore needs its done() call before other output is wanted on that
    // descriptor.
    explicit Capture(int fd) : fd_(fd) {
        // Text still buffered for the old target has to leave before the switch, or it would land
        // in the temporary file and count as captured.
        fflush(nullptr);
        char tmpl[] = "/tmp/cli_test_XXXXXX";
        tmp_ = mkstemp(tmpl);
        // The name goes away at once while the open descriptor keeps the file alive, so closing
        // tmp_ later is all the cleanup needed.
        unlink(tmpl);
        saved_ = dup(fd_);
        dup2(tmp_, fd_);
    }
    // Flushes while the descriptor still points at the temporary file, so that buffered stdio
    // output is part of the result, and only then puts the old target back. Call it once: it
    // closes both descriptors the constructor opened.
    std::string done() {
        fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        std::string out;
        // tmp_ shares its file offset with the duplicate that was written through, so the offset
        // stands at the end of the output and must be rewound before reading.
        lseek(tmp_, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(tmp_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        close(tmp_);
        return out;
    }

private:
    // fd_ is only borrowed from the caller; tmp_ and saved_ are owned from the constructor until
    // done().
    int fd_, tmp_, saved_;
};

// A small tree like the program's: a root with local and persistent flags and two levels.
struct Tree {
    Command root{"prog"};
    // Borrowed pointers. The parents own these commands through unique_ptr, so the addresses hold
    // while more children are added and for as long as root lives.
    Command* admin;
    Command* status;
    Command* exec;
    // Each hook and action appends here and run() does not clear it, so a second run on the same
    // Tree continues the old trace. gotArgs is replaced by the action, and stays as it was when no
    // action is reached.
    std::vector<std::string> trace;
    std::vector<std::string> gotArgs;

    Tree() {
        // Silencing on the root covers the whole tree. What run() captures on standard error is
        // then only what a command writes itself, which the requireSubcommand test relies on.
        root.silenceErrors = true;
        root.silenceUsage = true;
        root.shortHelp = "prog does things";
        // Registered as local, unlike the flags below it, so it exists for the root alone. The
        // error cases use it to show that a subcommand refuses it.
        root.flags().addBool("immutable-status", 's', false, "Check");
        root.persistentFlags().addBool("verbose", 'v', false, "Show verbose output");
        root.persistentFlags().addBool("json", 'j', false, "JSON");
        root.persistentFlags().addBool("wait", 'w', false, "Wait");
        root.persistentFlags().addText("wait-timeout", 't', "10m0s", "Timeout");
        root.action = [this](Command& c, const std::vector<std::string>& a) -> Result<void> {
            trace.push_back("action:" + c.name());
            gotArgs = a;
            return {};
        };
        root.persistentPreRun = hook("pre:root");
        root.persistentPostRun = hook("post:root");

        admin = &root.addCommand("admin");
        admin->shortHelp = "Manage";
        admin->persistentPreRun = hook("pre:admin");
        admin->persistentPostRun = hook("post:admin");
        // admin is a group that has an action and no argument rule, so a word that names no child
        // arrives here as a positional.
        admin->action = [this](Command& c, const std::vector<std::string>& a) -> Result<void> {
            trace.push_back("action:" + c.name());
            gotArgs = a;
            return {};
        };

        status = &admin->addCommand("status");
        status->shortHelp = "Show status";
        status->args = vt::cli::noArgs();
        status->flags().addText("debug", 'd', "", "Debug options");
        status->flags().addUnsigned("status-fd", 'x', 3, "Status descriptor");
        status->flags().addList("option", 'o', {}, "Options");
        status->flags().addBool("backup", 'b', false, "Backup");
        status->persistentPreRun = hook("pre:status");
        status->persistentPostRun = hook("post:status");
        status->action = [this](Command& c, const std::vector<std::string>& a) -> Result<void> {
            trace.push_back("action:" + c.name());
            gotArgs = a;
            return {};
        };

        // exec has neither hooks nor a rule of its own: its nearest hooks are those of admin, and
        // it accepts any positionals.
        exec = &admin->addCommand("exec");
        exec->action = [this](Command& c, const std::vector<std::string>& a) -> Result<void> {
            trace.push_back("action:" + c.name());
            gotArgs = a;
            return {};
        };
    }

    // Builds a hook that records its label and the leaf it was given, not the command that owns
    // the hook. The root's pre-run hook during "admin status" thus records "pre:root(status)".
    vt::cli::RunFn hook(std::string label) {
        return [this, label](Command& leaf, const std::vector<std::string>&) -> Result<void> {
            trace.push_back(label + "(" + leaf.name() + ")");
            return {};
        };
    }

    // Both output streams are redirected only while execute() runs, so a failing assertion in the
    // caller still prints normally. The captured texts replace those of the previous run.
    Result<void> run(std::vector<std::string> argv) {
        Capture out(1), err(2);
        auto r = root.execute(argv);
        stdoutText = out.done();
        stderrText = err.done();
        return r;
    }
    std::string stdoutText, stderrText;
};

// Joins with "|" so that a whole list compares as one string: {"a", "b"} gives "a|b" and an empty
// list gives "".
std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : "|") + x;
    return s;
}

}  // namespace

TEST(CliFlags, Syntax) {
    struct Case {
        std::vector<std::string> argv;
        std::string flag;
        std::string value;  // valueText() of the flag after parsing
        std::string args;   // positionals joined by |
    };
    // In a shorthand group a bool flag lets the next letter follow, while a flag that takes a
    // value swallows the rest: "-bdx" sets backup and gives debug the value "x". Only the first
    // "=" ends a long name, so "--option=b=2,c" carries "b=2,c". An empty value as in
    // "--wait-timeout=" is accepted and replaces the default "10m0s". The first "--" is dropped
    // from the positionals and everything after it is kept literally.
    std::vector<Case> cases = {
        {{"admin", "status", "--debug=booted"}, "debug", "booted", ""},
        {{"admin", "status", "--debug", "booted"}, "debug", "booted", ""},
        {{"admin", "status", "-d", "all"}, "debug", "all", ""},
        {{"admin", "status", "-dall"}, "debug", "all", ""},
        {{"admin", "status", "-d=all"}, "debug", "all", ""},
        {{"admin", "status", "-t30s"}, "wait-timeout", "30s", ""},
        {{"admin", "status", "-t=30s"}, "wait-timeout", "30s", ""},
        {{"admin", "status", "-t", "30s"}, "wait-timeout", "30s", ""},
        {{"-t", "1h", "admin", "status"}, "wait-timeout", "1h", ""},
        {{"--wait-timeout=", "admin", "status"}, "wait-timeout", "", ""},
        {{"admin", "status", "--wait=false"}, "wait", "false", ""},
        {{"admin", "status", "-vjw"}, "json", "true", ""},
        {{"admin", "status", "-vjw"}, "wait", "true", ""},
        {{"admin", "status", "-bd", "x"}, "debug", "x", ""},
        {{"admin", "status", "-bdx"}, "backup", "true", ""},
        {{"admin", "status", "--status-fd=0x10"}, "status-fd", "16", ""},
        {{"admin", "status", "-x", "7"}, "status-fd", "7", ""},
        {{"admin", "status", "-o", "a=1", "--option=b=2,c"}, "option", "[a=1,b=2,c]", ""},
        {{"admin", "status"}, "status-fd", "3", ""},
        {{"-v", "admin", "-j", "exec", "a", "-w", "b"}, "wait", "true", "a|b"},
        {{"admin", "exec", "--", "dpkg", "-i", "--json", "x.deb"}, "json", "false", "dpkg|-i|--json|x.deb"},
        {{"admin", "exec", "dpkg", "--", "-v"}, "verbose", "false", "dpkg|-v"},
        {{"-s"}, "immutable-status", "true", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.argv));
        // Values and changed marks live in the Flag objects, so each case needs its own Tree; a
        // reused one would carry flags over from the case before.
        Tree t;
        auto r = t.run(c.argv);
        ASSERT_TRUE(r) << r.error().text();
        Command* leaf = t.root.executedCommand();
        ASSERT_NE(leaf, nullptr);
        // Looking the flag up from the leaf reaches its local flags as well as the persistent ones
        // of its ancestors, so one check serves "debug" and "wait-timeout" alike.
        vt::cli::Flag* f = leaf->lookupFlag(c.flag);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->valueText(), c.value);
        EXPECT_EQ(join(t.gotArgs), c.args);
    }
}

TEST(CliFlags, Errors) {
    struct Case {
        std::vector<std::string> argv;
        std::string error;
    };
    // A value that is no unsigned number at all, such as "-1", is a syntax error, while
    // 99999999999999999999 is well formed but above the 64-bit maximum 18446744073709551615 and so
    // out of range. The messages name the flag with both its forms, "-w, --wait", whichever one
    // was typed.
    std::vector<Case> cases = {
        // A flag local to the root is unknown under a subcommand, before or after its name.
        {{"admin", "status", "-s"}, "unknown shorthand flag: 's' in -s"},
        {{"-s", "admin", "status"}, "unknown shorthand flag: 's' in -s"},
        {{"admin", "--immutable-status"}, "unknown flag: --immutable-status"},
        {{"--bogus"}, "unknown flag: --bogus"},
        {{"admin", "status", "--debug"}, "flag needs an argument: --debug"},
        {{"admin", "status", "-d"}, "flag needs an argument: 'd' in -d"},
        {{"admin", "status", "--wait=maybe"},
         "invalid argument \"maybe\" for \"-w, --wait\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
        {{"admin", "status", "--status-fd=-1"},
         "invalid argument \"-1\" for \"-x, --status-fd\" flag: strconv.ParseUint: parsing \"-1\": invalid syntax"},
        {{"admin", "status", "--status-fd=99999999999999999999"},
         "invalid argument \"99999999999999999999\" for \"-x, --status-fd\" flag: strconv.ParseUint: parsing "
         "\"99999999999999999999\": value out of range"},
        {{"---x"}, "bad flag syntax: ---x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.argv));
        Tree t;
        auto r = t.run(c.argv);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
        // Flag errors come before any hook.
        EXPECT_TRUE(t.trace.empty()) << join(t.trace);
    }
}

TEST(CliFlags, ChangedByCommandLineOrProgram) {
    Tree t;
    // The value given equals the default, so a changed mark can only come from the flag's presence
    // on the command line and not from a comparison of values.
    ASSERT_TRUE(t.run({"admin", "status", "--wait=false"}));
    Command* leaf = t.root.executedCommand();
    EXPECT_TRUE(leaf->flagChanged("wait"));
    EXPECT_FALSE(*leaf->getBool("wait"));
    EXPECT_FALSE(leaf->flagChanged("json"));
    // json is defined on the root; setting it through the leaf resolves to that same Flag, which
    // the read through the root below confirms.
    ASSERT_TRUE(leaf->setFlag("json", "true"));
    EXPECT_TRUE(leaf->flagChanged("json"));
    EXPECT_TRUE(*t.root.getBool("json"));  // the persistent flag is one object for the tree
    EXPECT_FALSE(leaf->setFlag("nope", "1"));
    EXPECT_EQ(leaf->getBool("nope").error().text(), "flag accessed but not defined: nope");
    // The message calls the type "string", although the enumerator is Text.
    EXPECT_EQ(leaf->getBool("debug").error().text(), "trying to get bool value of flag of type string");
}

TEST(CliFlags, BoundVariables) {
    // Starts at 0 so that the 3 seen after registration can only have come from the flags'
    // default.
    uint64_t shared = 0;
    Command root("p");
    Command& a = root.addCommand("a");
    Command& b = root.addCommand("b");
    // Two separate flags write to one variable. Each registration stores the default 3; afterwards
    // only the flag that is set writes again, so "-s 9" under b leaves 9 there while a's flag is
    // untouched.
    a.flags().addUnsigned("status-fd", 's', 3, "", &shared);
    b.flags().addUnsigned("status-fd", 's', 3, "", &shared);
    a.action = b.action = [](Command&, const std::vector<std::string>&) -> Result<void> { return {}; };
    EXPECT_EQ(shared, 3u);
    ASSERT_TRUE(root.execute({"b", "-s", "9"}));
    EXPECT_EQ(shared, 9u);
}

TEST(CliHooks, TraversalOrder) {
    // Traversal is off by default, and the expected traces below need it: pre-run hooks from the
    // root down, the action, then post-run hooks from the leaf up.
    vt::cli::setTraverseRunHooks(true);
    struct Case {
        std::vector<std::string> argv;
        std::string trace;
    };
    std::vector<Case> cases = {
        {{"admin", "status"},
         "pre:root(status)|pre:admin(status)|pre:status(status)|action:status|post:status(status)|"
         "post:admin(status)|post:root(status)"},
        {{"admin", "exec"}, "pre:root(exec)|pre:admin(exec)|action:exec|post:admin(exec)|post:root(exec)"},
        {{}, "pre:root(prog)|action:prog|post:root(prog)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.argv));
        Tree t;
        ASSERT_TRUE(t.run(c.argv));
        EXPECT_EQ(join(t.trace), c.trace);
    }

    // Without traversal only the nearest hook runs. exec has none, so the search goes up to admin
    // and the root's hooks stay silent.
    vt::cli::setTraverseRunHooks(false);
    Tree t;
    ASSERT_TRUE(t.run({"admin", "exec"}));
    EXPECT_EQ(join(t.trace), "pre:admin(exec)|action:exec|post:admin(exec)");
    // Leaves traversal on instead of returning to the default; the later tests that depend on it
    // also switch it on themselves.
    vt::cli::setTraverseRunHooks(true);
}

TEST(CliHooks, NoPostRunAfterFailure) {
    vt::cli::setTraverseRunHooks(true);
    Tree t;
    // Replaces the Tree's action with one that records itself and fails. The trace must then end
    // at "action", and the error must come back with its text unchanged.
    t.status->action = [&](Command&, const std::vector<std::string>&) -> Result<void> {
        t.trace.push_back("action");
        return vt::errorf("boom");
    };
    auto r = t.run({"admin", "status"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "boom");
    EXPECT_EQ(join(t.trace), "pre:root(status)|pre:admin(status)|pre:status(status)|action");

    Tree u;
    // A failing pre-run hook stops the chain. The root's hook has already run by then, while the
    // hook of status and the action are never reached. This needs traversal: otherwise only the
    // hook of status, the nearest one, would run and nothing would refuse.
    u.admin->persistentPreRun = [](Command&, const std::vector<std::string>&) -> Result<void> {
        return vt::errorf("refused");
    };
    r = u.run({"admin", "status"});
    ASSERT_FALSE(r);
    EXPECT_EQ(join(u.trace), "pre:root(status)");
}

TEST(CliArgs, RuleTexts) {
    struct Case {
        vt::cli::ArgsRule rule;
        std::vector<std::string> args;
        std::string error;  // empty: accepted
    };
    // The limits themselves are accepted, and the counts in a message are the limit followed by
    // the number received. noArgs() names only the first of several arguments: {"x", "y"}
    // complains about "x".
    std::vector<Case> cases = {
        {vt::cli::noArgs(), {}, ""},
        {vt::cli::noArgs(), {"x", "y"}, "unknown command \"x\" for \"prog admin status\""},
        {vt::cli::exactArgs(1), {"a"}, ""},
        {vt::cli::exactArgs(1), {}, "accepts 1 arg(s), received 0"},
        {vt::cli::exactArgs(3), {"a", "b"}, "accepts 3 arg(s), received 2"},
        {vt::cli::maximumNArgs(1), {}, ""},
        {vt::cli::maximumNArgs(1), {"a", "b"}, "accepts at most 1 arg(s), received 2"},
        {vt::cli::minimumNArgs(1), {}, "requires at least 1 arg(s), only received 0"},
        {vt::cli::minimumNArgs(1), {"a", "b"}, ""},
        {vt::cli::rangeArgs(1, 2), {"a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
        {vt::cli::rangeArgs(1, 2), {"a"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.args));
        Tree t;
        // Takes the place of the noArgs() rule that Tree gave to status. The rule sees only the
        // positionals, not the words "admin" and "status" that led to the command.
        t.status->args = c.rule;
        std::vector<std::string> argv = {"admin", "status"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = t.run(argv);
        if (c.error.empty()) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
            EXPECT_TRUE(t.trace.empty()) << "the rule runs before every hook";
        }
    }
}

// The root has an action and no rule, yet it refuses the word, because a root with subcommands
// treats an unmatched first positional as a mistyped command.
TEST(CliArgs, UnknownCommandOfTheRoot) {
    Tree t;
    auto r = t.run({"frobnicate"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unknown command \"frobnicate\" for \"prog\"");
    // Below the root a group without a rule hands its arguments to its action.
    Tree u;
    ASSERT_TRUE(u.run({"admin", "frobnicate"}));
    EXPECT_EQ(join(u.gotArgs), "frobnicate");
}

TEST(CliHelp, UsageAndHelp) {
    Tree t;
    t.root.addCommand("secret").hidden = true;
    t.status->example = "prog admin status";
    // usage() is called directly and not through run(), so this test has to capture standard error
    // itself.
    Capture err(2);
    ASSERT_TRUE(t.status->usage());
    std::string usage = err.done();
    EXPECT_NE(usage.find("Usage:\n  prog admin status [flags]"), std::string::npos) << usage;
    EXPECT_NE(usage.find("Examples:\nprog admin status"), std::string::npos) << usage;
    EXPECT_NE(usage.find("-d, --debug string"), std::string::npos) << usage;
    EXPECT_NE(usage.find("(default 3)"), std::string::npos) << usage;
    EXPECT_NE(usage.find("Global Flags:"), std::string::npos) << usage;
    EXPECT_NE(usage.find("--wait-timeout string"), std::string::npos) << usage;
    EXPECT_NE(usage.find("(default \"10m0s\")"), std::string::npos) << usage;
    // The usage text is that of status, whose global flags are the persistent ones of its
    // ancestors. A flag local to the root could not be given there and must not be listed.
    EXPECT_EQ(usage.find("immutable-status"), std::string::npos) << "root-local flag is not global";

    auto r = t.run({"--help"});
    ASSERT_TRUE(r);
    EXPECT_TRUE(t.trace.empty()) << "help runs no hook";
    // rfind() with position 0 matches only at the very start, so this is a prefix test. The root
    // has no long help, and its short help opens the text.
    EXPECT_EQ(t.stdoutText.rfind("prog does things\n\nUsage:", 0), 0u) << t.stdoutText;
    // Names are padded to a common column: "admin" plus 7 blanks and "help" plus 8 blanks both
    // take 12 characters. A change of the padding breaks these two checks.
    EXPECT_NE(t.stdoutText.find("  admin       Manage"), std::string::npos) << t.stdoutText;
    EXPECT_EQ(t.stdoutText.find("secret"), std::string::npos) << t.stdoutText;
    EXPECT_NE(t.stdoutText.find("  help        Help about any command"), std::string::npos);

    Tree h;
    // The words after "help" are a command path, so the text shown is that of status and not of
    // the root.
    ASSERT_TRUE(h.run({"help", "admin", "status"}));
    EXPECT_NE(h.stdoutText.find("Show status"), std::string::npos) << h.stdoutText;
}

TEST(CliHelp, HiddenHelpCommandStillWorks) {
    Command root("q");
    root.listHelpCommand = false;
    Command& list = root.addCommand("list");
    list.shortHelp = "List names";
    list.action = [](Command&, const std::vector<std::string>&) -> Result<void> { return {}; };
    Capture out(1);
    // A root without an action answers an empty command line with its help on standard output, and
    // that counts as success.
    ASSERT_TRUE(root.execute({}));  // no action: help
    std::string text = out.done();
    EXPECT_NE(text.find("list"), std::string::npos);
    EXPECT_EQ(text.find("Help about any command"), std::string::npos) << text;
    Capture out2(1);
    // Leaving the help command out of the list affects only the listing; the command still
    // resolves on the same root.
    ASSERT_TRUE(root.execute({"help", "list"}));
    EXPECT_NE(out2.done().find("List names"), std::string::npos);
}

TEST(CliErrors, PrintedUnlessSilenced) {
    Command root("q");
    Command& gen = root.addCommand("gen");
    gen.args = vt::cli::noArgs();
    gen.action = [](Command&, const std::vector<std::string>&) -> Result<void> { return {}; };
    Command& wrap = root.addCommand("wrap");
    // Set on the subcommand and not on the root, so it silences wrap alone and leaves gen printing
    // its errors.
    wrap.silenceErrors = wrap.silenceUsage = true;
    wrap.args = vt::cli::minimumNArgs(1);
    wrap.action = gen.action;

    Capture err(2);
    ASSERT_FALSE(root.execute({"gen", "x"}));
    std::string text = err.done();
    // Pins the order on standard error: the error line comes first and the usage of the failing
    // command, not that of the root, follows directly.
    EXPECT_EQ(text.rfind("Error: unknown command \"x\" for \"q gen\"\nUsage:\n  q gen [flags]", 0), 0u) << text;

    Capture err2(2);
    // wrap needs at least one argument, so the run fails, but both silence flags keep standard
    // error empty. The caller still gets the error as the result.
    ASSERT_FALSE(root.execute({"wrap"}));
    EXPECT_EQ(err2.done(), "");
}

TEST(CliCompletion, BashAcceptsTheScript) {
    Tree t;
    auto script = t.root.genBashCompletion();
    ASSERT_TRUE(script);
    EXPECT_NE(script->find("'prog admin status')"), std::string::npos);
    EXPECT_NE(script->find("--debug"), std::string::npos);

    char path[] = "/tmp/cli_completion_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, script->data(), script->size()), static_cast<ssize_t>(script->size()));
    close(fd);
    // With -n bash only parses the script and executes nothing, so this step catches syntax errors
    // before the script is sourced below.
    std::string check = std::string("bash -n ") + path;
    EXPECT_EQ(system(check.c_str()), 0);
    // Completing "prog admin st" offers status.
    std::string run = std::string("bash -c 'source ") + path +
                      "; COMP_WORDS=(prog -t 5s admin st); COMP_CWORD=4; _prog; echo \"${COMPREPLY[*]}\"'";
    FILE* p = popen(run.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {0};
    // At most 255 bytes are read and the string is built from the count n. The expected newline
    // comes from echo.
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    EXPECT_EQ(std::string(buf, n), "status\n");
    unlink(path);
}

TEST(CliGroups, RequireSubcommand) {
    vt::cli::setTraverseRunHooks(true);
    struct Case {
        std::vector<std::string> argv;
        std::string error;
    };
    std::vector<Case> cases = {
        {{"admin"}, "subcommand is required"},
        {{"admin", "frobnicate"}, "unknown command \"frobnicate\" for \"prog admin\""},
        {{"admin", "-v", "x", "y"}, "unknown command \"x\" for \"prog admin\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.argv));
        Tree t;
        // Replaces the recording action of admin. The root silences the parser's own usage output,
        // so the usage text checked below can only come from requireSubcommand.
        t.admin->action = vt::cli::requireSubcommand;
        auto r = t.run(c.argv);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
        EXPECT_EQ(t.stderrText.rfind("Usage:\n  prog admin [flags]\n  prog admin [command]\n", 0), 0u) << t.stderrText;
        EXPECT_EQ(t.stdoutText, "");
        // The missing subcommand is noticed by the action, hence after the pre-run hooks; as the
        // action fails, no post-run hook follows.
        EXPECT_EQ(join(t.trace), "pre:root(admin)|pre:admin(admin)") << "hooks ran, post-run hooks did not";
    }
}

TEST(CliFlags, RequiredFlagsAfterPreRunHooks) {
    vt::cli::setTraverseRunHooks(true);
    struct Case {
        std::vector<std::string> argv;
        std::string error;  // empty: the action runs
    };
    // A required flag counts as given once it appears, even with an empty value, so "--debug="
    // satisfies the check. Missing names are listed together in one error.
    std::vector<Case> cases = {
        {{"admin", "status"}, "required flag(s) \"debug\", \"option\" not set"},
        {{"admin", "status", "-o", "a=b"}, "required flag(s) \"debug\" not set"},
        {{"admin", "status", "--debug=", "-o", "a=b"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.argv));
        Tree t;
        // option is marked before debug, yet the message names debug first: the order of the names
        // does not follow the order in which the marks were set.
        t.status->flags().lookup("option")->required = true;
        t.status->flags().lookup("debug")->required = true;
        auto r = t.run(c.argv);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            // The root's post-run hook is the last step of a successful run, so finding it at the
            // end shows that the action and the other hooks went through.
            EXPECT_EQ(t.trace.back(), "post:root(status)");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
            // The hooks ran first; the action did not.
            EXPECT_EQ(join(t.trace), "pre:root(status)|pre:admin(status)|pre:status(status)");
        }
    }
}
