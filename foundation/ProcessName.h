#pragma once

#include <QString>

namespace kestrova {

// The program name of a local process: argv[0] without its folder, or the
// kernel's short name. Empty when the process is gone or `pid` is not one.
QString processName(qint64 pid);

} // namespace kestrova
