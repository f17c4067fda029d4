#include "marrowdale/desktop/status_application.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <QMetaObject>
#include <QThreadPool>

#include "marrowdale/desktop/marrowdale_client_main.h"
#include "marrowdale/desktop/status_window.h"
#include "marrowdale/platform/process.h"

namespace marrowdale::desktop {

void QtModelExecutor::runInBackground(std::function<void()> work) {
    QThreadPool::globalInstance()->start(std::move(work));
}

void QtModelExecutor::postToMain(std::function<void()> work) {
    QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
}

void runStatusApplication(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Marrowdale Client");
    QApplication::setQuitOnLastWindowClosed(true);
    auto model = std::make_unique<ClientStatusModel>(
        client::ClientStatusConfiguration::productionDefault(MarrowdaleClientMain::homeDirectory()),
        std::make_shared<QtModelExecutor>(&application));
    auto window = std::make_unique<StatusWindow>(*model);
    window->show();
    window->raise();
    window->activateWindow();
    QApplication::exec();
    // The window, then the model (which stops its watcher); work still running finishes
    // while the application object, the target of its results, still exists.
    window.reset();
    model.reset();
    if (!QThreadPool::globalInstance()->waitForDone(10000)) {
        // A watcher that does not answer its stop request: leave without tearing down
        // the objects its results would be posted to, and without the child processes that
        // work may still be waiting for.
        platform::killChildProcessGroups();
        std::fflush(nullptr);
        std::_Exit(0);
    }
}

}  // namespace marrowdale::desktop
