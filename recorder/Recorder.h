#pragma once

#include "capture/CaptureBackend.h"
#include "capture/ScreenshotGrabber.h"
#include "foundation/RecorderLock.h"
#include "foundation/Result.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kestrova {

class CompactionKeeper;
class PersistenceController;
class Preferences;
class RecorderControl;
class RecordingGate;
class RecordingStatus;
class RetentionKeeper;
class SessionMonitor;
class Surface;
namespace textindex {
class TextIndexer;
}

// What a Recorder is built from; every field but the clock is required. The
// backend is loaded once, by whoever chose it (the desktop app from the
// session, `kestrova record` from its options), and the Recorder is the only
// thing that holds it from then on.
struct RecorderParts {
    PersistenceController *store = nullptr; // outlives the recorder
    Preferences *preferences = nullptr;     // outlives the recorder
    CaptureBackend backend;
    // Held for the recorder's life. Absent only where a test builds a
    // recorder beside others in one process.
    std::optional<RecorderLock> lock;
    ScreenshotGrabber::Clock clock; // empty: the system clock
};

// The recorder, whichever face it has (the desktop app's windows and tray, or
// the terminal's status line): the capture engine with its backend, what it
// says about itself, the session it follows, the text reader, the control
// socket of `kestrova pause`, retention and compaction. Both faces build one and keep
// only what the user sees. Main thread only; its workers report there.
//
// Its life: build (the engine is ready but off, the session is followed),
// start() once, record with surface().start(), then shutdown() once before
// the process ends.
class Recorder : public QObject {
    Q_OBJECT
public:
    // The outcome of asking for the recorder lock: the lock; or who holds
    // it (when known); or why the lock file cannot be made at all.
    struct LockAttempt {
        std::optional<RecorderLock> lock;
        std::optional<RecorderLock::Holder> holder;
        std::optional<Failure> problem;
    };
    static LockAttempt claimLock(RecorderLock::Role role);

    explicit Recorder(RecorderParts parts, QObject *parent = nullptr);
    // Joins every worker it owns (the text reader waits for its page).
    ~Recorder() override;

    // Brings the index in line with the capture folder (captures an earlier
    // run left without a row get one), keeps it whole from now on should the
    // index file be replaced, and starts the text reader, the control socket,
    // retention and compaction (the last two off unless the user set them). Problems are told
    // through the signals below; none of them stops recording.
    void start();

    // Turns recording off and runs `then` on the main thread once no tick is
    // in flight any more: their saves need the event loop until then.
    void stopAfterTicks(std::function<void()> then);

    struct ShutdownReport {
        // Why captures waiting for the index could not be written; their
        // files are kept and get rows at the next start.
        std::optional<Failure> pending;
        // Whether every worker ended within the time given. The text reader
        // runs at idle priority and may not get the processor for minutes on
        // a busy machine; what it wrote is in transactions and a page it had
        // not finished is read at the next start, so leaving it loses
        // nothing: see exitNow().
        bool workersStopped = true;
    };
    // Stops the control socket, retention and compaction (a compaction under
    // way is cancelled and its thread joined), writes pending captures and
    // waits at most `timeout` for the text reader. Call once, after the
    // event loop has ended.
    ShutdownReport shutdown(std::chrono::milliseconds timeout);
    // Ends the process without waiting for workers that shutdown() could not
    // stop (and without running destructors they might still use).
    [[noreturn]] static void exitNow(int status);

    PersistenceController &store() const { return *m_store; }
    Preferences &preferences() const { return *m_preferences; }
    // The backend's choice, why it was made, and what it can tell.
    const CaptureBackend &backend() const { return m_backend; }
    Surface &surface() const { return *m_surface; }
    RecordingGate &gate() const;
    RecordingStatus &status() const { return *m_status; }
    textindex::TextIndexer &textReader() const { return *m_textReader; }

signals:
    // The index was replaced or damaged and rebuilt from the capture files:
    // what happened, in words for the user.
    void indexNotice(const kestrova::Failure &notice);
    // Captures an earlier run left without a row could not be added.
    void reconcileFailed(const kestrova::Failure &failure);
    // `kestrova pause` cannot reach this recorder: why.
    void controlUnavailable(const QString &error);

private:
    PersistenceController *m_store;
    Preferences *m_preferences;
    CaptureBackend m_backend;
    std::optional<RecorderLock> m_lock;
    // Built in this order and torn down in the reverse: the status and the
    // session monitor refer to the surface and its gate.
    std::unique_ptr<Surface> m_surface;
    std::unique_ptr<RecordingStatus> m_status;
    std::unique_ptr<SessionMonitor> m_session;
    std::unique_ptr<textindex::TextIndexer> m_textReader;
    std::unique_ptr<RecorderControl> m_control;
    std::unique_ptr<RetentionKeeper> m_retention;
    std::unique_ptr<CompactionKeeper> m_compaction;
    bool m_started = false;
    bool m_shutDown = false;
};

} // namespace kestrova
