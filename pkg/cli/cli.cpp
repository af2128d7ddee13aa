/*
 * Runs a command line against a tree of commands, and writes help, usage and bash completion text
 * from the same tree. Execution starts at the command it is called on: the command names are taken
 * out of the arguments to reach a leaf, which parses the remaining words as flags and positionals,
 * checks them, and runs hooks and action. A flag is looked up among a command's own flags, then
 * among the persistent flags from that command up to the root, and the listings follow the same
 * order. Parents own their children, and children point back without owning. Flags and commands
 * must be defined before execution, since the help command and help flag are then fitted around
 * them.
 */
#include "pkg/cli/cli.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <set>

#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/strconv.h"
#include "pkg/base/strings.h"

namespace vt::cli {

namespace {

// One switch for the whole process. executeLeaf reads it once before the action and again after
// it, so a change made while a command runs affects its post-run hooks.
std::atomic<bool> gTraverse{false};

const char* typeWord(FlagType t) {
    switch (t) {
        case FlagType::Bool: return "bool";
        case FlagType::Text: return "string";
        case FlagType::Unsigned: return "uint";
        case FlagType::List: return "stringArray";
    }
    return "";
}

// The Go texts of a failed strconv parse, so that parse errors read as users of such tools
// expect.
Error syntaxError(std::string_view fn, std::string_view text) {
    return newError("strconv.%s: parsing %q: invalid syntax", fn, text);
}

// Just these spellings are accepted, as in Go's ParseBool. "yes" or "tRUE" is a syntax error, not
// false.
Result<bool> parseBoolWord(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
    return std::unexpected(syntaxError("ParseBool", s));
}

// An empty list gives "[]", the text flagUsages compares with to leave out an empty default. Items
// are not quoted, so {"a,b"} and {"a","b"} look alike; the text is for display and not for reading
// back.
std::string listText(const std::vector<std::string>& l) {
    std::string out = "[";
    for (size_t i = 0; i < l.size(); ++i) {
        if (i) out += ",";
        out += l[i];
    }
    return out + "]";
}

std::string flagDisplayName(const Flag& f) {
    if (f.shorthand()) return sprintf("-%s, --%s", std::string(1, f.shorthand()), f.name());
    return "--" + f.name();
}

// Removes the newline that ends a flag table, so that usageString alone decides the spacing
// between its sections.
std::string trimRight(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
    return s;
}

// Text of nothing but blanks becomes empty, which lets helpString drop the description along with
// its blank line.
std::string trimBoth(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\n\r");
    if (b == std::string_view::npos) return "";
    size_t e = s.find_last_not_of(" \t\n\r");
    return std::string(s.substr(b, e - b + 1));
}

// The flag table of a help text: names and type in one column, usage and default in the next.
std::string flagUsages(std::vector<const Flag*> flags) {
    // The list is passed by value, so sorting leaves the caller's order alone.
    std::sort(flags.begin(), flags.end(),
              [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
    std::vector<std::pair<std::string, std::string>> rows;
    // Grows to the widest left column in the first pass; the rows are padded to it in the second.
    // Hidden flags are skipped before they can widen it.
    size_t width = 0;
    for (const Flag* f : flags) {
        if (f->hidden) continue;
        // Six blanks take the place of "  -x, ", which is also six characters long, so the long
        // names line up with or without a shorthand.
        std::string left = f->shorthand() ? sprintf("  -%s, --%s", std::string(1, f->shorthand()), f->name())
                                          : "      --" + f->name();
        if (f->type() != FlagType::Bool) left += std::string(" ") + typeWord(f->type());
        std::string right = f->usage();
        const std::string& def = f->defValue();
        // A default is printed just when it differs from the empty value of its type. It is the
        // text stored at definition, so a flag set since then still shows its original default.
        switch (f->type()) {
            case FlagType::Bool:
                if (def == "true") right += " (default true)";
                break;
            case FlagType::Text:
                if (!def.empty()) right += " (default " + quote(def) + ")";
                break;
            case FlagType::Unsigned:
                if (def != "0") right += " (default " + def + ")";
                break;
            case FlagType::List:
                if (def != "[]") right += " (default " + def + ")";
                break;
        }
        width = std::max(width, left.size());
        rows.emplace_back(std::move(left), std::move(right));
    }
    std::string out;
    for (auto& [l, r] : rows) {
        out += l + std::string(width - l.size(), ' ') + "   " + r + "\n";
    }
    return out;
}

// Makes a name usable inside a bash function name: "my-tool" becomes "my_tool". The cast is needed
// because isalnum is undefined for negative char values.
std::string shellIdent(std::string_view s) {
    std::string out;
    for (char c : s) out += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return out;
}

}  // namespace

// ---- argument rules ----

ArgsRule noArgs() {
    // Words this a bit like a mistyped subcommand: the first surplus argument is reported as an
    // unknown command.
    return [](Command& cmd, const std::vector<std::string>& args) -> Result<void> {
        if (!args.empty()) return errorf("unknown command %q for %q", args[0], cmd.commandPath());
        return {};
    };
}

// Not the same as leaving the rule unset. On a root with children, an unset rule makes executeLeaf
// refuse any positional as an unknown command, while this one lets them through to the action.
ArgsRule arbitraryArgs() {
    return [](Command&, const std::vector<std::string>&) -> Result<void> { return {}; };
}

ArgsRule exactArgs(int n) {
    // The limit is captured by value, because the rule is called long after this function has
    // returned.
    return [n](Command&, const std::vector<std::string>& args) -> Result<void> {
        if (static_cast<int>(args.size()) != n)
            return errorf("accepts %d arg(s), received %d", n, args.size());
        return {};
    };
}

ArgsRule minimumNArgs(int n) {
    return [n](Command&, const std::vector<std::string>& args) -> Result<void> {
        if (static_cast<int>(args.size()) < n)
            return errorf("requires at least %d arg(s), only received %d", n, args.size());
        return {};
    };
}

ArgsRule maximumNArgs(int n) {
    return [n](Command&, const std::vector<std::string>& args) -> Result<void> {
        if (static_cast<int>(args.size()) > n)
            return errorf("accepts at most %d arg(s), received %d", n, args.size());
        return {};
    };
}

// Both bounds are included: rangeArgs(1, 2) accepts one or two arguments and refuses none or
// three.
ArgsRule rangeArgs(int min, int max) {
    return [min, max](Command&, const std::vector<std::string>& args) -> Result<void> {
        int n = static_cast<int>(args.size());
        if (n < min || n > max)
            return errorf("accepts between %d and %d arg(s), received %d", min, max, n);
        return {};
    };
}

// Ends in an error whatever the arguments are, after printing the usage to stderr. If that
// printing fails, its error is returned instead.
Result<void> requireSubcommand(Command& group, const std::vector<std::string>& args) {
    TRY_WRAP(group.usage(), "failed to print usage: %w");
    if (args.empty()) return errorf("subcommand is required");
    return errorf("unknown command %q for %q", args[0], group.commandPath());
}

void setTraverseRunHooks(bool on) { gTraverse = on; }
bool traverseRunHooks() { return gTraverse; }

// ---- flags ----

Flag::Flag(std::string name, char shorthand, FlagType type, std::string usage)
    : name_(std::move(name)), shorthand_(shorthand), type_(type), usage_(std::move(usage)) {
    // The variant must hold the alternative that matches type_ from the start: set() fetches the
    // list with std::get, which throws on a mismatch, and the getters below would return an empty
    // value.
    switch (type_) {
        case FlagType::Bool: value_ = false; break;
        case FlagType::Text: value_ = std::string(); break;
        case FlagType::Unsigned: value_ = uint64_t{0}; break;
        case FlagType::List: value_ = std::vector<std::string>(); break;
    }
}

bool Flag::boolValue() const {
    auto* p = std::get_if<bool>(&value_);
    return p ? *p : false;
}

// The static string gives the fallback a lifetime beyond the call, since a reference is returned.
const std::string& Flag::textValue() const {
    static const std::string empty;
    auto* p = std::get_if<std::string>(&value_);
    return p ? *p : empty;
}

uint64_t Flag::unsignedValue() const {
    auto* p = std::get_if<uint64_t>(&value_);
    return p ? *p : 0;
}

const std::vector<std::string>& Flag::listValue() const {
    static const std::vector<std::string> empty;
    auto* p = std::get_if<std::vector<std::string>>(&value_);
    return p ? *p : empty;
}

std::string Flag::valueText() const {
    switch (type_) {
        case FlagType::Bool: return boolValue() ? "true" : "false";
        case FlagType::Text: return textValue();
        case FlagType::Unsigned: return std::to_string(unsignedValue());
        case FlagType::List: return listText(listValue());
    }
    return "";
}

// Parsing comes before storing, so a bad value leaves the flag, its bound variable and the changed
// mark as they were. A good one updates the value and the bound variable together.
Result<void> Flag::set(std::string_view text) {
    switch (type_) {
        case FlagType::Bool: {
            bool v = TRY(parseBoolWord(text));
            value_ = v;
            if (boolVar_) *boolVar_ = v;
            break;
        }
        case FlagType::Text:
            value_ = std::string(text);
            if (textVar_) *textVar_ = std::string(text);
            break;
        case FlagType::Unsigned: {
            uint64_t v = TRY(parseUint(text));
            value_ = v;
            if (unsignedVar_) *unsignedVar_ = v;
            break;
        }
        case FlagType::List: {
            auto& l = std::get<std::vector<std::string>>(value_);
            // The first use replaces the default list and later ones append. With the default {a},
            // "--x b --x c" gives {b, c}. The text is not split, so "b,c" is one item.
            if (!changed_) l.clear();
            l.emplace_back(text);
            if (listVar_) *listVar_ = l;
            break;
        }
    }
    // Set even when the new value equals the default. Required flags and the list case above
    // depend on it.
    changed_ = true;
    return {};
}

// Copies the current value into the bound variable at once, overwriting what it held, so the
// default must be in value_ before this call. The pointers are not owned, and each variable must
// live as long as the flag can be set. Null means not bound.
void Flag::bindTo(bool* b, std::string* s, uint64_t* u, std::vector<std::string>* l) {
    boolVar_ = b;
    textVar_ = s;
    unsignedVar_ = u;
    listVar_ = l;
    if (b) *b = boolValue();
    if (s) *s = textValue();
    if (u) *u = unsignedValue();
    if (l) *l = listValue();
}

Flag& FlagSet::add(std::unique_ptr<Flag> f) {
    // The first definition of a name wins: the new flag is destroyed and the caller gets the
    // existing one.
    if (Flag* existing = lookup(f->name())) return *existing;
    flags_.push_back(std::move(f));
    return *flags_.back();
}

Flag& FlagSet::addBool(std::string name, char shorthand, bool def, std::string usage, bool* bind) {
    auto f = std::make_unique<Flag>(std::move(name), shorthand, FlagType::Bool, std::move(usage));
    // Value and default text are filled in before bindTo, which hands the value to the bound
    // variable.
    f->value_ = def;
    f->defValue_ = def ? "true" : "false";
    f->bindTo(bind, nullptr, nullptr, nullptr);
    return add(std::move(f));
}

Flag& FlagSet::addText(std::string name, char shorthand, std::string def, std::string usage,
                       std::string* bind) {
    auto f = std::make_unique<Flag>(std::move(name), shorthand, FlagType::Text, std::move(usage));
    // The default text is copied first, because the next line moves the string away.
    f->defValue_ = def;
    f->value_ = std::move(def);
    f->bindTo(nullptr, bind, nullptr, nullptr);
    return add(std::move(f));
}

Flag& FlagSet::addUnsigned(std::string name, char shorthand, uint64_t def, std::string usage,
                           uint64_t* bind) {
    auto f = std::make_unique<Flag>(std::move(name), shorthand, FlagType::Unsigned, std::move(usage));
    f->value_ = def;
    f->defValue_ = std::to_string(def);
    f->bindTo(nullptr, nullptr, bind, nullptr);
    return add(std::move(f));
}

Flag& FlagSet::addList(std::string name, char shorthand, std::vector<std::string> def,
                       std::string usage, std::vector<std::string>* bind) {
    auto f = std::make_unique<Flag>(std::move(name), shorthand, FlagType::List, std::move(usage));
    // The text is built before the list is moved into the value.
    f->defValue_ = listText(def);
    f->value_ = std::move(def);
    f->bindTo(nullptr, nullptr, nullptr, bind);
    return add(std::move(f));
}

Flag* FlagSet::lookup(std::string_view name) const {
    for (const auto& f : flags_)
        if (f->name() == name) return f.get();
    return nullptr;
}

Flag* FlagSet::lookupShort(char shorthand) const {
    // Zero stands for no shorthand. Without this test a search for zero would return the first
    // flag that has none.
    if (!shorthand) return nullptr;
    for (const auto& f : flags_)
        if (f->shorthand() == shorthand) return f.get();
    return nullptr;
}

// ---- commands ----

Command::Command(std::string u) : use(std::move(u)) {}

Command& Command::addCommand(std::string u) { return addCommand(std::make_unique<Command>(std::move(u))); }

// Takes ownership and stores a plain pointer back to this command, which must therefore stay at
// its address while it has children. The returned reference stays valid as siblings are added,
// because the vector holds pointers.
Command& Command::addCommand(std::unique_ptr<Command> child) {
    child->parent_ = this;
    children_.push_back(std::move(child));
    return *children_.back();
}

// Compares whole names, without prefixes or case folding. Of two children with the same name, the
// first one added is found.
Command* Command::findChild(std::string_view n) const {
    for (const auto& c : children_)
        if (c->name() == n) return c.get();
    return nullptr;
}

std::string Command::name() const {
    // Without a blank, find returns npos and substr takes the whole text. "help [command]" gives
    // "help".
    size_t sp = use.find(' ');
    return use.substr(0, sp);
}

// Builds the names from the root down, as in "tool group leaf". The completion script uses the
// same text as its lookup key.
std::string Command::commandPath() const {
    if (parent_) return parent_->commandPath() + " " + name();
    return name();
}

const Command& Command::root() const {
    const Command* c = this;
    while (c->parent_) c = c->parent_;
    return *c;
}

// The nearest definition wins. An ancestor's non-persistent flags are not searched, so they are
// unknown below it.
Flag* Command::lookupFlag(std::string_view n) const {
    if (Flag* f = local_.lookup(n)) return f;
    for (const Command* c = this; c; c = c->parent_)
        if (Flag* f = c->persistent_.lookup(n)) return f;
    return nullptr;
}

namespace {

// The nearest definition of a shorthand: the command's own flags first, then its ancestors'
// persistent flags.
Flag* lookupShortIn(const Command& cmd, FlagSet& local, char c) {
    if (Flag* f = local.lookupShort(c)) return f;
    // The walk starts at the command itself, so its own persistent flags come before its
    // ancestors'. The cast is there to reach the accessor; the lookup changes nothing.
    for (const Command* p = &cmd; p; p = p->parent())
        if (Flag* f = const_cast<Command*>(p)->persistentFlags().lookupShort(c)) return f;
    return nullptr;
}

// Turns an undefined name or a type mismatch into an error, where the plain getters of Flag would
// quietly return an empty value.
template <class T>
Result<const Flag*> typedFlag(const Command& cmd, std::string_view name, FlagType want) {
    const Flag* f = cmd.lookupFlag(name);
    if (!f) return errorf("flag accessed but not defined: %s", name);
    if (f->type() != want)
        return errorf("trying to get %s value of flag of type %s", typeWord(want), typeWord(f->type()));
    return f;
}

}  // namespace

Result<bool> Command::getBool(std::string_view n) const {
    const Flag* f = TRY(typedFlag<bool>(*this, n, FlagType::Bool));
    return f->boolValue();
}

Result<std::string> Command::getText(std::string_view n) const {
    const Flag* f = TRY(typedFlag<std::string>(*this, n, FlagType::Text));
    return f->textValue();
}

Result<uint64_t> Command::getUnsigned(std::string_view n) const {
    const Flag* f = TRY(typedFlag<uint64_t>(*this, n, FlagType::Unsigned));
    return f->unsignedValue();
}

Result<std::vector<std::string>> Command::getList(std::string_view n) const {
    const Flag* f = TRY(typedFlag<int>(*this, n, FlagType::List));
    return f->listValue();
}

// Goes through Flag::set, so the flag counts as changed afterwards and satisfies a required flag.
Result<void> Command::setFlag(std::string_view n, std::string_view value) {
    Flag* f = lookupFlag(n);
    if (!f) return errorf("no such flag -%s", n);
    return f->set(value);
}

// An undefined flag reads as unchanged and is not an error.
bool Command::flagChanged(std::string_view n) const {
    const Flag* f = lookupFlag(n);
    return f && f->changed();
}

// A persistent flag with the same name as a local one is left out, because lookupFlag would find
// the local one first.
std::vector<const Flag*> Command::nonInheritedFlags() const {
    std::vector<const Flag*> out;
    for (const auto& f : local_.all()) out.push_back(f.get());
    for (const auto& f : persistent_.all())
        if (!local_.lookup(f->name())) out.push_back(f.get());
    return out;
}

std::vector<const Flag*> Command::inheritedFlags() const {
    std::vector<const Flag*> out;
    // Starts with the command's own names, so an ancestor's flag hidden by one of them is not
    // listed. Among the ancestors, insert succeeds for the nearest definition and drops farther
    // ones.
    std::set<std::string> seen;
    for (const auto& f : local_.all()) seen.insert(f->name());
    for (const auto& f : persistent_.all()) seen.insert(f->name());
    for (const Command* c = parent_; c; c = c->parent_) {
        for (const auto& f : c->persistent_.all()) {
            if (seen.insert(f->name()).second) out.push_back(f.get());
        }
    }
    return out;
}

// Must run before parseFlags, which would otherwise refuse "--help" as unknown. A help flag
// already defined here or inherited is kept.
void Command::ensureHelpFlag() {
    if (lookupFlag("help")) return;
    // The flag goes without a shorthand when "-h" is already taken on this command or by an
    // ancestor's persistent flag.
    char sh = lookupShortIn(*this, local_, 'h') ? 0 : 'h';
    local_.addBool("help", sh, false, "help for " + name());
}

void Command::ensureHelpCommand() {
    // Acts on a root that has children and no help command yet, so repeated calls add nothing.
    if (parent_ || children_.empty() || findChild("help")) return;
    auto h = std::make_unique<Command>("help [command]");
    h->shortHelp = "Help about any command";
    h->longHelp = "Help provides help for any command in the application.\nSimply type " + name() +
                  " help [path to command] for full details.";
    h->isHelpCommand_ = true;
    h->action = [](Command& self, const std::vector<std::string>& args) -> Result<void> {
        // Follows the words down from the root: "help a b" shows the help of b below a. At an
        // unknown word it prints the usage of the last command reached, and returns success if
        // that could be written.
        const Command* target = &self.root();
        for (const auto& a : args) {
            const Command* next = target->findChild(a);
            if (!next) {
                printErr("Unknown help topic %s\n", quote(sprint(args)));
                return target->usage();
            }
            target = next;
        }
        // The target is not the command being executed, so it may not have its help flag yet.
        // Adding it here makes it appear in the printed flag table.
        const_cast<Command*>(target)->ensureHelpFlag();
        return target->help();
    };
    addCommand(std::move(h));
}

namespace {

// A command without an action counts if some descendant does, so a group of hidden commands is not
// offered. Hiding a command also takes its whole subtree out of the count.
bool isAvailable(const Command& c) {
    return !c.hidden && (c.action || std::any_of(c.commands().begin(), c.commands().end(),
                                                  [](const auto& k) { return isAvailable(*k); }));
}

}  // namespace

std::string Command::usageString() const {
    std::string out = "Usage:";
    bool hasSub = false;
    for (const auto& c : children_)
        if (isAvailable(*c)) hasSub = true;
    if (action) {
        // Takes the parent's path and the full use text, so that argument placeholders after the
        // name are kept.
        std::string line = (parent_ ? parent_->commandPath() + " " : "") + use;
        bool hasFlags = !nonInheritedFlags().empty() || !inheritedFlags().empty();
        // A use text that already places "[flags]" itself is left as it is.
        if (hasFlags && line.find("[flags]") == std::string::npos) line += " [flags]";
        out += "\n  " + line;
    }
    if (hasSub) out += "\n  " + commandPath() + " [command]";
    if (!example.empty()) out += "\n\nExamples:\n" + example;
    if (hasSub) {
        std::vector<const Command*> list;
        for (const auto& c : children_) {
            // The generated help command is listed by the root's setting and not by availability.
            if (c->isHelpCommand_ ? root().listHelpCommand : isAvailable(*c)) list.push_back(c.get());
        }
        std::sort(list.begin(), list.end(),
                  [](const Command* a, const Command* b) { return a->name() < b->name(); });
        // The name column is at least 11 wide and grows with the longest name, so the padding
        // length below cannot go negative.
        size_t pad = 11;
        for (const Command* c : list) pad = std::max(pad, c->name().size());
        out += "\n\nAvailable Commands:";
        for (const Command* c : list)
            out += "\n  " + c->name() + std::string(pad - c->name().size(), ' ') + " " + c->shortHelp;
    }
    std::string local = flagUsages(nonInheritedFlags());
    // The table is empty when there are no flags or all are hidden; the heading is then left out
    // too.
    if (!local.empty()) out += "\n\nFlags:\n" + trimRight(local);
    std::string inherited = flagUsages(inheritedFlags());
    if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + trimRight(inherited);
    if (hasSub) out += "\n\nUse \"" + commandPath() + " [command] --help\" for more information about a command.";
    return out + "\n";
}

std::string Command::helpString() const {
    std::string desc = trimBoth(longHelp.empty() ? shortHelp : longHelp);
    std::string out;
    if (!desc.empty()) out = desc + "\n\n";
    return out + usageString();
}

// Usage goes to stderr and a failed write is returned. help() writes to stdout and reports success
// however the write went.
Result<void> Command::usage() const {
    return writeAll(2, usageString(), "/dev/stderr");
}

Result<void> Command::help() const {
    writeAllFd(1, helpString());
    return {};
}

// ---- parsing ----

Result<std::vector<std::string>> Command::parseFlags(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    // Puts the flag's display name around the parse error, as in: invalid argument "x" for "-n,
    // --num" flag.
    auto invalid = [](const Flag& f, std::string_view value, const Error& e) {
        return errorf("invalid argument %q for %q flag: %v", value, flagDisplayName(f), e);
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        // An empty word and a lone "-" are positionals, not flags.
        if (s.size() < 2 || s[0] != '-') {
            positional.push_back(s);
            continue;
        }
        // The "--" itself is dropped, and what follows is positional even if it starts with a
        // dash.
        if (s == "--") {
            positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        if (s[1] == '-') {
            std::string_view body = std::string_view(s).substr(2);
            // Refuses "---x" and "--=v", which have no usable name.
            if (body.empty() || body[0] == '-' || body[0] == '=') return errorf("bad flag syntax: %s", s);
            size_t eq = body.find('=');
            std::string nm(body.substr(0, eq));
            Flag* f = lookupFlag(nm);
            if (!f) return errorf("unknown flag: --%s", nm);
            std::string value;
            if (eq != std::string_view::npos) {
                // "--name=" sets an empty value and does not take the next word.
                value = body.substr(eq + 1);
            } else if (f->type() == FlagType::Bool) {
                // A bool flag does not look at the next word: in "--flag false" the word "false"
                // stays a positional. Turning it off takes "--flag=false".
                value = "true";
            } else if (i + 1 < args.size()) {
                // The next word is taken whatever it looks like, even "--" or another flag. The
                // increment keeps the loop from reading it again.
                value = args[++i];
            } else {
                return errorf("flag needs an argument: %s", s);
            }
            auto r = f->set(value);
            if (!r) return invalid(*f, value, r.error());
            continue;
        }
        // One word can hold several shorthands. With a bool v and a number n, "-vn5" sets v to
        // true, then takes the remaining "5" as the value of n.
        std::string_view shorts = std::string_view(s).substr(1);
        while (!shorts.empty()) {
            char c = shorts[0];
            Flag* f = lookupShortIn(*this, local_, c);
            if (!f) return errorf("unknown shorthand flag: %s in -%s", sprintf("'%s'", std::string(1, c)), shorts);
            std::string value;
            std::string_view rest;
            // "-n=5" gives "5", and a bool can be given a value this way too. At least one
            // character must follow the "=" for this case.
            if (shorts.size() > 2 && shorts[1] == '=') {
                value = shorts.substr(2);
            } else if (f->type() == FlagType::Bool) {
                value = "true";
                rest = shorts.substr(1);
            } else if (shorts.size() > 1) {
                // What is left of the word is the value. `rest` stays empty, which ends the loop
                // over this word.
                value = shorts.substr(1);
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                return errorf("flag needs an argument: %s in -%s", sprintf("'%s'", std::string(1, c)), shorts);
            }
            auto r = f->set(value);
            if (!r) return invalid(*f, value, r.error());
            shorts = rest;
        }
    }
    return positional;
}

namespace {

// The command named by the arguments and the arguments with the command names taken out. Flags
// are skipped with the knowledge of the command reached so far: a value-taking flag given as
// "--name value" or "-n value" hides its value from the command search.
std::pair<Command*, std::vector<std::string>> findCommand(Command& rootCmd, std::vector<std::string> args) {
    // Goes down one level per round. With a text flag log on the root, "--log x sub -v" skips
    // "--log" and its value, finds "sub", and leaves "--log x -v" for that command to parse.
    Command* cur = &rootCmd;
    for (;;) {
        if (cur->commands().empty()) break;
        long found = -1;
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& s = args[i];
            // Words after "--" are never command names, so the search ends at the command reached.
            if (s == "--") break;
            if (s.size() > 2 && s[0] == '-' && s[1] == '-' && s.find('=') == std::string::npos) {
                Flag* f = cur->lookupFlag(std::string_view(s).substr(2));
                // Skips the value as well. A flag not known at this level is taken to have none.
                if (f && f->type() != FlagType::Bool) ++i;
                continue;
            }
            if (s.size() == 2 && s[0] == '-' && s[1] != '-') {
                Flag* f = lookupShortIn(*cur, cur->flags(), s[1]);
                if (f && f->type() != FlagType::Bool) ++i;
                continue;
            }
            // Forms such as "--name=value" and "-n5" carry their value in the same word, so
            // skipping that word is enough.
            if (!s.empty() && s[0] == '-') continue;
            if (s.empty()) continue;
            found = static_cast<long>(i);
            break;
        }
        if (found < 0) break;
        Command* next = cur->findChild(args[static_cast<size_t>(found)]);
        // The first plain word names no child, so it stays in the arguments, and executeLeaf
        // decides whether it is a valid positional.
        if (!next) break;
        args.erase(args.begin() + found);
        cur = next;
    }
    return {cur, std::move(args)};
}

}  // namespace

Result<void> Command::execute(const std::vector<std::string>& argv) {
    // Has to come before the search, or "help" would not be found as a command. The help flag can
    // wait until the leaf is known, since the search passes over unknown flags.
    ensureHelpCommand();
    auto [leaf, rest] = findCommand(*this, argv);
    // Recorded before the run, so it is set even when the command fails.
    executed_ = leaf;
    leaf->ensureHelpFlag();
    Result<void> r = leaf->executeLeaf(rest);
    if (!r) {
        // Either the leaf or the command execute was called on can silence the output; commands
        // between them are not asked. The error is returned in both cases.
        if (!leaf->silenceErrors && !silenceErrors) printErr("Error: %s\n", r.error().text());
        if (!leaf->silenceUsage && !silenceUsage) writeAllFd(2, leaf->usageString() + "\n");
    }
    return r;
}

Result<void> Command::checkRequiredFlags() const {
    std::vector<std::string> missing;
    // Goes through the two flag listings, so a flag hidden by a nearer definition is not demanded.
    auto visit = [&](const Flag* f) {
        if (f->required && !f->changed()) missing.push_back(f->name());
    };
    for (const Flag* f : nonInheritedFlags()) visit(f);
    for (const Flag* f : inheritedFlags()) visit(f);
    if (missing.empty()) return {};
    std::sort(missing.begin(), missing.end());
    // The separator closes one quote and opens the next, so a and b are shown as "a", "b".
    return errorf("required flag(s) \"%s\" not set", strings::join(missing, "\", \""));
}

Result<void> Command::executeLeaf(const std::vector<std::string>& args) {
    std::vector<std::string> positional = TRY(parseFlags(args));
    // Help comes before the argument rule, the hooks and the required flags, so it works on an
    // otherwise incomplete command line. A bad flag still fails earlier, in parseFlags. The type
    // is checked because a tool may define its own "help" flag.
    if (lookupFlag("help") && lookupFlag("help")->type() == FlagType::Bool && lookupFlag("help")->boolValue())
        return help();

    // A root with subcommands and no rule of its own refuses what names no command.
    if (!action) {
        if (!parent_ && !children_.empty() && !positional.empty())
            return errorf("unknown command %q for %q", positional[0], commandPath());
        return help();
    }
    // A rule set on the command replaces the unknown command check below.
    if (this->args) {
        TRY(this->args(*this, positional));
    } else if (!parent_ && !children_.empty() && !positional.empty()) {
        return errorf("unknown command %q for %q", positional[0], commandPath());
    }

    std::vector<Command*> chain;
    for (Command* c = this; c; c = c->parent_) chain.push_back(c);  // leaf first
    if (gTraverse) {
        // From the root down to the leaf, so that an ancestor's setup comes before that of its
        // descendants. Each hook receives the leaf being run, not the command it was defined on.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            if ((*it)->persistentPreRun) TRY((*it)->persistentPreRun(*this, positional));
    } else {
        // Without traversal, the nearest hook runs alone and hides those farther up.
        for (Command* c : chain) {
            if (c->persistentPreRun) {
                TRY(c->persistentPreRun(*this, positional));
                break;
            }
        }
    }
    // Comes after the pre-run hooks, so a hook can still supply a required flag through setFlag.
    TRY(checkRequiredFlags());
    // An error here returns at once, so the post-run hooks run only after a successful action.
    TRY(action(*this, positional));
    if (gTraverse) {
        // From the leaf up to the root, the reverse of the pre-run order.
        for (Command* c : chain)
            if (c->persistentPostRun) TRY(c->persistentPostRun(*this, positional));
    } else {
        for (Command* c : chain) {
            if (c->persistentPostRun) {
                TRY(c->persistentPostRun(*this, positional));
                break;
            }
        }
    }
    return {};
}

// ---- completion ----

Result<std::string> Command::genBashCompletion() const {
    // Starts from the root whatever command this is called on, so the script covers the whole
    // tree.
    const Command& r = root();
    std::string fn = "_" + shellIdent(r.name());
    std::vector<std::pair<std::string, std::string>> paths;  // path, candidates
    // A single set for all commands: a flag name that takes a value in one command is treated so
    // in every command. Being sorted, it also keeps the script's text stable.
    std::set<std::string> valueFlags;
    // A std::function because the walk calls itself, which a lambda held in an auto variable could
    // not do by that name.
    std::function<void(const Command&)> walk = [&](const Command& c) {
        std::string words;
        for (const auto& k : c.commands()) {
            // A hidden command is not offered as a word, but the walk below still enters it, so
            // completion works once its name has been typed.
            if (k->hidden) continue;
            words += k->name() + " ";
        }
        std::vector<const Flag*> fl = c.nonInheritedFlags();
        for (const Flag* f : c.inheritedFlags()) fl.push_back(f);
        for (const Flag* f : fl) {
            if (f->hidden) continue;
            words += "--" + f->name() + " ";
            if (f->shorthand()) words += std::string("-") + f->shorthand() + " ";
            if (f->type() != FlagType::Bool) {
                valueFlags.insert("--" + f->name());
                if (f->shorthand()) valueFlags.insert(std::string("-") + f->shorthand());
            }
        }
        // The help flag is added to a command when it is executed or its help is shown. Others
        // lack it here, so its spellings are added as text.
        if (!c.lookupFlag("help")) words += "--help -h ";
        paths.emplace_back(c.commandPath(), trimRight(words));
        for (const auto& k : c.commands()) walk(*k);
    };
    walk(r);

    // Quotes a string for the shell by closing the quotes around each single quote: it's becomes
    // 'it'\''s'.
    auto shq = [](const std::string& s) {
        std::string out = "'";
        for (char ch : s) {
            if (ch == '\'') {
                out += "'\\''";
            } else {
                out += ch;
            }
        }
        return out + "'";
    };

    std::string out;
    out += "# bash completion for " + r.name() + "\n";
    out += "# Load it with: source <(" + r.name() + " completion)\n\n";
    // The generated function prints the words for a command path and returns 1 for an unknown one.
    // The main function below uses that status to tell subcommands from other words.
    out += fn + "_candidates()\n{\n    case \"$1\" in\n";
    for (const auto& [p, w] : paths) out += "        " + shq(p) + ") echo " + shq(w) + " ;;\n";
    out += "        *) return 1 ;;\n    esac\n}\n\n";
    out += fn + "_takes_value()\n{\n    case \"$1\" in\n";
    // With no such flags the case would have a body without a pattern, a bash syntax error, so the
    // branch is left out.
    if (!valueFlags.empty()) {
        out += "        ";
        bool first = true;
        for (const auto& v : valueFlags) {
            if (!first) out += "|";
            out += shq(v);
            first = false;
        }
        out += ") return 0 ;;\n";
    }
    out += "        *) return 1 ;;\n    esac\n}\n\n";
    out += fn + "()\n{\n";
    out += "    local cur path i word\n";
    out += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
    out += "    path=" + shq(r.name()) + "\n";
    // Word 0 is the program and the word at COMP_CWORD is still being typed, so the loop covers
    // just what lies between.
    out += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
    out += "        word=\"${COMP_WORDS[i]}\"\n";
    out += "        if [[ \"$word\" == \"--\" ]]; then\n            COMPREPLY=()\n            return 0\n        fi\n";
    out += "        if [[ \"$word\" == -* ]]; then\n";
    // The extra increment steps over a flag's value, so that it is not mistaken for a subcommand.
    out += "            if " + fn + "_takes_value \"$word\"; then ((i++)); fi\n";
    out += "            continue\n        fi\n";
    // The path grows only by words that lead to a known command: "tool --log x sub" ends at "tool
    // sub", and a positional leaves it as it was.
    out += "        if " + fn + "_candidates \"$path $word\" >/dev/null; then\n";
    out += "            path=\"$path $word\"\n        fi\n";
    out += "    done\n";
    out += "    COMPREPLY=($(compgen -W \"$(" + fn + "_candidates \"$path\")\" -- \"$cur\"))\n";
    out += "}\n\n";
    // With "-o default" bash falls back to file names when there are no candidates, which also
    // covers the words after "--".
    out += "complete -o default -F " + fn + " " + shq(r.name()) + "\n";
    return out;
}

}  // namespace vt::cli
