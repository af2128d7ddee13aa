// The command-line layer of vantrel and quillet: a tree of commands with local and persistent
// flags, argument rules, run hooks, help and usage texts and a bash completion script.
//
//   vt::cli::setTraverseRunHooks(true);        // every persistent pre-run hook, root first
//   vt::cli::Command root("tool");
//   root.shortHelp = "tool does things";
//   root.persistentFlags().addBool("verbose", 'v', false, "Show verbose output");
//   root.persistentPreRun = [](vt::cli::Command& leaf, const std::vector<std::string>&)
//       -> vt::Result<void> {
//       bool v = TRY_WRAP(leaf.getBool("verbose"), "failed to get verbose flag: %w");
//       ...
//       return {};
//   };
//   vt::cli::Command& show = root.addCommand("show <id>");
//   show.shortHelp = "Show one entry";
//   show.args = vt::cli::exactArgs(1);
//   show.flags().addUnsigned("status-fd", 's', 3, "File descriptor for progress");
//   show.action = [](vt::cli::Command& cmd, const std::vector<std::string>& args)
//       -> vt::Result<void> { ... };
//   vt::Result<void> r = root.execute(argvWithoutProgramName);
//
// Flags are written as --f=v, --f v, -f v, -fv, -f=v, -abc (bool shorthands combined) and,
// for bool flags, --f or --f=false. Positionals may stand between flags; "--" ends the flags.
// A flag counts as changed when it appeared on the command line (with any value) or was set by
// the program with setFlag().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/error.h"

namespace vt::cli {

class Command;

// A hook or action: receives the command being executed (the leaf) and its positionals.
using RunFn = std::function<Result<void>(Command& leaf, const std::vector<std::string>& args)>;
// An argument rule: checked after the flags are parsed and before any hook runs.
using ArgsRule = std::function<Result<void>(Command& cmd, const std::vector<std::string>& args)>;

// "unknown command %q for %q" (first argument, command path) when any argument is given.
ArgsRule noArgs();
ArgsRule arbitraryArgs();
// "accepts %d arg(s), received %d"
ArgsRule exactArgs(int n);
// "requires at least %d arg(s), only received %d"
ArgsRule minimumNArgs(int n);
// "accepts at most %d arg(s), received %d"
ArgsRule maximumNArgs(int n);
// "accepts between %d and %d arg(s), received %d"
ArgsRule rangeArgs(int min, int max);

// The action of a command group reached without a known subcommand: the group's usage on
// standard error, then "subcommand is required" or "unknown command %q for %q" (first argument,
// command path); a failed usage is "failed to print usage: %w".
Result<void> requireSubcommand(Command& group, const std::vector<std::string>& args);

// Whether run hooks are traversed (every persistent pre-run hook from the root down to the leaf,
// every persistent post-run hook from the leaf up) or only the nearest one runs. Off by default.
void setTraverseRunHooks(bool on);
bool traverseRunHooks();

enum class FlagType { Bool, Text, Unsigned, List };

class Flag {
public:
    Flag(std::string name, char shorthand, FlagType type, std::string usage);

    const std::string& name() const { return name_; }
    char shorthand() const { return shorthand_; }  // 0: none
    FlagType type() const { return type_; }
    const std::string& usage() const { return usage_; }
    // The default as text ("false", "3", "10m0s", "[]").
    const std::string& defValue() const { return defValue_; }
    bool changed() const { return changed_; }
    bool hidden = false;
    // A required flag that was not given fails the command after the pre-run hooks with
    // "required flag(s) \"%s\" not set" (the missing names in name order, joined by "\", \"").
    bool required = false;

    bool boolValue() const;
    const std::string& textValue() const;
    uint64_t unsignedValue() const;
    const std::vector<std::string>& listValue() const;
    // The current value as text, in the form of defValue().
    std::string valueText() const;

    // Parses and stores a value and marks the flag changed. A list flag appends, except that the
    // first value replaces the default. The error is the parse error alone
    // ("strconv.ParseBool: parsing \"x\": invalid syntax").
    Result<void> set(std::string_view text);

private:
    friend class FlagSet;
    void bindTo(bool* b, std::string* s, uint64_t* u, std::vector<std::string>* l);

