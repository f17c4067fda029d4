#include "corvalis/quic/endpoint/connection_router.h"

#include "corvalis/common/corvalis_logging.h"

namespace corvalis::quic {

const Logger& connectionRouterLogger() {
    // Never destroyed: an event loop may still log while the program ends.
    static const Logger& logger = *new Logger(CorvalisLogging::logger("quic.connection.router"));
    return logger;
}

std::string describeConnectionIDs(const std::vector<ConnectionID>& ids) {
    std::string text = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) text += ", ";
        text += ids[i].description();
    }
    return text + "]";
}

}  // namespace corvalis::quic
