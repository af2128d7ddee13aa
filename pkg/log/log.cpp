/*
 * Formats log lines, hands them to the console and the local syslog service, and works out the
 * level each logger starts with. Loggers belong to one registry that lasts until the process ends,
 * so references and pointers to them stay valid. An emitted line gets its source position, and at
 * some levels the chain of callers, before it goes to the logger's backends one after the other
 * under that logger's lock. A backend is known by its type name, and a logger holds at most one of
 * each. All syslog backends share a single connection. Starting levels come from the configured
 * text, the environment and a marker file.
 */
#include "pkg/log/log.h"

#include <map>

#include <backtrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <re2/re2.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "pkg/base/fd.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/base/timefmt.h"

namespace vt::log {

namespace {

// mu guards loggers, shared and verbose. The pointers in shared refer to objects owned by loggers;
// these are held by unique_ptr, so they keep their address when the vector grows.
struct Registry {
    std::mutex mu;
    std::vector<std::unique_ptr<Logger>> loggers;
    std::map<std::string, Logger*> shared;  // the component loggers, by name
    bool verbose = false;
    std::string configured;
};

// Built on first use, so a logger may be made during another file's static initialisation,
// whatever the order of the files.
Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: loggers are used until exit
    return *r;
}

// A variable that is set but empty counts as present.
bool envPresent(const char* name) { return std::getenv(name) != nullptr; }

std::string hostName() {
    // The buffer is zeroed and gethostname is told one byte less than its size, so the name stays
    // terminated even if it is cut short.
    char buf[HOST_NAME_MAX + 1] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

class ConsoleBackend : public Backend {
public:
    // The environment is read once, here; changing the variable later does not alter the format of
    // an existing backend.
    explicit ConsoleBackend(std::string name) : name_(std::move(name)), syslogMode_(envPresent("YPQ_DEBUG_CONSOLE")) {}
    Result<void> close() override { return {}; }
    Result<void> log(Priority level, const std::string& text) override {
        const char* tag;
        switch (level) {
            case Priority::Fatal:
            case Priority::Panic:
            case Priority::Error: tag = "<error>"; break;
            case Priority::Warning: tag = "<warning>"; break;
            case Priority::Info: tag = "<info>"; break;
            case Priority::Debug: tag = "<debug>"; break;
            // Disable ends up here as well: it is a threshold and not the level of a line.
            default: return errorf("unknown log level");
        }
        std::string line = std::string(tag) + " " + text;
        if (syslogMode_) {
            line = sprintf("%s %s %s[%d]:", formatTime(Time::now(), "Jan 2 15:04:05"), hostName(), name_,
                           static_cast<int>(getpid())) +
                   " " + line;
        }
        // Tag, text and newline are joined first, so that the line goes out in one call and not in
        // pieces.
        writeAllFd(2, line + "\n");
        return {};
    }
    std::string typeName() const override { return "console"; }

private:
    std::string name_;
    bool syslogMode_;
};

// The process's one connection to the local syslog service, shared by every logger. It is tried
// once per run (per process: a forked child tries again): without a service, the first logger
// learns it and the others do not knock again. A connection that breaks (the service restarted)
// is made anew once, and the record tried once more.
class SyslogConnection {
public:
    static SyslogConnection& get() {
        static SyslogConnection* c = new SyslogConnection();  // never destroyed: loggers are used until exit
        return *c;
    }

    // Whether the service answers, dialling only on the first call of this process.
    bool available() {
        std::lock_guard lk(mu_);
        // After a fork the child inherits the parent's pid in triedBy_, so the comparison fails
        // there and the child dials for itself.
        if (triedBy_ != ::getpid()) {
            triedBy_ = ::getpid();
            dialed_ = dial();
        }
        return dialed_;
    }

    // The lock covers both attempts, so two threads cannot redial at once. If no socket can be
    // reached, the record is dropped and the caller gets false.
    bool write(const std::string& record) {
        std::lock_guard lk(mu_);
        if (fd_.valid() && send(record)) return true;
        return dial() && send(record);
    }

private:
    bool send(const std::string& record) {
        for (;;) {
            // MSG_NOSIGNAL turns a service that has gone away into an error return; without it,
            // SIGPIPE could end the process.
            ssize_t n = ::send(fd_.get(), record.data(), record.size(), MSG_NOSIGNAL);
            // A short count is a failure, upon which write dials again and sends the whole record;
            // only an interrupted call is repeated here.
            if (n >= 0) return static_cast<size_t>(n) == record.size();
            if (errno != EINTR) return false;
        }
    }

    // Lets go of the old connection before trying each path, first as a datagram and then as a
    // stream socket. On failure fd_ stays empty, which write tests before sending.
    bool dial() {
        fd_.reset();
        for (const char* path : kSyslogSockets) {
            for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
                // Close-on-exec keeps the connection out of programs the process starts. A socket
                // that fails to connect is closed when fd goes out of scope.
                UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
                if (!fd.valid()) continue;
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                // The last byte of the field is never copied to, and the zeroed structure supplies
                // the terminator.
                std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
                if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                    fd_ = std::move(fd);
                    return true;
                }
            }
        }
        return false;
    }

