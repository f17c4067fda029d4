/*
 * Runs a type-erased test coroutine on an executor and turns the exception it ended with into
 * text.
 */
#include "spawned_task.h"

namespace corvalis::testing {

void spawnBody(const asio::any_io_executor& executor, std::unique_ptr<SpawnBody> body,
               std::function<void(std::exception_ptr)> onEnd) {
    // The lambda owns the body, so its captures live until the coroutine ends.
    asio::co_spawn(
        executor, [body = std::move(body)]() -> asio::awaitable<void> { co_await body->start(); },
        [onEnd = std::move(onEnd)](std::exception_ptr e) {
            if (onEnd) onEnd(e);
        });
}

std::string failureText(const std::exception_ptr& e) {
    if (!e) return "";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace corvalis::testing
