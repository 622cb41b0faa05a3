#include "PauseDuration.h"

#include "capture/RecordingGate.h"

#include <QLocale>
#include <QRegularExpression>

namespace kestrova {

namespace {
// A pause longer than this is almost certainly a typo ("30000m").
constexpr qint64 longestPauseSeconds = 31LL * 24 * 3600;
} // namespace

Result<QDateTime> pauseEnd(const QString &duration, const QDateTime &now) {
    const QString text = duration.trimmed().toLower();
    if (text == QLatin1String("tomorrow"))
        return QDateTime(now.toLocalTime().date().addDays(1), QTime(0, 0));

    static const QRegularExpression pattern(QStringLiteral("^(\\d{1,9})\\s*([smhd]?)$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return Failure{QStringLiteral("“%1” is not a duration; use a number with s, m, h or d "
                                      "(such as 30s, 15m, 2h) or “tomorrow”.")
                           .arg(duration)};
    }
    const qint64 amount = match.captured(1).toLongLong();
    const QString unit = match.captured(2);
    const qint64 scale = unit == QLatin1String("m")   ? 60
                         : unit == QLatin1String("h") ? 3600
                         : unit == QLatin1String("d") ? 86400
                                                      : 1;
    const qint64 seconds = amount * scale;
    if (seconds <= 0)
        return Failure{QStringLiteral("A pause must last at least one second.")};
    if (seconds > longestPauseSeconds)
        return Failure{QStringLiteral("A pause can last 31 days at most, not “%1”.").arg(duration)};
    return now.addSecs(seconds);
}

QString pauseEndText(const QDateTime &end, const QDateTime &now) {
    const QDateTime localEnd = end.toLocalTime();
    const QDate today = now.toLocalTime().date();
    const QLocale locale;
    const QString time = locale.toString(localEnd.time(), QLocale::ShortFormat);
    if (localEnd.date() == today)
        return time;
    if (localEnd.date() == today.addDays(1) && localEnd.time() == QTime(0, 0))
        return QStringLiteral("tomorrow");
    if (localEnd.date() < today.addDays(7))
        return locale.dayName(localEnd.date().dayOfWeek()) + u' ' + time;
    return locale.toString(localEnd, QLocale::ShortFormat);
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
