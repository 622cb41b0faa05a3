#include "app/commands/Commands.h"

#include "app/commands/CommandLine.h"
#include "capture/PauseDuration.h"
#include "capture/RecordingGate.h"
#include "foundation/Preferences.h"
#include "foundation/RecorderLock.h"
#include "recorder/RecorderControl.h"

#include <QDateTime>

#include <cstdio>

namespace kestrova {

namespace {
constexpr int announceTimeoutMs = 3000;

void printLine(FILE *stream, const QString &text) {
    std::fprintf(stream, "%s\n", text.toLocal8Bit().constData());
}

// Who records now, when its control socket did not answer: a recorder whose
// socket could not be made still reads the pause at its next capture.
std::optional<RecorderLock::Holder> unreachableRecorder() {
    std::optional<RecorderLock::Holder> holder;
    std::optional<Failure> problem;
    if (RecorderLock::acquire(RecorderLock::Role::terminalRecorder, &holder, &problem) || problem)
        return std::nullopt;
    return holder ? holder : RecorderLock::Holder{0, QStringLiteral("a Kestrova recorder")};
}

QString unreachableText(const RecorderLock::Holder &holder) {
    QString text = QStringLiteral("%1 is recording but cannot be reached; it takes this at its "
                                  "next capture.")
                       .arg(holder.pid > 0 ? holder.description() : holder.role);
    text[0] = text[0].toUpper();
    return text;
}
} // namespace

// The pause is stored first, so it holds even if the recorder cannot be
// reached; the recorder re-reads it at every tick.
int runPauseCommand(const QStringList &arguments) {
    CommandLine line({}, QStringLiteral("unknown option '%1'"));
    if (!line.parse(arguments) || line.positional().size() != 1) {
        printLine(stderr, QStringLiteral("kestrova: usage: kestrova pause DURATION (such as 30s, "
                                         "15m, 2h or tomorrow)"));
        return 2;
    }
    const QDateTime now = QDateTime::currentDateTime();
    Result<QDateTime> end = pauseEnd(line.positional().first(), now);
    if (!end) {
        printLine(stderr, QStringLiteral("kestrova: ") + end.failure().message);
        return 2;
    }
    Preferences::standard().setValue(prefkeys::pausedUntil, end->toSecsSinceEpoch());
    const QString until = pauseEndText(*end, now);
    if (RecorderControl::announcePauseChanged(RecorderControl::socketPath(), announceTimeoutMs))
        printLine(stdout, QStringLiteral("Recording paused until %1.").arg(until));
    else if (const auto holder = unreachableRecorder())
        printLine(stdout, QStringLiteral("Recording paused until %1. ").arg(until) +
                              unreachableText(*holder));
    else
        printLine(stdout, QStringLiteral("No recorder is running; when one starts, it will not "
                                         "record until %1.")
                              .arg(until));
    return 0;
}

int runResumeCommand(const QStringList &arguments) {
    CommandLine line({}, QStringLiteral("unknown option '%1'"));
    if (!line.parse(arguments) || !line.positional().isEmpty()) {
        printLine(stderr, QStringLiteral("kestrova: usage: kestrova resume"));
        return 2;
    }
    Preferences::standard().remove(prefkeys::pausedUntil);
    if (RecorderControl::announcePauseChanged(RecorderControl::socketPath(), announceTimeoutMs))
        printLine(stdout, QStringLiteral("Recording resumed."));
    else if (const auto holder = unreachableRecorder())
        printLine(stdout, QStringLiteral("Recording resumed. ") + unreachableText(*holder));
    else
        printLine(stdout, QStringLiteral("No recorder is running; the pause is lifted."));
    return 0;
}

} // namespace kestrova
