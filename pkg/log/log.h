// Named loggers, one per component, each writing to syslog and, under --verbose, to stderr.
//
//   namespace { vt::log::Logger& logger = vt::log::sharedLogger("vantrel/utils"); }
//   logger.warningf("failed to remove %s: %v", dir, err);
//
// A message starts with the base name of the calling source file and the line; at error level
// it carries the chain of callers.
#pragma once

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/format.h"

namespace vt::log {

enum class Priority : int {
    Disable = 0,
    Fatal = 1,
    Panic = 2,
    Error = 3,
    Warning = 4,
    Info = 5,
    Debug = 6,
};

// "disable", "fatal", ... or "unknown(%d)".
std::string priorityText(Priority p);

// A format text together with the place of the logging call.
struct FmtLoc {
    template <class S>
        requires std::is_convertible_v<const S&, std::string_view>
    FmtLoc(const S& s, std::source_location l = std::source_location::current()) : fmt(s), loc(l) {}
    std::string_view fmt;
    std::source_location loc;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual Result<void> close() = 0;
    virtual Result<void> log(Priority level, const std::string& text) = 0;
    virtual std::string typeName() const = 0;
};

class Logger {
public:
    explicit Logger(std::string name);

    const std::string& name() const { return name_; }
    Priority level() const { return level_; }
    void setLevel(Priority p) { level_ = p; }
    bool enabled(Priority p) const { return static_cast<int>(p) <= static_cast<int>(level_); }

    template <class... A>
    void debugf(FmtLoc f, const A&... a) {
        if (enabled(Priority::Debug)) emit(Priority::Debug, f.loc, sprintf(f.fmt, a...));
    }
    template <class... A>
    void infof(FmtLoc f, const A&... a) {
        if (enabled(Priority::Info)) emit(Priority::Info, f.loc, sprintf(f.fmt, a...));
    }
    template <class... A>
    void warningf(FmtLoc f, const A&... a) {
        if (enabled(Priority::Warning)) emit(Priority::Warning, f.loc, sprintf(f.fmt, a...));
    }
    template <class... A>
    void errorf(FmtLoc f, const A&... a) {
        if (enabled(Priority::Error)) emit(Priority::Error, f.loc, sprintf(f.fmt, a...));
    }

    // The plain forms: operands joined by single blanks.
    template <class... A>
    void debug(std::source_location loc, const A&... a) {
        if (enabled(Priority::Debug)) emit(Priority::Debug, loc, sprintJoin(a...));
    }
    template <class... A>
    void info(std::source_location loc, const A&... a) {
        if (enabled(Priority::Info)) emit(Priority::Info, loc, sprintJoin(a...));
    }
    template <class... A>
    void warning(std::source_location loc, const A&... a) {
        if (enabled(Priority::Warning)) emit(Priority::Warning, loc, sprintJoin(a...));
    }
    template <class... A>
    void error(std::source_location loc, const A&... a) {
        if (enabled(Priority::Error)) emit(Priority::Error, loc, sprintJoin(a...));
    }

    // Refuses a null backend or a second backend of the same kind.
    bool addBackend(std::unique_ptr<Backend> b);
    bool addBackendConsole();
    bool addBackendSyslog();
    // Closes and removes every backend of the given kind.
    void removeBackend(const std::string& typeName);
    std::vector<std::string> backendTypes() const;

    // Builds the message (location, callers) and hands it to every backend.
    void emit(Priority level, const std::source_location& loc, const std::string& text);

    // The message text as the backends receive it: "file.cpp:12: text" and, for levels 1 to 3,
    // one "\n  ->  file.cpp:34" line per caller.
    static std::string buildMessage(Priority level, const std::source_location& loc, const std::string& text);

private:
    std::string name_;
    Priority level_ = Priority::Info;
    mutable std::mutex backendsLock_;
    std::vector<std::unique_ptr<Backend>> backends_;
};

// Creates a logger, registers it and sets its level from the environment and the configured
// level. The logger lives until the process exits.
Logger& newLogger(const std::string& name);

// The component logger of a name: created and registered on the first call, the same object on
// every later one, so that the users of one name share one logger. Components take theirs at
// static initialisation, that is at process start:
//   namespace { vt::log::Logger& logger = vt::log::sharedLogger("vantrel/utils"); }
Logger& sharedLogger(const std::string& name);

// Every registered logger, in creation order.
std::vector<Logger*> allLoggers();

// The verbose switch: adds or removes the console backend of every logger.
void setVerbose(bool on);
bool verbose();

// The configured level text (the configuration's log-level, copied in by the root pre-run hook).
void setConfiguredLevel(const std::string& text);
const std::string& configuredLevel();

// The level for a logger name from the configured level, YPQ_DEBUG_LEVEL, YPQ_DEBUG, the marker
// file and YPQ_DEBUG_MATCH.
Priority getDefaultLogLevel(const std::string& name);
// Recomputes every registered logger's level.
void refreshLevels();

// Exact lower-case words; anything else is the error "unknown log level: %s", which callers
// take as info.
Result<Priority> parseLogLevel(std::string_view text);
bool matchLogger(const std::string& name, const std::string& pattern);

// The marker file of the level rules and the sockets of the local syslog, tried in order.
inline constexpr const char* kDebugMarkerFile = "/var/cache/ypq_debug";
inline constexpr const char* kSyslogSockets[] = {"/dev/log", "/var/run/syslog", "/var/run/log"};

// The diagnostic writer: a line on stderr behind "file:line: ".
template <class... A>
void diagf(FmtLoc f, const A&... a);
void diagWrite(const std::source_location& loc, const std::string& text);

template <class... A>
void diagf(FmtLoc f, const A&... a) {
    diagWrite(f.loc, sprintf(f.fmt, a...));
}

}  // namespace vt::log
