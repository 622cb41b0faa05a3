#pragma once

#include <QStringList>

// Entry points of the `kestrova` executable.
namespace kestrova {

// `kestrova COMMAND ...` from a terminal: --help, --version, folder, record,
// export, search. Answers the process exit status (2 for wrong usage or bad input).
int runCommand(int argc, char **argv);

// The desktop application (no arguments).
int runDesktopApp(int argc, char **argv);

// One function per command; `arguments` excludes the program and command names.
int runFolderCommand(const QStringList &arguments);
int runRecordCommand(const QStringList &arguments);
int runExportCommand(const QStringList &arguments);
int runPauseCommand(const QStringList &arguments);
int runResumeCommand(const QStringList &arguments);
int runSearchCommand(const QStringList &arguments);
int runCompactCommand(const QStringList &arguments);
int runSearchProviderCommand(const QStringList &arguments);

} // namespace kestrova
