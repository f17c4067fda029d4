// MarrowdaleClient: the desktop status window, or one status check with --once.
#include "marrowdale/desktop/marrowdale_client_main.h"

int main(int argc, char** argv) {
    marrowdale::desktop::MarrowdaleClientMain::main(argc, argv);
    return 0;
}
