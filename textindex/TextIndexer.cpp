#include "textindex/TextIndexer.h"
#include "foundation/ThreadHandOver.h"

#include "foundation/CaptureFileLimits.h"
#include "foundation/JpegWindowNote.h"
#include "foundation/Log.h"
#include "textindex/TextIndexStore.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QMetaObject>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace kestrova::textindex {

namespace {

// Without news from the app (the terminal recorder, another process), look
// for new captures this often.
constexpr auto pollInterval = std::chrono::seconds(5);
// How long a failing store is left alone before the next try.
constexpr auto retryInterval = std::chrono::seconds(30);

// The page a new one is best compared with: the remembered one nearest in time.
PageState *nearestState(std::vector<PageState> &states, std::optional<qint64> timestamp) {
    PageState *best = nullptr;
    qint64 bestDistance = 0;
    for (PageState &state : states) {
        const qint64 distance = std::llabs(state.timestamp.value_or(0) - timestamp.value_or(0));
        if (!best || distance < bestDistance) {
            best = &state;
            bestDistance = distance;
        }
    }
    return best;
}

// Whether a capture is recent enough for a next one to follow it.
bool isRecent(std::optional<qint64> timestamp) {
    if (!timestamp)
        return false;
    return QDateTime::currentSecsSinceEpoch() - *timestamp < PageReader::settleBound;
}

// Reads what waited to settle on remembered pages no capture will follow;
// false when the store failed (reported).
bool readWaitingPages(PageReader &reader, TextIndexStore &store, std::vector<PageState> &remembered,
                      const std::atomic<bool> &stopping, std::chrono::milliseconds budget,
                      const std::function<void(const Failure &)> &report) {
    for (PageState &state : remembered) {
        if (state.unsettledSince.empty() || isRecent(state.timestamp))
            continue;
        PageReader::Context context;
        context.cancel = &stopping;
        context.budget = QDeadlineTimer(budget);
        context.last = true;
        context.windows = state.windows;
        PageReading reading =
            reader.read(state.digest, GrayImage{}, state.timestamp, &state, context);
        if (stopping.load() || reading.outOfTime) {
            state.unsettledSince.clear();
            continue;
        }
        if (auto saved =
                store.recordReading(UnreadSlice{state.sliceId, state.timestamp, {}}, reading.lines);
            !saved) {
            report(saved.failure());
            return false;
        }
        state.lines = std::move(reading.lines);
        state.unsettledSince.clear();
    }
    return true;
}

} // namespace

bool lowerCurrentThreadToIdle() {
    sched_param parameters{};
    parameters.sched_priority = 0;
    if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &parameters) == 0)
        return true;
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 19);
    return false;
}

TextIndexer::TextIndexer(QString storePath, QObject *parent)
    : TextIndexer(std::move(storePath), Options{}, parent) {}

TextIndexer::TextIndexer(QString storePath, Options options, QObject *parent)
    : QObject(parent)
    , m_storePath(std::move(storePath))
    , m_options(std::move(options)) {
    qRegisterMetaType<kestrova::textindex::IndexedSlice>();
    qRegisterMetaType<kestrova::Failure>();
}

TextIndexer::~TextIndexer() {
    stop();
}

void TextIndexer::start() {
    if (m_thread.joinable())
        return;
    m_stopping.store(false);
    m_workerEnded = false;
    m_thread = std::thread([this] {
        run();
        std::lock_guard lock(m_mutex);
        m_workerEnded = true;
        m_ended.notify_all();
    });
}

void TextIndexer::requestStop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping.store(true);
    }
    m_wakeUp.notify_all();
}

bool TextIndexer::stopWithin(std::chrono::milliseconds timeout) {
    if (!m_thread.joinable())
        return true;
    requestStop();
    {
        std::unique_lock lock(m_mutex);
        if (!m_ended.wait_for(lock, timeout, [this] { return m_workerEnded; }))
            return false;
    }
    m_thread.join();
    return true;
}

void TextIndexer::stop() {
    if (!m_thread.joinable())
        return;
    requestStop();
    m_thread.join();
}

void TextIndexer::wake(qint64 saved) {
    if (saved > 0) {
        qint64 known = m_unread.load();
        while (known >= 0 && !m_unread.compare_exchange_weak(known, known + saved)) {
        }
        if (known >= 0)
            emit unreadCountChanged(known + saved);
    }
    {
        std::lock_guard lock(m_mutex);
        m_woken = true;
    }
    m_wakeUp.notify_all();
}

void TextIndexer::publishUnread(qint64 unread) {
    if (m_unread.exchange(unread) == unread)
        return;
    QMetaObject::invokeMethod(this,
                              handover::wrap([this, unread] { emit unreadCountChanged(unread); }),
                              Qt::QueuedConnection);
}

