#include "app/commands/Commands.h"
#include "archive/ArchivePruning.h"

#include <cstring>

int main(int argc, char **argv) {
    // Deleting a compacted capture takes its pixels out of its archive too,
    // whichever part of the program deletes it.
    kestrova::archivepruning::runAfterEveryDeletion();
    // Terminal use (`kestrova record`, `kestrova folder`, ...) runs without a
    // window; `kestrova --verbose` is the desktop app with its log on the
    // terminal, and a launcher's request (`--show-capture`, `--copy-capture`,
    // `--search`) is one for the desktop app.
    if (argc > 1 && argv[1][0] != '\0' && std::strncmp(argv[1], "-platform", 9) != 0 &&
        std::strcmp(argv[1], "--verbose") != 0 && std::strcmp(argv[1], "--show-capture") != 0 &&
        std::strcmp(argv[1], "--copy-capture") != 0 && std::strcmp(argv[1], "--search") != 0)
        return kestrova::runCommand(argc, argv);
    return kestrova::runDesktopApp(argc, argv);
}
