#include "RecordingGate.h"

#include "capture/PauseDuration.h"
#include "foundation/Log.h"
#include "foundation/MainQueue.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>

namespace kestrova {

namespace {
// The wake-up at the end of a pause only refreshes the window; ticks check
// the clock themselves, so a timer that fires late loses no capture.
constexpr qint64 longestWakeUpMs = 3600LL * 1000;
} // namespace

RecordingGate::RecordingGate(Preferences &preferences, Clock clock, QObject *parent)
    : QObject(parent)
    , m_preferences(preferences)
    , m_clock(std::move(clock))
    , m_wakeUp(new QTimer(this)) {
    m_wakeUp->setSingleShot(true);
    connect(m_wakeUp, &QTimer::timeout, this, &RecordingGate::refresh);
    connect(&m_preferences, &Preferences::valueChanged, this, [this](const QString &key) {
        if (key == prefkeys::pausedUntil)
            refresh();
    });
    // A pause from the previous run is announced like a new one.
    refresh();
}

RecordingGate::~RecordingGate() = default;

Failure RecordingGate::lockedReason() {
    return Failure{QStringLiteral("The screen is locked.")};
}

Failure RecordingGate::inactiveReason() {
    return Failure{QStringLiteral("The session is not active (another user or a text console has "
                                  "the screen).")};
}

Failure RecordingGate::unknownReason() {
    return Failure{QStringLiteral("Waiting for the session to say whether the screen is locked.")};
}

QStringList RecordingGate::passwordManagersAmong(const QStringList &seen) {
    static const QStringList known = {
        QStringLiteral("KeePassXC"),      QStringLiteral("KeePass"),
        QStringLiteral("Bitwarden"),      QStringLiteral("1Password"),
        QStringLiteral("Enpass"),         QStringLiteral("Proton Pass"),
        QStringLiteral("LastPass"),       QStringLiteral("Dashlane"),
        QStringLiteral("NordPass"),       QStringLiteral("Keeper Password Manager"),
        QStringLiteral("Seahorse"),       QStringLiteral("Passwords and Keys"),
        QStringLiteral("KWalletManager"), QStringLiteral("Secrets"),
        QStringLiteral("Password Safe"),  QStringLiteral("Authenticator"),
    };
    QStringList found;
    for (const QString &name : seen) {
        const bool isManager = std::any_of(known.begin(), known.end(), [&](const QString &manager) {
            return name.compare(manager, Qt::CaseInsensitive) == 0 ||
                   (manager.size() >= 7 && name.contains(manager, Qt::CaseInsensitive));
        });
        if (isManager && !found.contains(name, Qt::CaseInsensitive))
            found.append(name);
    }
    return found;
}

RecordingGate::ExclusionMode RecordingGate::exclusionMode() const {
    std::lock_guard lock(m_mutex);
    return m_exclusionMode;
}

void RecordingGate::setExclusionMode(ExclusionMode mode) {
    std::lock_guard lock(m_mutex);
    m_exclusionMode = mode;
}

void RecordingGate::setExclusionsApply(bool apply) {
    setExclusionMode(apply ? ExclusionMode::pausedWhileFocused : ExclusionMode::none);
}

SessionState RecordingGate::sessionState() const {
    std::lock_guard lock(m_mutex);
    return m_session;
}

void RecordingGate::setSessionState(SessionState state) {
    {
        std::lock_guard lock(m_mutex);
        if (m_session == state)
            return;
        m_session = state;
    }
    refresh();
}

std::optional<qint64> RecordingGate::storedPauseEnd() const {
    const QVariant stored = m_preferences.storedValue(prefkeys::pausedUntil);
    bool ok = false;
    const qint64 second = stored.toLongLong(&ok);
    if (!stored.isValid() || !ok || second <= 0)
        return std::nullopt;
    return second;
}

void RecordingGate::pauseUntil(qint64 second) {
    m_preferences.setValue(prefkeys::pausedUntil, second);
    refresh();
}

void RecordingGate::resume() {
    m_preferences.remove(prefkeys::pausedUntil);
    refresh();
}

std::optional<qint64> RecordingGate::pausedUntil() const {
    const std::optional<qint64> end = storedPauseEnd();
    if (end && *end > m_clock())
        return end;
    return std::nullopt;
}

QStringList RecordingGate::excludedApplications() const {
    QStringList names = m_preferences.storedValue(prefkeys::excludedApplications).toStringList();
    names.removeAll(QString());
    return names;
}

void RecordingGate::setExcludedApplications(const QStringList &names) {
    QStringList cleaned;
    for (const QString &name : names) {
        const QString trimmed = name.trimmed();
        if (!trimmed.isEmpty() && !cleaned.contains(trimmed, Qt::CaseInsensitive))
            cleaned.append(trimmed);
    }
    if (cleaned.isEmpty())
        m_preferences.remove(prefkeys::excludedApplications);
    else
        m_preferences.setValue(prefkeys::excludedApplications, cleaned);
}

bool RecordingGate::hasExclusions() const {
    return !excludedApplications().isEmpty();
}

std::optional<Failure> RecordingGate::check() {
    return evaluate(m_clock());
}

std::optional<Failure>
RecordingGate::exclusionReason(const std::optional<RunningApplication> &focused) const {
    if (!focused || focused->localizedName.isEmpty())
        return std::nullopt;
    // Window managers disagree on capitals ("keepassxc", "KeePassXC").
    if (!excludedApplications().contains(focused->localizedName, Qt::CaseInsensitive))
        return std::nullopt;
    return Failure{QStringLiteral("%1 is excluded from recording.").arg(focused->localizedName)};
}

std::optional<Failure> RecordingGate::evaluate(qint64 now) {
    std::optional<Failure> reason;
    const std::optional<qint64> pauseEnd = storedPauseEnd();
    std::unique_lock lock(m_mutex);
    if (m_session == SessionState::locked)
        reason = lockedReason();
    else if (m_session == SessionState::inactive)
        reason = inactiveReason();
    else if (m_session == SessionState::unknown)
        reason = unknownReason();
    else if (pauseEnd && *pauseEnd > now) {
        const QDateTime end = QDateTime::fromSecsSinceEpoch(*pauseEnd);
        reason = Failure{QStringLiteral("Recording is paused until %1.")
                             .arg(pauseEndText(end, QDateTime::fromSecsSinceEpoch(now)))};
    }
    const std::optional<QString> message =
        reason ? std::optional<QString>(reason->message) : std::nullopt;
    if (message == m_announced)
        return reason;
    const bool wasPaused = m_announced.has_value();
    m_announced = message;
    lock.unlock();

    if (reason)
        logLine(QStringLiteral("Recording paused: ") + reason->message);
    else if (wasPaused)
        logLine(QStringLiteral("Recording resumed."));
    emit stateChanged();
    return reason;
}

void RecordingGate::scheduleWakeUp(qint64 now) {
    const std::optional<qint64> end = storedPauseEnd();
    if (!end || *end <= now) {
        m_wakeUp->stop();
        return;
    }
    m_wakeUp->start(int(std::clamp<qint64>((*end - now) * 1000, 0, longestWakeUpMs)));
}

void RecordingGate::refresh() {
    const qint64 now = m_clock();
    evaluate(now);
    if (mainqueue::isMainThread())
        scheduleWakeUp(now);
}

} // namespace kestrova
