#pragma once
// The logging back end of the network stack: levelled loggers with a label
// and a pluggable handler. Loggers are made by CorvalisLogging.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalis {

enum class LogLevel : std::uint8_t { trace, debug, info, notice, warning, error, critical };

/// "trace", "debug", "info", "notice", "warning", "error" or "critical".
std::string_view logLevelName(LogLevel level) noexcept;
/// The level a name stands for, ignoring case; nothing for any other text.
std::optional<LogLevel> parseLogLevel(std::string_view name);

using LogMetadata = std::vector<std::pair<std::string, std::string>>;

struct LogRecord {
    LogLevel level;
    std::string_view label;
    std::string_view message;
    const LogMetadata* metadata;  // may be null
    std::string_view source;      // the module that logged, e.g. "QUICCore"
    std::string_view file;        // source file identifier, e.g. "QUICCore/FrameCodec"
    std::string_view function;
    unsigned line;
};

class LogHandler {
public:
    virtual ~LogHandler() = default;
    virtual void log(const LogRecord& record) = 0;
};

/// Writes one line per record to standard error:
/// "<local time> <level>[ <label>]:[ <metadata>] [<source>] <message>\n".
class StandardErrorLogHandler final : public LogHandler {
public:
    void log(const LogRecord& record) override;
};

/// The text line that StandardErrorLogHandler writes for a record, without
/// the time stamp and its following space. Control characters of the message
/// and the metadata values are escaped (escapeControlCharacters), so a record
/// is always exactly one line.
std::string formatLogLine(const LogRecord& record);

class Logger {
public:
    Logger(std::string label, std::shared_ptr<LogHandler> handler, LogLevel level = LogLevel::info)
        : label_(std::move(label)), handler_(std::move(handler)), level_(level) {}

    [[nodiscard]] const std::string& label() const noexcept { return label_; }
    [[nodiscard]] LogLevel logLevel() const noexcept { return level_; }
    void setLogLevel(LogLevel level) noexcept { level_ = level; }
    /// Check this before building a message.
    [[nodiscard]] bool isEnabled(LogLevel level) const noexcept { return level >= level_; }

    void log(LogLevel level, std::string_view message, std::string_view file = {},
             std::string_view function = {}, unsigned line = 0, const LogMetadata* metadata = nullptr) const;

    void trace(std::string_view m) const { log(LogLevel::trace, m); }
    void debug(std::string_view m) const { log(LogLevel::debug, m); }
    void info(std::string_view m) const { log(LogLevel::info, m); }
    void notice(std::string_view m) const { log(LogLevel::notice, m); }
    void warning(std::string_view m) const { log(LogLevel::warning, m); }
    void error(std::string_view m) const { log(LogLevel::error, m); }
    void critical(std::string_view m) const { log(LogLevel::critical, m); }

private:
    std::string label_;
    std::shared_ptr<LogHandler> handler_;
    LogLevel level_;
};

}  // namespace corvalis

/// Logs a message built from `expr` only when the level is enabled.
#define CORVALIS_LOG(logger, level, expr)                             \
    do {                                                              \
        if ((logger).isEnabled(level)) (logger).log((level), (expr)); \
    } while (false)

/// CORVALIS_LOG for a record that names where it comes from: `source` is the
/// emitting file's identifier (such as "QUIC/ManagedConnection") and the
/// operation is the enclosing function's name.
#define CORVALIS_LOG_FROM(logger, level, source, expr)                                               \
    do {                                                                                              \
        if ((logger).isEnabled(level)) (logger).log((level), (expr), (source), __func__, __LINE__); \
    } while (false)

/// CORVALIS_LOG with the source identifier of the logging file ("HTTP3/HTTP3Connection+Streams")
/// and the name of the operation that logs ("handleIncomingUniStream(_:)").
#define CORVALIS_LOG_AT(logger, level, source, operation, expr)             \
    do {                                                                    \
        if ((logger).isEnabled(level))                                      \
            (logger).log((level), (expr), (source), (operation), __LINE__); \
    } while (false)
