#include "app/commands/Commands.h"

#include "BuildConfig.h"
#include "foundation/Workers.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

namespace kestrova {

namespace {
const char usage[] = R"(Usage: kestrova [COMMAND] [OPTIONS]

Without a command, starts the Kestrova desktop app (with --verbose, its log
lines are shown on the terminal as well as sent to the system log).

Commands:
  folder [PATH]              Print the working folder, or set it to PATH.
  record [--interval SECONDS] [--duration SECONDS]
         [--backend x11|portal|wlroots] [--displays first|all]
                             Record screenshots without a window until the
                             duration has passed or Ctrl+C. SECONDS for the
                             interval: 1, 2, 3, 4, 5 or 10 (default 3). The
                             backend is chosen from the session (on Wayland,
                             wlroots screen copy where the compositor offers
                             it, else the screen-sharing portal) unless given.
                             --displays: the first display, or all of them
                             in one picture (default: as in Settings).
  export [YYYY-MM-DD] --to FOLDER
                             Turn a day's captures (default: today) into a
                             timelapse movie in FOLDER.
  pause DURATION             Take no captures for DURATION (30s, 15m, 2h,
                             tomorrow); the running recorder resumes by
                             itself at the end.
  resume                     End a pause now.
  search WORDS... [--from DATE] [--to DATE] [--app NAME] [--limit N] [--json]
                             Print the captures whose text holds WORDS on
                             one line: time, application, file (or archive
                             and frame), line; --extract FOLDER writes the
                             matching captures there as JPEG files. Exit
                             status 1 when nothing matches.
  compact [--older-than DAYS] [--dry-run]
                             Move the captures older than DAYS (default 7)
                             whose text has been read into video archives,
                             one per hour; every capture stays in the
                             scrubber, search and export.
  search-provider [--idle-seconds N]
                             Answer GNOME Shell's and KRunner's searches on
                             the session bus until they have asked nothing
                             for N seconds (default 60); the bus starts it.

Options:
  -h, --help                 Show this help and exit.
  -v, --version              Show the version and exit.
)";
} // namespace

namespace {
int dispatch(const QString &command, const QStringList &arguments);
} // namespace

int runCommand(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Kestrova"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(build::version));

    QStringList arguments = QCoreApplication::arguments().mid(1);
    const QString command = arguments.takeFirst();
    if (command == QLatin1String("-h") || command == QLatin1String("--help") ||
        command == QLatin1String("help")) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (command == QLatin1String("-v") || command == QLatin1String("--version")) {
        std::printf("kestrova %s\n", build::version);
        return 0;
    }
    const int status = dispatch(command, arguments);
    // Every worker ends before main returns: one still running while exit()
    // tears down the statics would end the process with an abort. One that
    // does not end in time is left to the system, without the teardown.
    if (!workers::joinAll()) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }
    return status;
}

namespace {
int dispatch(const QString &command, const QStringList &arguments) {
    if (command == QLatin1String("folder"))
        return runFolderCommand(arguments);
    if (command == QLatin1String("record"))
        return runRecordCommand(arguments);
    if (command == QLatin1String("export"))
        return runExportCommand(arguments);
    if (command == QLatin1String("pause"))
        return runPauseCommand(arguments);
    if (command == QLatin1String("resume"))
        return runResumeCommand(arguments);
    if (command == QLatin1String("search"))
        return runSearchCommand(arguments);
    if (command == QLatin1String("compact"))
        return runCompactCommand(arguments);
    if (command == QLatin1String("search-provider"))
        return runSearchProviderCommand(arguments);

    std::fprintf(stderr, "kestrova: unknown command '%s'\n\n%s", command.toLocal8Bit().constData(),
                 usage);
    return 2;
}
} // namespace

} // namespace kestrova
