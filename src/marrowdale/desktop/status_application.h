#pragma once
// The desktop application: the Qt executor of the status model and the application loop.

#include <functional>
#include <memory>

#include <QObject>

#include "marrowdale/desktop/client_status_model.h"

namespace marrowdale::desktop {

/// Background work on Qt's global thread pool; results queued to the GUI thread through
/// the context object (which must live on the GUI thread).
class QtModelExecutor : public ModelExecutor {
public:
    explicit QtModelExecutor(QObject* context) : context_(context) {}
    void runInBackground(std::function<void()> work) override;
    void postToMain(std::function<void()> work) override;

private:
    QObject* context_;
};

/// Creates the application and the status window over the standard configuration and
/// runs the loop until the window closes.
void runStatusApplication(int argc, char** argv);

}  // namespace marrowdale::desktop
