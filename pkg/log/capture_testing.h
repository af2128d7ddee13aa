// Test support: the lines a logger writes while a capture lives, its warnings only or every line.
//
//   log::testing::Capture warnings("vantrel/deploycfg");   // no logger of that name: nothing
//   ... the step under test ...
//   EXPECT_TRUE(warnings.contains("failed to load deploy config")) << warnings.text();
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "pkg/log/log.h"

namespace vt::log::testing {

class Capture {
public:
    enum class Levels { Warnings, All };

    explicit Capture(Logger* logger, Levels levels = Levels::Warnings) : logger_(logger) {
        if (logger_) logger_->addBackend(std::make_unique<Sink>(this, levels));
    }
    explicit Capture(const std::string& loggerName, Levels levels = Levels::Warnings)
        : Capture(find(loggerName), levels) {}
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture() {
        if (logger_) logger_->removeBackend(kSinkName);
    }

    std::vector<std::string> lines;
    std::vector<Priority> priorities;  // the level of each line
    // Whether some line holds `part`.
    bool contains(const std::string& part) const {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    // Every line, each followed by a newline.
    std::string text() const {
        std::string s;
        for (const auto& l : lines) s += l + "\n";
        return s;
    }

private:
    static constexpr const char* kSinkName = "test-capture";
    static Logger* find(const std::string& name) {
        Logger* found = nullptr;
        for (auto* l : allLoggers())
            if (l->name() == name) found = l;
        return found;
    }
    struct Sink : Backend {
        Sink(Capture* c, Levels levels) : c_(c), levels_(levels) {}
        Result<void> close() override { return {}; }
        Result<void> log(Priority level, const std::string& text) override {
            if (levels_ != Levels::All && level != Priority::Warning) return {};
            c_->lines.push_back(text);
            c_->priorities.push_back(level);
            return {};
        }
        std::string typeName() const override { return kSinkName; }
        Capture* c_;
        Levels levels_;
    };
    Logger* logger_;
};

}  // namespace vt::log::testing
