// The terminal half of the `kestrova` executable, without the desktop app, so
// the command tests do not depend on the widgets being built.
#include "app/commands/Commands.h"

int main(int argc, char **argv) {
    return kestrova::runCommand(argc, argv);
}
