#include "app/commands/Commands.h"

#include <cstdio>

namespace kestrova {

int runDesktopApp(int, char **)
{
#ifdef KESTROVA_WITH_GUI
    std::fputs("kestrova: the desktop app is not available in this build yet\n", stderr);
#else
    std::fputs("kestrova: this build has no desktop app; see 'kestrova --help'\n", stderr);
#endif
    return 1;
}

} // namespace kestrova
