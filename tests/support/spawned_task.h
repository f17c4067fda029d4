#pragma once
// A coroutine started on a loop whose end a test checks: whether it has finished, and the
// text of the exception it ended with (empty when it returned).

#include <asio.hpp>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace corvalis::testing {

struct SpawnedTask {
    bool done = false;
    std::string failure;
};

/// Starts `body` (an awaitable or a function that makes one) on `context`.
template <class Context, class F>
std::shared_ptr<SpawnedTask> spawnTask(Context& context, F&& body) {
    auto task = std::make_shared<SpawnedTask>();
    asio::co_spawn(context, std::forward<F>(body), [task](std::exception_ptr e) {
        task->done = true;
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            task->failure = ex.what();
        } catch (...) {
            task->failure = "unknown exception";
        }
    });
    return task;
}

}  // namespace corvalis::testing
