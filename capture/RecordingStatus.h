#pragma once

#include "capture/TickOutcome.h"
#include "foundation/Preferences.h"
#include "foundation/Result.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/types.h>

class QTimer;

namespace kestrova {

// A file on disk by identity, whatever its names.
struct CaptureFileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const CaptureFileId &) const = default;
};
struct CaptureFileIdHash {
    std::size_t operator()(const CaptureFileId &id) const noexcept {
        return std::hash<ino_t>()(id.inode) ^ (std::hash<dev_t>()(id.device) << 1);
    }
};
using CaptureFileSet = std::unordered_set<CaptureFileId, CaptureFileIdHash>;

class PersistenceController;
class Surface;
struct Slice;

// What the recorder is doing, in words a person can trust: on or paused, the
// interval, the last capture, today's captures and their size on disk, and,
// when captures fail, why and what fixes it. Follows the engine live whoever
// turns it on or off, and its tick outcomes. Main thread only.
//
// Failing captures never read as recording: a failed tick puts the status in
// `failing` until a capture is saved again. The cause is found by looking at
// the working folder (none chosen, gone, read-only, disk full); when the
// folder is fine the screen could not be captured.
class RecordingStatus : public QObject {
    Q_OBJECT
public:
    enum class State {
        paused,    // off, by the user or never started
        recording, // on, and the last tick (if any) saved
        skipping,  // on, but ticks write nothing on purpose (see pauseReason)
        failing,   // on, and the last tick failed
        stopped,   // turned off by a failure, not by the user
    };
    enum class Problem { none, noFolder, folderGone, folderReadOnly, diskFull, noScreen };
    enum class Fix { none, chooseFolder };

    struct Options {
        // Seconds since 1970; decides what "today" is. Default: the system clock.
        std::function<qint64()> now;
    };

    RecordingStatus(Surface &surface, PersistenceController &store, Preferences &preferences,
                    Options options = {}, QObject *parent = nullptr);
    ~RecordingStatus() override;

    State state() const;
    Problem problem() const { return m_problem; }
    Fix fix() const;
    // Whether the problem is worth telling now: always while recording is on,
    // and while off only when no folder is chosen (nothing could be recorded).
    bool showsProblem() const;
    // Captures are not being saved although they should be (or could not be).
    bool isFailing() const;
    // What the recorder said about the last failure or stop; empty otherwise.
    Failure failure() const { return m_failure; }
    double intervalSeconds() const;
    std::optional<qint64> lastCaptureSecond() const { return m_lastCapture; }
    qint64 todayCount() const { return m_todayCount; }
    // Bytes of today's screenshot files; absent until they have been added up.
    std::optional<qint64> todayBytes() const { return m_todayBytes; }

    // "Recording every 3 seconds", "Paused", "Not recording: the disk is full".
    QString headline() const;
    // "Last capture 14:03:12 · 1,204 today · 212.4 MB"; with a problem, what
    // fixes it comes first.
    QString details() const;
    // Headline and details on one line, for tooltips.
    QString summary() const;
    // The words for a problem and for its fix, and the button of a fix.
    QString problemText() const;
    QString fixHint() const;
    static QString fixButtonText(Fix fix);

    // A pause decided elsewhere, in words ("Paused until 14:30", "Paused
    // while the screen is locked"): while set and recording is on, it is the
    // headline. Empty clears it.
    void setPauseReason(const QString &reason);
    QString pauseReason() const { return m_pauseReason; }

    // Reads today's count and adds up the size of today's files again; the
    // size arrives later, with changed().
    void refreshToday();

    // Why a tick that failed with `failure` could not save, judged from the
    // working folder of `bookmark`. `folderPath` receives the folder looked at.
    static Problem diagnose(const Failure &failure, const QByteArray &bookmark,
                            QString *folderPath = nullptr);

signals:
    void changed();
    // Recording was turned off by something other than the user.
    void stoppedByFailure(const kestrova::Failure &reason);

private:
    void onOutcome(const TickOutcome &outcome);
    void onIsOnChanged(bool on);
    void onStopped(const Failure &reason);
    void onSlicesInserted(const std::vector<Slice> &inserted);
    void onBookmarkChanged();
    void setProblem(Problem problem, const Failure &failure);
    void clearProblem();
    void scheduleMidnight();
    qint64 now() const;
    qint64 startOfToday() const;

    Surface &m_surface;
    PersistenceController &m_store;
    Preferences &m_preferences;
    PreferenceField<QByteArray> m_bookmark;
    Options m_options;

    bool m_failing = false;
    bool m_stopped = false;
    QString m_skipReason; // from the last skipped tick
    QString m_pauseReason;
    Problem m_problem = Problem::none;
    Failure m_failure;
    QString m_folderPath;
    // The capture folder just taken, told in the details for a while once
    // recording is on, since taking a folder starts recording by itself.
    QString m_newFolder;
    QByteArray m_toldBookmark; // the folder the status last knew of
    quint64 m_newFolderGeneration = 0;
    std::optional<qint64> m_lastCapture;
    qint64 m_dayStart = 0;
    qint64 m_todayCount = 0;
    // Disk taken by today's captures. Captures of a still screen are other
    // names for one file (hard links), which takes its room once: files
    // are counted by identity.
    std::optional<qint64> m_todayBytes;
    CaptureFileSet m_todayFiles;
    // Saved while the sum was being made.
    std::vector<std::pair<CaptureFileId, qint64>> m_addedMeanwhile;
    qint64 m_sizeUntil = 0; // the sum covers capture seconds before this
    quint64 m_sizeRequest = 0;
    QTimer *m_midnight;
};

} // namespace kestrova
