#include "pkg/log/log.h"

#include "pkg/base/path.h"

namespace vt::log {

namespace {

struct Registry {
    std::mutex mu;
    std::vector<std::unique_ptr<Logger>> loggers;
    bool verbose = false;
    std::string configured;
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: loggers are used until exit
    return *r;
}

class ConsoleBackend : public Backend {
public:
    explicit ConsoleBackend(std::string name) : name_(std::move(name)) {}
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
            default: return errorf("unknown log level");
        }
        writeAllFd(2, std::string(tag) + " " + text + "\n");
        return {};
    }
    std::string typeName() const override { return "console"; }

private:
    std::string name_;
};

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
    return sprintf("unknown(%d)", static_cast<int>(p));
}

Logger::Logger(std::string name) : name_(std::move(name)) {}

bool Logger::addBackend(std::unique_ptr<Backend> b) {
    if (!b) return false;
    std::lock_guard lk(backendsLock_);
    for (const auto& e : backends_)
        if (e->typeName() == b->typeName()) return false;
    backends_.push_back(std::move(b));
    return true;
}

bool Logger::addBackendConsole() { return addBackend(std::make_unique<ConsoleBackend>(name_)); }

bool Logger::addBackendSyslog() { return false; }

void Logger::removeBackend(const std::string& typeName) {
    std::lock_guard lk(backendsLock_);
    for (size_t i = backends_.size(); i > 0; --i) {
        if (backends_[i - 1]->typeName() == typeName) {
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

void Logger::emit(Priority level, const std::source_location& loc, const std::string& text) {
    std::string msg = sprintf("%s:%d: %s", path::base(loc.file_name()), loc.line(), text);
    for (const auto& b : backends_) (void)b->log(level, msg);
}

Logger& newLogger(const std::string& name) {
    auto& r = registry();
    auto l = std::make_unique<Logger>(name);
    Logger& ref = *l;
    ref.setLevel(getDefaultLogLevel(name));
    bool verbose;
    {
        std::lock_guard lk(r.mu);
        verbose = r.verbose;
        r.loggers.push_back(std::move(l));
    }
    if (verbose) ref.addBackendConsole();
    ref.addBackendSyslog();
    return ref;
}

std::vector<Logger*> allLoggers() {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    std::vector<Logger*> out;
    for (auto& l : r.loggers) out.push_back(l.get());
    return out;
}

void setVerbose(bool on) {
    registry().verbose = on;
    for (Logger* l : allLoggers()) {
        if (on) {
            l->addBackendConsole();
        } else {
            l->removeBackend("console");
        }
    }
}

bool verbose() { return registry().verbose; }

void setConfiguredLevel(const std::string& text) { registry().configured = text; }
const std::string& configuredLevel() { return registry().configured; }

Result<Priority> parseLogLevel(std::string_view text) {
    if (text == "disable") return Priority::Disable;
    if (text == "fatal") return Priority::Fatal;
    if (text == "error") return Priority::Error;
    if (text == "warning") return Priority::Warning;
    if (text == "info") return Priority::Info;
    if (text == "debug") return Priority::Debug;
    return errorf("unknown log level: %s", text);
}

bool matchLogger(const std::string&, const std::string&) { return false; }

Priority getDefaultLogLevel(const std::string&) {
    const std::string& configured = configuredLevel();
    if (configured.empty()) return Priority::Info;
    auto p = parseLogLevel(configured);
    return p ? *p : Priority::Info;
}

void refreshLevels() {
    for (Logger* l : allLoggers()) l->setLevel(getDefaultLogLevel(l->name()));
}

void diagWrite(const std::source_location& loc, const std::string& text) {
    writeAllFd(2, sprintf("%s:%d: %s", path::base(loc.file_name()), loc.line(), text));
}

}  // namespace vt::log
