#include "marrowdale/desktop/marrowdale_client_main.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "marrowdale/client/client_status_service.h"
#include "marrowdale/desktop/status_application.h"

namespace marrowdale::desktop::MarrowdaleClientMain {

namespace {

std::string endpointLine(const client::EndpointConnectionStatus& status) {
    return client::rawValue(status.state) +
           " latency_ms=" + (status.latencyMS ? std::to_string(*status.latencyMS) : std::string("n/a"));
}

}  // namespace

bool isOnce(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (argument == "--once") {
            return true;
        }
    }
    return false;
}

std::string onceOutput(const client::ClientStatusSnapshot& snapshot) {
    std::string out;
    out += "state=" + client::rawValue(snapshot.state) + "\n";
    out += "server_release=" + snapshot.serverReleaseID.value_or("offline") + "\n";
    out += "client_release=" + snapshot.localReleaseID.value_or("not_installed") + "\n";
    out += std::string("defaults_ok=") + (snapshot.defaultsOK() ? "true" : "false") + "\n";
    out += "nginx=" + endpointLine(snapshot.nginx) + "\n";
    out += "webtransport=" + endpointLine(snapshot.webTransport) + "\n";
    if (snapshot.errorMessage) {
        out += "error=" + *snapshot.errorMessage + "\n";
    }
    return out;
}

std::filesystem::path homeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return home;
    }
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? std::filesystem::path(entry->pw_dir)
                                                         : std::filesystem::path("/");
}

void runOnce() {
    // The check runs on a thread of its own; this thread only waits for it.
    std::thread task([] {
        const auto configuration = client::ClientStatusConfiguration::productionDefault(homeDirectory());
        const client::ClientStatusSnapshot snapshot = client::ClientStatusService(configuration).checkAndRecord();
        const std::string text = onceOutput(snapshot);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    });
    task.join();
}

void main(int argc, char** argv) {
    // Decided before any Qt object exists, so the headless check needs no display.
    if (isOnce(std::vector<std::string>(argv, argv + argc))) {
        runOnce();
        return;
    }
    runStatusApplication(argc, argv);
}

}  // namespace marrowdale::desktop::MarrowdaleClientMain
