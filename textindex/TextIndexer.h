#pragma once

#include "foundation/Result.h"
#include "textindex/PageReader.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrova::textindex {

// What became of one capture.
struct IndexedSlice {
    enum class Outcome { read, unreadable };
    qint64 sliceId = 0;
    Outcome outcome = Outcome::read;
    PageReading::Kind kind = PageReading::Kind::whole;
    qint64 pixelsRead = 0;
    int lines = 0;
    int newLines = 0;
    QString why; // for an unreadable capture
};

// Reads the text of the captures in the background: newest first, so that
// what was just captured is searchable at once and older captures follow
// (also those from before an upgrade or a restart). One thread at idle CPU
// priority, with one loaded engine and its own connection to the store.
// Lives on the main thread; its signals arrive there.
class TextIndexer : public QObject {
    Q_OBJECT
public:
    struct Options {
        // Called on the worker thread before each capture is read (tests use
        // it to hold the worker at a known point).
        std::function<void(qint64 sliceId)> beforeEachSlice;
        // The longest one picture may take: a picture made to be slow (huge
        // and full of small text) must not hold up the captures behind it.
        std::chrono::milliseconds readingBudget{60000};
        // With this many captures waiting behind the one in hand, near
        // duplicates are not read.
        qint64 behindFrom = 3;
    };

    explicit TextIndexer(QString storePath, QObject *parent = nullptr);
    TextIndexer(QString storePath, Options options, QObject *parent = nullptr);
    ~TextIndexer() override; // stops and joins the worker

    void start();
    // Stops after the capture in hand (recognition is cut short); blocks
    // until the worker has ended.
    void stop();
    // Asks the worker to stop after the capture in hand, without waiting.
    void requestStop();
    // Stops, waiting at most `timeout` for the worker. False when it is still
    // busy: at idle priority on a busy machine it may not get the processor
    // for minutes, and loading its engine cannot be cut short. (Destroying
    // the indexer then still waits for it.)
    bool stopWithin(std::chrono::milliseconds timeout);
    bool isRunning() const { return m_thread.joinable(); }

    // New captures were saved: look for them now rather than at the next poll.
    // `saved` of them join the captures behind at once, also while the
    // worker is busy with one picture (or starved at idle priority).
    void wake(qint64 saved = 0);

    // Captures not read yet, as last counted by the worker (-1 before that).
    qint64 unreadCount() const { return m_unread.load(); }

signals:
    void sliceIndexed(const kestrova::textindex::IndexedSlice &slice);
    // The number of captures still to read; emitted as it changes.
    void unreadCountChanged(qint64 unread);
    // The worker could not start or had to stop (no engine, store unusable).
    void failed(const kestrova::Failure &failure);

private:
    void run();
    void publishUnread(qint64 unread);

    // Set before the worker starts and only read afterwards.
    QString m_storePath;
    Options m_options;
    // The owner's (main) thread starts and joins it.
    std::thread m_thread;
    // Guards m_woken and m_workerEnded, and is taken to change m_stopping so
    // that a worker waiting on m_wakeUp cannot miss it. Held only briefly;
    // never held while reading a page or writing the index.
    std::mutex m_mutex;
    std::condition_variable m_wakeUp; // with m_mutex: m_woken or m_stopping
    bool m_woken = false;
    std::condition_variable m_ended; // with m_mutex: m_workerEnded
    bool m_workerEnded = false;
    std::atomic<bool> m_stopping{false};
    std::atomic<qint64> m_unread{-1}; // written by the worker, read anywhere
};

// Lowers the calling thread to the idle scheduling class (nice 19 where that
// is refused). Answers whether the idle class was granted.
bool lowerCurrentThreadToIdle();

} // namespace kestrova::textindex

Q_DECLARE_METATYPE(kestrova::textindex::IndexedSlice)