    std::mutex mu_;
    // No process sees 0 as its own pid, so the first call always dials.
    pid_t triedBy_ = 0;
    bool dialed_ = false;
    UniqueFd fd_;
};

// Records as local records are written: "<pri>stamp tag[pid]: text" with facility daemon.
class SyslogBackend : public Backend {
public:
    // Returns null when no service answers; addBackend takes null as "nothing added", so the
    // logger simply goes without syslog.
    static std::unique_ptr<SyslogBackend> connect(std::string tag) {
        if (!SyslogConnection::get().available()) return nullptr;
        // The constructor is private, which make_unique could not reach.
        return std::unique_ptr<SyslogBackend>(new SyslogBackend(std::move(tag)));
    }

    // The connection is the process's, kept for the other loggers.
    Result<void> close() override { return {}; }

    Result<void> log(Priority level, const std::string& text) override {
        int severity;
        switch (level) {
            case Priority::Fatal:
            case Priority::Panic: severity = 0; break;
            case Priority::Error: severity = 3; break;
            case Priority::Warning: severity = 4; break;
            case Priority::Info: severity = 6; break;
            case Priority::Debug: severity = 7; break;
            default: return errorf("unknown log level");
        }
        // The facility sits above the three severity bits: 3 << 3 is 24, so a warning with
        // severity 4 starts with "<28>".
        constexpr int kFacilityDaemon = 3 << 3;
        std::string record = sprintf("<%d>%s %s[%d]: %s", kFacilityDaemon | severity,
                                     formatTime(Time::now(), kStamp), tag_, static_cast<int>(getpid()), text);
        // A text that already ends in a newline does not get a second one.
        if (record.empty() || record.back() != '\n') record += '\n';
        if (!SyslogConnection::get().write(record)) return errorf("failed to write to syslog");
        return {};
    }

    std::string typeName() const override { return "syslog"; }

private:
    explicit SyslogBackend(std::string tag) : tag_(std::move(tag)) {}

    std::string tag_;
};

// ---- the chain of callers ----

struct Frame {
    std::string file;
    int line = 0;
    std::string function;
};

// Made once and kept, since libbacktrace has no call to free a state. The argument 1 asks for one
// that several threads may use; errors are swallowed, and callers must expect null.
backtrace_state* traceState() {
    static backtrace_state* state = backtrace_create_state(nullptr, 1, [](void*, const char*, int) {}, nullptr);
    return state;
}

std::vector<Frame> currentFrames() {
    std::vector<Frame> frames;
    backtrace_state* st = traceState();
    if (!st) return frames;
    backtrace_full(
        st, 0,
        [](void* data, uintptr_t, const char* file, int line, const char* fn) -> int {
            auto* out = static_cast<std::vector<Frame>*>(data);
            // Without debug information file and fn are null, which a std::string cannot be built
            // from; they become empty strings.
            out->push_back(Frame{file ? file : "", line, fn ? fn : ""});
            // A non-zero return ends the walk, which caps very deep stacks at 128 frames.
            return out->size() >= 128 ? 1 : 0;
        },
        [](void*, const char*, int) {}, &frames);
    return frames;
}

