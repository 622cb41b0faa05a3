#include "app/commands/Commands.h"

#include <QStringList>

#include <cstdio>

namespace kestrova {

int runRecordCommand(const QStringList &)
{
    std::fputs("kestrova: 'record' is not available in this build yet\n", stderr);
    return 1;
}

} // namespace kestrova
