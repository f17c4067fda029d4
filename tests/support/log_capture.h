#pragma once
// Every log record of the process, kept whole (level, label, text, source identifier,
// operation, metadata) for tests that check log lines exactly. Loggers take their handler
// and level when they are made, so a test process installs the capture before anything
// logs; from then on every logger of the stack is made at trace level with it.

#include <algorithm>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "corvalis/common/corvalis_logging.h"

namespace corvalis::testing {

struct CapturedLine {
    LogLevel level = LogLevel::info;
    std::string label;
    std::string message;
    std::string source;     // "HTTP3/HTTP3Connection+Streams"
    std::string operation;  // "handleIncomingUniStream(_:)"
    LogMetadata metadata;
    bool operator==(const CapturedLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const CapturedLine& line) {
    out << logLevelName(line.level) << " " << line.label << " [" << line.source << " "
        << line.operation << "] \"" << line.message << "\"";
    for (const auto& [key, value] : line.metadata) out << " " << key << "=" << value;
    return out;
}

class LogCapture final : public LogHandler {
  public:
    /// The process's capture, installed at first use.
    static std::shared_ptr<LogCapture> shared() {
        static const std::shared_ptr<LogCapture> capture = [] {
            auto c = std::make_shared<LogCapture>();
            CorvalisLogging::setOverrideLogLevel(LogLevel::trace);
            CorvalisLogging::setHandlerFactory(
                [c](std::string_view) -> std::shared_ptr<LogHandler> { return c; });
            return c;
        }();
        return capture;
    }

    void log(const LogRecord& r) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({r.level, std::string(r.label), std::string(r.message),
                          std::string(r.file), std::string(r.function),
                          r.metadata ? *r.metadata : LogMetadata{}});
    }
    [[nodiscard]] std::vector<CapturedLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    /// The lines of one logger label.
    [[nodiscard]] std::vector<CapturedLine> lines(std::string_view label) const {
        std::vector<CapturedLine> out;
        for (auto& line : lines())
            if (line.label == label) out.push_back(std::move(line));
        return out;
    }
    /// How many captured lines equal `line`.
    [[nodiscard]] std::size_t count(const CapturedLine& line) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<CapturedLine> lines_;
};

}  // namespace corvalis::testing
