#pragma once
// Waiting for a state change with a deadline: a waiter is resumed by the
// first of a notification and its time-out, always by posting.

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "corvalis/common/clock.h"
#include "corvalis/quic/endpoint/async_support.h"

namespace corvalis::http3 {

/// Callbacks run once at the next notifyAll().
class Notifier {
public:
    void add(std::function<void()> callback) { callbacks_.push_back(std::move(callback)); }
    void notifyAll() {
        auto callbacks = std::move(callbacks_);
        callbacks_.clear();
        for (auto& callback : callbacks) callback();
    }

private:
    std::vector<std::function<void()>> callbacks_;
};

/// True when notified before `timeout` has passed, false on the time-out.
inline void registerNotificationWait(Notifier& notifier, std::shared_ptr<asio::steady_timer> timer,
                                     quic::Resumer<bool> resume) {
    auto fired = std::make_shared<bool>(false);
    notifier.add([fired, resume, timer] {
        if (*fired) return;
        *fired = true;
        timer->cancel();
        resume(nullptr, true);
    });
    timer->async_wait([fired, resume, timer](const std::error_code&) {
        if (*fired) return;
        *fired = true;
        resume(nullptr, false);
    });
}

/// True when notified before `timeout` has passed, false on the time-out.
inline asio::awaitable<bool> waitForNotification(Notifier& notifier, Duration timeout) {
    const auto executor = co_await asio::this_coro::executor;
    Notifier* target = &notifier;
    auto timer =
        std::make_shared<asio::steady_timer>(executor, std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
    // The registrar is a named object: g++ 12 destroys some temporaries of a co_await expression twice.
    auto registrar = [target, timer](quic::Resumer<bool> resume) { registerNotificationWait(*target, timer, std::move(resume)); };
    const bool notified = co_await quic::suspendUntil<bool>(registrar);
    co_return notified;
}

/// Starts a coroutine on the executor and lets it run by itself.
template <class Awaitable>
void spawnDetached(const asio::any_io_executor& executor, Awaitable&& task) {
    asio::co_spawn(executor, std::forward<Awaitable>(task), asio::detached);
}

}  // namespace corvalis::http3