// The files of this component: frames in them are the logger's own, not the caller's.
bool isOwnFrame(const Frame& f) {
    // The comparison is by exact text, so the debug information must spell the path as __FILE__
    // does for a frame to be recognised.
    static const std::string source = __FILE__;
    static const std::string header = path::join(path::dir(__FILE__), "log.h");
    return f.file == source || f.file == header;
}

// Builds the lines that follow a message. The two loops step over the stack walker and then over
// the logger, so that frames[i] is the logging call. If that call is in a function called from
// b.cpp:20, itself called by main at m.cpp:7, the result is one line for b.cpp:20 and one for
// m.cpp:7.
std::string callerChain() {
    std::vector<Frame> frames = currentFrames();
    size_t i = 0;
    while (i < frames.size() && !isOwnFrame(frames[i])) ++i;  // the stack walker's own frames
    while (i < frames.size() && (frames[i].file.empty() || isOwnFrame(frames[i]))) ++i;
    // Without debug information no frame is recognised as the logger's, and the message goes out
    // with no chain.
    if (i >= frames.size()) return "";
    std::string out;
    const Frame* prev = &frames[i];  // the logging call, already named by the first line
    if (prev->function == "main") return "";
    for (++i; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        if (f.file.empty()) continue;
        // The same position twice in a row, as in recursion through one call, ends the chain
        // instead of repeating the line.
        if (f.file == prev->file && f.line == prev->line) break;
        out += sprintf("\n  ->  %s:%d", path::base(f.file), f.line);
        prev = &f;
        // main is the last caller named; the start-up code that called it is left out.
        if (f.function == "main") break;
    }
    return out;
}

// Go's texts for the regular-expression errors a user is likely to make.
std::string regexpErrorText(const RE2& re) {
    const char* what = nullptr;
    switch (re.error_code()) {
        case RE2::ErrorBadEscape: what = "invalid escape sequence"; break;
        case RE2::ErrorBadCharClass: what = "invalid character class"; break;
        case RE2::ErrorBadCharRange: what = "invalid character class range"; break;
        case RE2::ErrorMissingBracket: what = "missing closing ]"; break;
        case RE2::ErrorMissingParen: what = "missing closing )"; break;
        case RE2::ErrorUnexpectedParen: what = "unexpected )"; break;
        case RE2::ErrorTrailingBackslash: what = "trailing backslash at end of expression"; break;
        case RE2::ErrorRepeatArgument: what = "missing argument to repetition operator"; break;
        case RE2::ErrorRepeatSize: what = "invalid repeat count"; break;
        case RE2::ErrorRepeatOp: what = "invalid nested repetition operator"; break;
        case RE2::ErrorBadPerlOp: what = "invalid or unsupported Perl syntax"; break;
        case RE2::ErrorBadUTF8: what = "invalid UTF-8"; break;
        case RE2::ErrorBadNamedCapture: what = "invalid named capture"; break;
        // Errors without a fixed text here keep RE2's own wording.
        default: return "error parsing regexp: " + re.error();
    }
    return vt::sprintf("error parsing regexp: %s: `%s`", std::string(what), re.error_arg());
}

}  // namespace

std::string priorityText(Priority p) {
    switch (p) {
        case Priority::Disable: return "disable";
        case Priority::Fatal: return "fatal";
        case Priority::Panic: return "panic";
        case Priority::Error: return "error";
        case Priority::Warning: return "warning";
        case Priority::Info: return "info";
        case Priority::Debug: return "debug";
    }
    // Reached only by a number outside the enumeration; the switch has no default, so a compiler
    // can warn when a new level is not handled.
    return sprintf("unknown(%d)", static_cast<int>(p));
}

Logger::Logger(std::string name) : name_(std::move(name)) {}

// Takes ownership. Returns false, and b is destroyed, when b is null or a backend with its type
// name is already present.
bool Logger::addBackend(std::unique_ptr<Backend> b) {
    if (!b) return false;
    std::lock_guard lk(backendsLock_);
    for (const auto& e : backends_)
        if (e->typeName() == b->typeName()) return false;
    backends_.push_back(std::move(b));
    return true;
}