    std::string name_;
    char shorthand_;
    FlagType type_;
    std::string usage_;
    std::string defValue_;
    bool changed_ = false;
    std::variant<bool, std::string, uint64_t, std::vector<std::string>> value_;
    // A bound variable receives the default at registration and every value that is set.
    bool* boolVar_ = nullptr;
    std::string* textVar_ = nullptr;
    uint64_t* unsignedVar_ = nullptr;
    std::vector<std::string>* listVar_ = nullptr;
};

// The flags one command defines (local or persistent). Registering a name twice replaces
// nothing: the second registration returns the first flag.
class FlagSet {
public:
    Flag& addBool(std::string name, char shorthand, bool def, std::string usage, bool* bind = nullptr);
    Flag& addText(std::string name, char shorthand, std::string def, std::string usage,
                  std::string* bind = nullptr);
    Flag& addUnsigned(std::string name, char shorthand, uint64_t def, std::string usage,
                      uint64_t* bind = nullptr);
    Flag& addList(std::string name, char shorthand, std::vector<std::string> def, std::string usage,
                  std::vector<std::string>* bind = nullptr);

    Flag* lookup(std::string_view name) const;
    Flag* lookupShort(char shorthand) const;
    const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }

private:
    Flag& add(std::unique_ptr<Flag> f);
    std::vector<std::unique_ptr<Flag>> flags_;
};

class Command {
public:
    // `use` is the usage line: the first word is the command's name ("undeploy <id|index>").
    explicit Command(std::string use);
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    std::string use;
    std::string shortHelp;
    std::string longHelp;
    std::string example;
    bool hidden = false;
    // The parser prints neither "Error: ..." nor the usage text on failure when set here or on
    // the root.
    bool silenceErrors = false;
    bool silenceUsage = false;

    ArgsRule args;  // empty: any argument; a root with subcommands refuses an unknown command
    RunFn persistentPreRun;
    RunFn persistentPostRun;  // runs only after the action succeeded
    RunFn action;             // empty: the command shows its help

    // Children keep the order of attachment; help lists them sorted by name.
    Command& addCommand(std::string use);
    Command& addCommand(std::unique_ptr<Command> child);
    const std::vector<std::unique_ptr<Command>>& commands() const { return children_; }
    Command* parent() const { return parent_; }
    Command* findChild(std::string_view name) const;

    std::string name() const;
    // The names from the root down, joined by blanks ("vantrel admin status").
    std::string commandPath() const;

    FlagSet& flags() { return local_; }
    FlagSet& persistentFlags() { return persistent_; }
    // A flag of this command: local, own persistent, or persistent of an ancestor.
    Flag* lookupFlag(std::string_view name) const;

    // Typed reads through lookupFlag: "flag accessed but not defined: %s" for an unknown name,
    // "trying to get %s value of flag of type %s" for a wrong type.
    Result<bool> getBool(std::string_view name) const;
    Result<std::string> getText(std::string_view name) const;
    Result<uint64_t> getUnsigned(std::string_view name) const;
    Result<std::vector<std::string>> getList(std::string_view name) const;
    // Sets a flag by program as if it was given on the command line: it counts as changed.
    Result<void> setFlag(std::string_view name, std::string_view value);
    bool flagChanged(std::string_view name) const;

    // Whether the automatic `help` command (added to a root that has subcommands) appears in
    // the list of available commands. It works either way.
    bool listHelpCommand = true;

    std::string usageString() const;
    std::string helpString() const;
    // Writes the usage text to standard error.
    Result<void> usage() const;
    // Writes the help text to standard output.
    Result<void> help() const;

    // The bash completion script of the whole tree below the root.
    Result<std::string> genBashCompletion() const;

    // Parses the arguments (without the program name), finds the command, checks the argument
    // rule, runs the hooks and the action. Call on the root.
    Result<void> execute(const std::vector<std::string>& argv);
    // The command that the last execute() chose, or null.
    Command* executedCommand() const { return executed_; }

private:
    Result<void> executeLeaf(const std::vector<std::string>& args);
    Result<void> checkRequiredFlags() const;
    Result<std::vector<std::string>> parseFlags(const std::vector<std::string>& args);
    std::vector<const Flag*> inheritedFlags() const;
    std::vector<const Flag*> nonInheritedFlags() const;
    const Command& root() const;
    void ensureHelpFlag();
    void ensureHelpCommand();

    Command* parent_ = nullptr;
    std::vector<std::unique_ptr<Command>> children_;
    FlagSet local_;
    FlagSet persistent_;
    Command* executed_ = nullptr;
    bool isHelpCommand_ = false;
};

}  // namespace vt::cli
