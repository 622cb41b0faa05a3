#include "app/commands/Commands.h"

#include <QStringList>

#include <cstdio>

namespace kestrova {

int runFolderCommand(const QStringList &)
{
    std::fputs("kestrova: 'folder' is not available in this build yet\n", stderr);
    return 1;
}

} // namespace kestrova
