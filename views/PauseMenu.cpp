#include "PauseMenu.h"

#include "capture/PauseDuration.h"
#include "capture/RecordingGate.h"

#include <QDateTime>
#include <QMenu>

namespace kestrova {

namespace {
struct PauseChoice {
    const char *text;
    const char *duration;
};
constexpr PauseChoice pauseChoices[] = {
    {"Pause for 15 Minutes", "15m"},
    {"Pause for 1 Hour", "1h"},
    {"Pause Until Tomorrow", "tomorrow"},
};
} // namespace

void addPauseActions(QMenu *menu, RecordingGate &gate) {
    for (const PauseChoice &choice : pauseChoices) {
        const QString duration = QString::fromLatin1(choice.duration);
        menu->addAction(QString::fromLatin1(choice.text), menu, [&gate, duration] {
            const Result<QDateTime> end = pauseEnd(duration, QDateTime::currentDateTime());
            if (end)
                gate.pauseUntil(end->toSecsSinceEpoch());
        });
    }
    QAction *resume =
        menu->addAction(QStringLiteral("Resume Now"), menu, [&gate] { gate.resume(); });
    auto update = [&gate, resume] {
        resume->setEnabled(gate.pausedUntil().has_value());
    };
    QObject::connect(menu, &QMenu::aboutToShow, menu, update);
    update();
}

QString pauseStatusText(const RecordingGate &gate) {
    switch (gate.sessionState()) {
    case SessionState::locked:
        return QStringLiteral("Paused while the screen is locked");
    case SessionState::inactive:
        return QStringLiteral("Paused while the session is inactive");
    case SessionState::unknown:
        return QStringLiteral("Waiting for the screen lock state");
    case SessionState::available:
        break;
    }
    if (const std::optional<qint64> until = gate.pausedUntil()) {
        const QDateTime now = QDateTime::currentDateTime();
        return QStringLiteral("Paused until ") +
               pauseEndText(QDateTime::fromSecsSinceEpoch(*until), now);
    }
    return {};
}

} // namespace kestrova
