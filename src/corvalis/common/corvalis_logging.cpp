#include "corvalis/common/corvalis_logging.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "corvalis/common/utf8.h"

namespace corvalis {

namespace {

struct LoggingState {
    std::mutex mutex;
    std::optional<LogLevel> overrideLevel;
    CorvalisLogging::HandlerFactory factory;
};

LoggingState& state() {
    // Never destroyed: an event loop may still read it while the program ends.
    static LoggingState& s = *new LoggingState();
    return s;
}

// The lines a thread that asked to hold them has logged since it last wrote them.
struct HeldLines {
    bool holding = false;
    std::string text;
};
thread_local HeldLines heldLines;

std::shared_ptr<LogHandler> standardErrorHandler() {
    // Never destroyed: an event loop may still read it while the program ends.
    static const std::shared_ptr<LogHandler>& handler =
        *new std::shared_ptr<LogHandler>(std::make_shared<StandardErrorLogHandler>());
    return handler;
}

}  // namespace

std::string_view logLevelName(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::trace: return "trace";
        case LogLevel::debug: return "debug";
        case LogLevel::info: return "info";
        case LogLevel::notice: return "notice";
        case LogLevel::warning: return "warning";
        case LogLevel::error: return "error";
        case LogLevel::critical: return "critical";
    }
    return "info";
}

std::optional<LogLevel> parseLogLevel(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (LogLevel l : {LogLevel::trace, LogLevel::debug, LogLevel::info, LogLevel::notice, LogLevel::warning,
                       LogLevel::error, LogLevel::critical}) {
        if (lower == logLevelName(l)) return l;
    }
    return std::nullopt;
}

namespace {

// formatLogLine(record) appended to `line`.
void appendLogLine(std::string& line, const LogRecord& record) {
    line += logLevelName(record.level);
    if (!record.label.empty()) {
        line += ' ';
        line += record.label;
    }
    line += ':';
    if (record.metadata && !record.metadata->empty()) {
        // Sorted by key (then value) through pointers: a record's metadata is a handful of entries.
        using Entry = LogMetadata::value_type;
        constexpr std::size_t kInline = 8;
        std::array<const Entry*, kInline> inlineOrder{};
        std::vector<const Entry*> heapOrder;
        const std::size_t count = record.metadata->size();
        const Entry** order = inlineOrder.data();
        if (count > kInline) {
            heapOrder.resize(count);
            order = heapOrder.data();
        }
        for (std::size_t i = 0; i < count; ++i) order[i] = &(*record.metadata)[i];
        std::sort(order, order + count, [](const Entry* x, const Entry* y) { return *x < *y; });
        for (std::size_t i = 0; i < count; ++i) {
            line += ' ';
            line += order[i]->first;
            line += '=';
            appendEscapingControlCharacters(line, order[i]->second);
        }
    }
    line += " [";
    line += record.source;
    line += "] ";
    // A record is one line whatever a peer's text inside it holds.
    appendEscapingControlCharacters(line, record.message);
    line += '\n';
}

}  // namespace

std::string formatLogLine(const LogRecord& record) {
    std::string line;
    appendLogLine(line, record);
    return line;
}

void StandardErrorLogHandler::log(const LogRecord& record) {
    // The stamp has a resolution of a second: a thread formats it once per second.
    thread_local std::time_t stampedSecond = -1;
    thread_local char stamp[64];
    thread_local std::size_t stampLength = 0;
    const std::time_t now = std::time(nullptr);
    if (now != stampedSecond) {
        std::tm local{};
        localtime_r(&now, &local);
        stampLength = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &local);
        stampedSecond = now;
    }
    HeldLines& held = heldLines;
    // A thread that does not hold its lines formats each in a buffer it keeps.
    thread_local std::string line;
    std::string& out = held.holding ? held.text : line;
    if (!held.holding) line.clear();
    out.append(stamp, stampLength);
    out += ' ';
    appendLogLine(out, record);
    if (!held.holding) std::fwrite(line.data(), 1, line.size(), stderr);
}

void Logger::log(LogLevel level, std::string_view message, std::string_view file, std::string_view function,
                 unsigned line, const LogMetadata* metadata) const {
    if (!isEnabled(level) || !handler_) return;
    std::string_view source = file.substr(0, file.find('/'));
    handler_->log(LogRecord{level, label_, message, metadata, source, file, function, line});
}

Logger CorvalisLogging::logger(std::string label) {
    std::optional<LogLevel> level;
    HandlerFactory factory;
    {
        std::lock_guard lock(state().mutex);
        level = state().overrideLevel;
        factory = state().factory;
    }
    if (!level) level = environmentLogLevel();
    std::shared_ptr<LogHandler> handler = factory ? factory(label) : standardErrorHandler();
    return Logger(std::move(label), std::move(handler), level.value_or(LogLevel::info));
}

std::optional<LogLevel> CorvalisLogging::overrideLogLevel() {
    std::lock_guard lock(state().mutex);
    return state().overrideLevel;
}

void CorvalisLogging::setOverrideLogLevel(std::optional<LogLevel> level) {
    std::lock_guard lock(state().mutex);
    state().overrideLevel = level;
}

std::optional<LogLevel> CorvalisLogging::environmentLogLevel() {
    const char* value = std::getenv("LOG_LEVEL");
    if (!value) return std::nullopt;
    return parseLogLevel(value);
}

std::optional<LogLevel> CorvalisLogging::effectiveLogLevel() {
    if (auto o = overrideLogLevel()) return o;
    return environmentLogLevel();
}

void CorvalisLogging::holdRecordsOnThisThread() { heldLines.holding = true; }

void CorvalisLogging::writeHeldRecords() {
    HeldLines& held = heldLines;
    if (held.text.empty()) return;
    std::fwrite(held.text.data(), 1, held.text.size(), stderr);
    held.text.clear();
}

void CorvalisLogging::setHandlerFactory(HandlerFactory factory) {
    std::lock_guard lock(state().mutex);
    state().factory = std::move(factory);
}

}  // namespace corvalis