bool Logger::addBackendConsole() { return addBackend(std::make_unique<ConsoleBackend>(name_)); }

bool Logger::addBackendSyslog() {
    {
        // This early look avoids dialling for nothing. The lock is released before addBackend
        // takes it, and addBackend looks again, so a backend added in between is not doubled.
        std::lock_guard lk(backendsLock_);
        for (const auto& e : backends_)
            if (e->typeName() == "syslog") return false;
    }
    return addBackend(SyslogBackend::connect(name_));
}

void Logger::removeBackend(const std::string& typeName) {
    std::lock_guard lk(backendsLock_);
    // Counting down means erase shifts only elements already visited, and keeping i one above the
    // index lets the unsigned counter stop at 0 without wrapping.
    for (size_t i = backends_.size(); i > 0; --i) {
        if (backends_[i - 1]->typeName() == typeName) {
            // The backend is gone either way; a logger cannot report its own backend's failure.
            (void)backends_[i - 1]->close();
            backends_.erase(backends_.begin() + static_cast<long>(i - 1));
        }
    }
}

std::vector<std::string> Logger::backendTypes() const {
    std::lock_guard lk(backendsLock_);
    std::vector<std::string> out;
    for (const auto& b : backends_) out.push_back(b->typeName());
    return out;
}

std::string Logger::buildMessage(Priority level, const std::source_location& loc, const std::string& text) {
    std::string msg = sprintf("%s:%d: %s", path::base(loc.file_name()), loc.line(), text);
    int l = static_cast<int>(level);
    // Only levels numbered 1 to 3 pay for the walk up the stack.
    if (l >= 1 && l <= 3) msg += callerChain();
    return msg;
}

void Logger::emit(Priority level, const std::source_location& loc, const std::string& text) {
    // Built before the lock is taken, so a slow stack walk does not hold up other threads. The
    // lock then spans all backends, which gives them lines in the same order; a backend must
    // therefore not log to its own logger.
    std::string msg = buildMessage(level, loc, text);
    std::lock_guard lk(backendsLock_);
    // A backend that cannot write has nowhere to report it; the others still get the line.
    for (const auto& b : backends_) (void)b->log(level, msg);
}

namespace {

// A failed clean-up step of any component is a warning of this logger, once the log is linked in.
[[maybe_unused]] const bool kCleanupSinkInstalled = [] {
    setCleanupWarnSink([](const std::string& what, const Error& err) {
        // The logger is made at the first warning and not when the sink is installed, so static
        // initialisation creates no logger here.
        static Logger& l = sharedLogger("vantrel/cleanup");
        l.warningf("failed to %s: %v", what, err);
    });
    return true;
}();

}  // namespace

// Makes another logger even when the name is taken; sharedLogger is the call that gives one per
// name.
Logger& newLogger(const std::string& name) {
    auto& r = registry();
    auto l = std::make_unique<Logger>(name);
    Logger& ref = *l;
    ref.setLevel(getDefaultLogLevel(name));
    bool verbose;
    {
        // Reading the flag and registering happen under one lock. If setVerbose(true) runs at the
        // same time, either the flag is seen here or the new logger is seen there; if both happen,
        // addBackend refuses the second console.
        std::lock_guard lk(r.mu);
        verbose = r.verbose;
        r.loggers.push_back(std::move(l));
    }
    if (verbose) ref.addBackendConsole();
    ref.addBackendSyslog();
    return ref;
}

Logger& sharedLogger(const std::string& name) {
    // Serialised as a whole, so that two first calls cannot make two loggers of one name.
    static std::mutex creating;
    std::lock_guard create(creating);
    {
        // This lock must end before newLogger, which takes the same mutex; holding it would
        // deadlock.
        std::lock_guard lk(registry().mu);
        if (auto it = registry().shared.find(name); it != registry().shared.end()) return *it->second;
    }
    Logger& l = newLogger(name);
    std::lock_guard lk(registry().mu);
    registry().shared.emplace(name, &l);
    return l;
}

