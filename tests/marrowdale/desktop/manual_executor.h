#pragma once
// A model executor that runs nothing until the test says so.

#include <deque>
#include <functional>

#include "marrowdale/desktop/client_status_model.h"

namespace marrowdale::desktop::testing {

class ManualExecutor : public ModelExecutor {
public:
    void runInBackground(std::function<void()> work) override { background.push_back(std::move(work)); }
    void postToMain(std::function<void()> work) override { main.push_back(std::move(work)); }

    /// Runs queued work (background first) until nothing is left; bounded.
    void drain() {
        for (int round = 0; round < 1000 && (!background.empty() || !main.empty()); ++round) {
            if (!background.empty()) {
                auto work = std::move(background.front());
                background.pop_front();
                work();
            } else {
                auto work = std::move(main.front());
                main.pop_front();
                work();
            }
        }
    }

    /// Drops what is still queued (queued work holds the executor).
    void clear() {
        background.clear();
        main.clear();
    }

    std::deque<std::function<void()>> background;
    std::deque<std::function<void()>> main;
};

}  // namespace marrowdale::desktop::testing
