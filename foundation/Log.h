#pragma once

#include <QString>

#include <functional>

namespace kestrova {

// Writes one diagnostic line to standard output. Lines from different threads
// never interleave; each is flushed at once so a crash loses nothing printed.
void logLine(const QString &line);

// Where logLine's lines go besides the listeners: standard output (on by
// default) and the system log (off by default). The terminal recorder keeps
// the terminal for its status line and sends them to the system log.
void setLogLinesToStandardOutput(bool on);
void setLogLinesToSystemLog(bool on);

// Receives every line written by logLine, on the writing thread, after it
// was printed. For tests and tools that need to see what was logged.
using LogListener = std::function<void(const QString &line)>;
int addLogListener(LogListener listener);
void removeLogListener(int id);

// The few results that belong in the system log rather than on standard
// output. `format` holds one "%s" that receives `argument`.
namespace systemlog {
void info(const char *format, const QString &argument);
void error(const char *format, const QString &argument);
} // namespace systemlog

// Ends the process with `message` on standard error (and in the system log).
// Used for start-up invariants the program cannot run without.
[[noreturn]] void fatalError(const QString &message);

} // namespace kestrova