// Returns a snapshot, so callers can work on the loggers without holding the registry's lock. The
// pointers stay good because loggers are never taken out of the registry.
std::vector<Logger*> allLoggers() {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    std::vector<Logger*> out;
    for (auto& l : r.loggers) out.push_back(l.get());
    return out;
}

void setVerbose(bool on) {
    {
        // The flag is set before the existing loggers are visited, so loggers made later pick it
        // up themselves. The lock ends here because allLoggers needs it.
        std::lock_guard lk(registry().mu);
        registry().verbose = on;
    }
    for (Logger* l : allLoggers()) {
        if (on) {
            l->addBackendConsole();
        } else {
            l->removeBackend("console");
        }
    }
}

bool verbose() {
    std::lock_guard lk(registry().mu);
    return registry().verbose;
}

// Only stores the text: new loggers read it when they are made, existing ones keep their level
// until refreshLevels.
void setConfiguredLevel(const std::string& text) { registry().configured = text; }
const std::string& configuredLevel() { return registry().configured; }

// The match is exact and in lower case, and other text is an error, which getDefaultLogLevel turns
// into Info.
Result<Priority> parseLogLevel(std::string_view text) {
    if (text == "disable") return Priority::Disable;
    if (text == "fatal") return Priority::Fatal;
    if (text == "error") return Priority::Error;
    if (text == "warning") return Priority::Warning;
    if (text == "info") return Priority::Info;
    if (text == "debug") return Priority::Debug;
    return errorf("unknown log level: %s", text);
}

// The pattern may match anywhere in the name, so "deploy" picks "vantrel/deploycfg". A pattern
// that does not compile is reported and matches nothing.
bool matchLogger(const std::string& name, const std::string& pattern) {
    RE2::Options opts;
    // Keeps RE2 from printing its own message beside the one below.
    opts.set_log_errors(false);
    RE2 re(pattern, opts);
    if (!re.ok()) {
        diagf("match variable $%s failed %v\n", "YPQ_DEBUG_MATCH", regexpErrorText(re));
        return false;
    }
    return RE2::PartialMatch(name, re);
}

// The environment's level beats the configured one, and either beats the debug switch and the
// marker file. The match variable comes last and turns off loggers it does not match, whatever
// their level. With YPQ_DEBUG_LEVEL=warning and YPQ_DEBUG_MATCH=deploy, matching loggers stay at
// Warning and the others are disabled.
Priority getDefaultLogLevel(const std::string& name) {
    const std::string& configured = configuredLevel();
    Priority level = configured.empty() ? Priority::Info : parseLogLevel(configured).value_or(Priority::Info);
    const char* envLevel = std::getenv("YPQ_DEBUG_LEVEL");
    // A value that cannot be parsed gives Info, not the configured level, and still counts as
    // explicit below, so the debug switches do not raise it.
    if (envLevel) level = parseLogLevel(envLevel).value_or(Priority::Info);
    bool explicitLevel = !configured.empty() || envLevel;
    struct stat st;
    // The file's existence is enough; its content is not read.
    bool marker = ::stat(kDebugMarkerFile, &st) == 0;
    if ((envPresent("YPQ_DEBUG") || marker) && !explicitLevel) level = Priority::Debug;
    if (const char* match = std::getenv("YPQ_DEBUG_MATCH")) {
        if (matchLogger(name, match)) {
            if (!explicitLevel) level = Priority::Debug;
        } else {
            level = Priority::Disable;
        }
    }
    return level;
}

void refreshLevels() {
    // Replaces whatever level a logger has now, including one set by hand through setLevel.
    for (Logger* l : allLoggers()) l->setLevel(getDefaultLogLevel(l->name()));
}

// Goes straight to standard error, past loggers and levels, and adds no newline, so the text has
// to bring its own.
void diagWrite(const std::source_location& loc, const std::string& text) {
    writeAllFd(2, sprintf("%s:%d: %s", path::base(loc.file_name()), loc.line(), text));
}

}  // namespace vt::log
