#pragma once
// The one place where the network stack makes its loggers.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvalis/common/logger.h"

namespace corvalis {

/// Makes loggers from dotted labels ("quic.endpoint", "http3.connection").
/// A logger's level is fixed when it is made: the process-wide override
/// when set, else the environment variable LOG_LEVEL, else info. Components
/// make their logger once and keep it.
class CorvalisLogging {
public:
    CorvalisLogging() = delete;

    static Logger logger(std::string label);

    static std::optional<LogLevel> overrideLogLevel();
    static void setOverrideLogLevel(std::optional<LogLevel> level);
    /// The level named by LOG_LEVEL, read afresh; nothing when unset or unknown.
    static std::optional<LogLevel> environmentLogLevel();
    static std::optional<LogLevel> effectiveLogLevel();

    /// From now on, lines of the standard-error handler logged on the calling thread wait in a
    /// buffer of the thread until writeHeldRecords(). An event loop holds them while a handler
    /// runs and writes them after it, in one write and before it can sleep.
    static void holdRecordsOnThisThread();
    /// Writes the lines the calling thread holds, if any.
    static void writeHeldRecords();

    /// Replaces the process-wide handler factory (tests capture records with
    /// it); an empty function restores the standard-error handler.
    using HandlerFactory = std::function<std::shared_ptr<LogHandler>(std::string_view label)>;
    static void setHandlerFactory(HandlerFactory factory);
};

}  // namespace corvalis
