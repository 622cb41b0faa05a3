#pragma once

#include "foundation/MediaTime.h"
#include "foundation/Preferences.h"
#include "foundation/Result.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <mutex>
#include <optional>

class QTimer;

namespace kestrova {

namespace prefkeys {
// Seconds since 1970 until which no capture is taken; absent or past: none.
inline const QString pausedUntil = QStringLiteral("pausedUntil");
// Application names (as the index records them) never captured while focused.
inline const QString excludedApplications = QStringLiteral("excludedApplications");
// Whether windows whose title marks them as a browser's private window are
// masked in captures; absent: yes.
inline const QString maskPrivateBrowsing = QStringLiteral("maskPrivateBrowsing");
} // namespace prefkeys

// What the desktop session says about the screen in front of the user.
enum class SessionState {
    available, // unlocked and active: capture
    locked,    // screen locker or screensaver on
    inactive,  // another session (user switch, text console) has the screen
    unknown,   // not known yet: the session services have not answered
};

// Decides, for every tick of the recorder, whether it may capture at all. A
// tick is held back while the session is locked or inactive, while the user
// paused recording, and while an excluded application has the focus.
//
// The pause and the exclusion list live in the preferences, which are re-read
// at every check: a `kestrova pause` from another process takes effect at the
// next tick even before the running recorder is told. State changes (paused,
// resumed) are logged once each, whoever notices them first.
//
// check() and exclusionReason() may be called from any thread; the rest
// belongs to the main thread. `stateChanged` may be emitted on a tick thread.
class RecordingGate : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<qint64()>; // seconds since 1970

    RecordingGate(Preferences &preferences, Clock clock, QObject *parent = nullptr);
    ~RecordingGate() override;

    // Where the pause and the exclusions are kept.
    Preferences &preferences() const { return m_preferences; }

    SessionState sessionState() const;
    void setSessionState(SessionState state);

    // No captures until `second`; recording comes back by itself then.
    void pauseUntil(qint64 second);
    void resume();
    // The end of the pause in force, if any.
    std::optional<qint64> pausedUntil() const;

    QStringList excludedApplications() const;
    void setExcludedApplications(const QStringList &names);
    bool hasExclusions() const;

    // Why nothing may be captured now (locked, inactive, paused), or nothing.
    std::optional<Failure> check();
    // Why `focused` must not be captured, or nothing.
    std::optional<Failure> exclusionReason(const std::optional<RunningApplication> &focused) const;

    // Re-reads the preferences and announces what changed; call after
    // another process changed the pause.
    void refresh();

    // Password managers worth suggesting for exclusion, among `seen`.
    static QStringList passwordManagersAmong(const QStringList &seen);
    // What excluding an application does on this desktop. The backend
    // decides (the recorder sets it once, when it is built); a gate without
    // a backend assumes the focus is known.
    enum class ExclusionMode {
        masked,             // its windows are painted over in every capture (X11)
        pausedWhileFocused, // no capture while it has the focus
        none,               // the desktop tells neither windows nor focus
    };
    ExclusionMode exclusionMode() const;
    void setExclusionMode(ExclusionMode mode);
    // Whether exclusions can hold anything back at all.
    bool exclusionsApply() const { return exclusionMode() != ExclusionMode::none; }
    void setExclusionsApply(bool apply);

    static Failure lockedReason();
    static Failure inactiveReason();
    static Failure unknownReason();

signals:
    // The session state or the pause changed (also when a pause ran out).
    void stateChanged();

private:
    std::optional<qint64> storedPauseEnd() const;
    // Compares with what was announced last; logs and signals a change.
    std::optional<Failure> evaluate(qint64 now);
    void scheduleWakeUp(qint64 now);

    Preferences &m_preferences;
    Clock m_clock;
    // Guards the fields below it up to m_announced; the preferences and the
    // timer belong to the main thread.
    mutable std::mutex m_mutex;
    SessionState m_session = SessionState::available;
    ExclusionMode m_exclusionMode = ExclusionMode::pausedWhileFocused;
    std::optional<QString> m_announced; // message of the reason logged last
    QTimer *m_wakeUp;
};

} // namespace kestrova