void TextIndexer::run() {
    // Named, so that a user (top -H) and the benchmark can tell the text
    // reader's CPU from the capture's.
    pthread_setname_np(pthread_self(), "text reader");
    lowerCurrentThreadToIdle();
    auto report = [this](Failure failure) {
        logLine(QStringLiteral("Text index: ") + failure.describe());
        QMetaObject::invokeMethod(this, handover::wrap([this, failure] { emit failed(failure); }),
                                  Qt::QueuedConnection);
    };
    auto recognizer = TextRecognizer::create();
    if (!recognizer) {
        report(recognizer.failure());
        return;
    }
    PageReader reader(**recognizer);
    std::optional<TextIndexStore> store;
    // The live edge and the catch-up edge: each new page is compared with
    // whichever is nearer in time.
    std::vector<PageState> remembered;

    auto sleepFor = [this](auto duration) {
        std::unique_lock lock(m_mutex);
        m_wakeUp.wait_for(lock, duration, [this] { return m_woken || m_stopping.load(); });
        m_woken = false;
    };

    while (!m_stopping.load()) {
        if (!store) {
            auto opened = TextIndexStore::open(m_storePath);
            if (!opened) {
                report(opened.failure());
                sleepFor(retryInterval);
                continue;
            }
            store.emplace(std::move(*opened));
        }
        auto unread = store->unreadCount();
        if (unread)
            publishUnread(*unread);
        auto batch = store->newestUnread(1);
        if (!batch) {
            report(batch.failure());
            store.reset();
            sleepFor(retryInterval);
            continue;
        }
        if (batch->empty()) {
            // A recording that ended while text was still changing: read
            // what the last capture showed once no next one can come.
            if (!readWaitingPages(reader, *store, remembered, m_stopping, m_options.readingBudget,
                                  report)) {
                store.reset();
                sleepFor(retryInterval);
                continue;
            }
            sleepFor(pollInterval);
            continue;
        }
        {
            std::lock_guard lock(m_mutex);
            m_woken = false;
        }
        const UnreadSlice slice = batch->front();
        if (m_options.beforeEachSlice)
            m_options.beforeEachSlice(slice.id);
        if (m_stopping.load())
            break;

        IndexedSlice outcome;
        outcome.sliceId = slice.id;
        QByteArray bytes;
        QString why;
        if (!slice.file || !slice.file->isLocalFile()) {
            why = QStringLiteral("The capture has no file.");
        } else {
            Result<QByteArray> read = capturelimits::readFile(slice.file->toLocalFile());
            if (read)
                bytes = std::move(*read);
            else
                why = read.failure().message;
        }
        const QByteArray digest = bytes.isEmpty()
                                      ? QByteArray()
                                      : QCryptographicHash::hash(bytes, QCryptographicHash::Sha1);
        PageState *previous = nearestState(remembered, slice.timestamp);
        GrayImage image;
        if (why.isEmpty() && !(previous && previous->digest == digest)) {
            auto decoded = decodeJpegGray(bytes);
            if (decoded)
                image = std::move(*decoded);
            else
                why = decoded.failure().describe();
        }
        if (!why.isEmpty()) {
            outcome.outcome = IndexedSlice::Outcome::unreadable;
            outcome.why = why;
            if (auto marked = store->markUnreadable(slice.id); !marked) {
                report(marked.failure());
                store.reset();
                sleepFor(retryInterval);
                continue;
            }
        } else {
            PageReader::Context context;
            context.cancel = &m_stopping;
            context.budget = QDeadlineTimer(m_options.readingBudget);
            if (auto windows = JpegWindowNote::read(bytes))
                context.windows = std::move(*windows);
            const qint64 behind = std::max<qint64>(0, (unread ? *unread : 1) - 1);
            const bool newer =
                previous && slice.timestamp.value_or(0) >= previous->timestamp.value_or(0);
            // Newer than the page before: a next capture settles it while
            // recording goes on. Older: the next older capture does, if any.
            context.last = newer ? !isRecent(slice.timestamp) : behind == 0;
            context.behind = behind >= m_options.behindFrom;
            PageReading reading = reader.read(digest, image, slice.timestamp, previous, context);
            if (m_stopping.load())
                break; // cut short: read it again next time
            if (reading.outOfTime) {
                // Read again it would take as long: left unread for good,
                // so the captures behind it get their turn.
                outcome.outcome = IndexedSlice::Outcome::unreadable;
                outcome.why = QStringLiteral("Reading its text took longer than %1 s; it is "
                                             "not read.")
                                  .arg(double(m_options.readingBudget.count()) / 1000.0);
                if (auto marked = store->markUnreadable(slice.id); !marked) {
                    report(marked.failure());
                    store.reset();
                    sleepFor(retryInterval);
                    continue;
                }
                QMetaObject::invokeMethod(
                    this, handover::wrap([this, outcome] { emit sliceIndexed(outcome); }),
                    Qt::QueuedConnection);
                continue;
            }
            // Text the page before showed, replaced before it settled, is
            // that page's: saved with it, before this page's own.
            if (!reading.before.empty() && previous) {
                if (auto saved = store->recordReading(
                        UnreadSlice{previous->sliceId, previous->timestamp, {}}, reading.before);
                    !saved) {
                    report(saved.failure());
                    store.reset();
                    sleepFor(retryInterval);
                    continue;
                }
            }
            outcome.kind = reading.kind;
            outcome.pixelsRead = reading.pixelsRead;
            outcome.lines = int(reading.lines.size());
            outcome.newLines =
                int(std::count_if(reading.lines.begin(), reading.lines.end(),
                                  [](const PageLine &line) { return line.tagId == 0; }));
            if (auto saved = store->recordReading(slice, reading.lines); !saved) {
                report(saved.failure());
                store.reset();
                sleepFor(retryInterval);
                continue;
            }
            PageState state{slice.id,
                            slice.timestamp,
                            digest,
                            reading.kind == PageReading::Kind::identical ? previous->image
                                                                         : std::move(image),
                            std::move(reading.lines),
                            std::move(reading.unsettledSince),
                            std::move(context.windows),
                            std::move(reading.earlier),
                            std::move(reading.before)};
            if (previous && remembered.size() >= 2) {
                *previous = std::move(state);
            } else {
                remembered.push_back(std::move(state));
            }
        }
        QMetaObject::invokeMethod(this,
                                  handover::wrap([this, outcome] { emit sliceIndexed(outcome); }),
                                  Qt::QueuedConnection);
    }
}

} // namespace kestrova::textindex
