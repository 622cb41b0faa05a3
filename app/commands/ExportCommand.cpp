#include "app/commands/Commands.h"

#include <QStringList>

#include <cstdio>

namespace kestrova {

int runExportCommand(const QStringList &)
{
    std::fputs("kestrova: 'export' is not available in this build yet\n", stderr);
    return 1;
}

} // namespace kestrova
