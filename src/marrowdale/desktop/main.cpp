// MarrowdaleClient: the desktop status window, or one status check with --once.
#include "marrowdale/client/control/client_webtransport_exchange.h"
#include "marrowdale/desktop/marrowdale_client_main.h"

int main(int argc, char** argv) {
    // However main returns, the control exchanges' loop thread is stopped and joined first:
    // the exit handlers after main tear down what it reads. (A signal that ends the program
    // ends it by its default action, which runs none; so does the window's _Exit.)
    struct StopExchangeLoopAtEnd {
        ~StopExchangeLoopAtEnd() { marrowdale::client::stopControlExchangeLoop(); }
    } stopExchangeLoopAtEnd;
    marrowdale::desktop::MarrowdaleClientMain::main(argc, argv);
    return 0;
}
