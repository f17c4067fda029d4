#pragma once
// Coroutines that tests start on a loop: whether one has finished, and the text of the
// exception it ended with (empty when it returned).
//
// Asio instantiates its whole spawning machinery (the entry coroutine, the completion's
// dispatch through the executor) once per body type, and every coroutine lambda is a type of
// its own. Here a body is handed over behind one virtual call instead, so that machinery is
// compiled once (spawned_task.cpp) and a test file pays only for its own coroutines.

#include <asio.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace corvalis::testing {

struct SpawnedTask {
    bool done = false;
    std::string failure;
};

/// What a spawned coroutine runs: an awaitable, or a function object that makes one. The
/// function object lives until the coroutine ends (its captures are the coroutine's state).
class SpawnBody {
public:
    virtual ~SpawnBody() = default;
    virtual asio::awaitable<void> start() = 0;
};

template <class F>
class SpawnBodyOf final : public SpawnBody {
public:
    explicit SpawnBodyOf(F body) : body_(std::move(body)) {}
    asio::awaitable<void> start() override {
        if constexpr (std::is_same_v<F, asio::awaitable<void>>) {
            return std::move(body_);
        } else {
            return body_();
        }
    }

private:
    F body_;
};

/// Starts `body` on `executor`; `onEnd` gets the exception it ended with (null when it returned).
void spawnBody(const asio::any_io_executor& executor, std::unique_ptr<SpawnBody> body,
               std::function<void(std::exception_ptr)> onEnd);

/// The text of the exception a coroutine ended with: "" for none, what() of a standard
/// exception, "unknown exception" for anything else.
std::string failureText(const std::exception_ptr& e);

/// The executor of a loop (io_context) or the executor itself.
template <class Context>
asio::any_io_executor executorOf(Context& context) {
    if constexpr (std::is_base_of_v<asio::execution_context, Context>) {
        return context.get_executor();
    } else {
        return context;
    }
}

/// Starts `body` (an awaitable or a function that makes one) on `context` (a loop or an
/// executor); `onEnd` gets the exception it ended with (null when it returned).
template <class Context, class F>
void spawnWith(Context& context, F&& body, std::function<void(std::exception_ptr)> onEnd) {
    spawnBody(executorOf(context), std::make_unique<SpawnBodyOf<std::decay_t<F>>>(std::forward<F>(body)),
              std::move(onEnd));
}

/// Starts `body` (an awaitable or a function that makes one) on `context`.
template <class Context, class F>
std::shared_ptr<SpawnedTask> spawnTask(Context& context, F&& body) {
    auto task = std::make_shared<SpawnedTask>();
    spawnWith(context, std::forward<F>(body), [task](std::exception_ptr e) {
        task->done = true;
        task->failure = failureText(e);
    });
    return task;
}

}  // namespace corvalis::testing
