#include "RecordingStatus.h"

#include "foundation/ThreadHandOver.h"

#include "capture/CaptureFiles.h"
#include "capture/ScreenshotGrabber.h"
#include "capture/Surface.h"
#include "foundation/Bookmark.h"
#include "foundation/Workers.h"
#include "store/DayBounds.h"
#include "store/PersistenceController.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kestrova {

namespace {

// Less room than a few screenshots is a full disk for a recorder.
constexpr qint64 fullDiskBytes = 4 * 1024 * 1024;

bool mentions(const Failure &failure, int error) {
    const QString text = QString::fromLocal8Bit(std::strerror(error));
    return failure.message.contains(text, Qt::CaseInsensitive) ||
           failure.detail.contains(text, Qt::CaseInsensitive);
}

struct CaptureSizes {
    qint64 total = 0;
    CaptureFileSet files;
};

// Adds up the capture files of seconds in [since, until) in `folder`, each
// file once however many names it has. Runs on a worker thread: a day holds
// tens of thousands of files.
CaptureSizes sizeOfCaptures(const QString &folder, qint64 since, qint64 until) {
    CaptureSizes sizes;
    const QByteArray path = QFile::encodeName(folder);
    DIR *dir = ::opendir(path.constData());
    if (dir == nullptr)
        return sizes;
    const int dirFd = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        char *end = nullptr;
        errno = 0;
        const long long second = std::strtoll(name, &end, 10);
        if (end == name || errno != 0 || std::strncmp(end, "_screen_", 8) != 0 || second < since ||
            second >= until || !capturefiles::parse(QFile::decodeName(name)))
            continue;
        struct stat info {};
        if (::fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
            sizes.files.insert(CaptureFileId{info.st_dev, info.st_ino}).second)
            sizes.total += qint64(info.st_size);
    }
    ::closedir(dir);
    return sizes;
}

// How long the status tells where a folder just taken puts the captures.
constexpr int newFolderNoticeMsecs = 60'000;

QString captureFolderOf(const QByteArray &bookmark) {
    if (bookmark.isEmpty())
        return {};
    const Bookmark::Resolution resolved = Bookmark::resolve(bookmark);
    const auto *folder = std::get_if<Bookmark::Resolved>(&resolved);
    if (folder == nullptr)
        return {};
    return QDir(folder->folder.toLocalFile()).filePath(ScreenshotGrabber::captureFolderName);
}

QString secondsText(double seconds) {
    if (seconds == 1)
        return QStringLiteral("every second");
    return QStringLiteral("every %1 seconds").arg(seconds);
}

} // namespace

RecordingStatus::RecordingStatus(Surface &surface, PersistenceController &store,
                                 Preferences &preferences, Options options, QObject *parent)
    : QObject(parent)
    , m_surface(surface)
    , m_store(store)
    , m_preferences(preferences)
    , m_bookmark(prefkeys::workingDirectoryBookmark, QByteArray(), preferences)
    , m_options(std::move(options))
    , m_midnight(new QTimer(this)) {
    m_midnight->setSingleShot(true);
    connect(m_midnight, &QTimer::timeout, this, &RecordingStatus::refreshToday);
    connect(&m_surface, &Surface::tickOutcome, this, &RecordingStatus::onOutcome);
    connect(&m_surface, &Surface::isOnChanged, this, &RecordingStatus::onIsOnChanged);
    connect(&m_surface, &Surface::stoppedByFailure, this, &RecordingStatus::onStopped);
    connect(&m_surface, &Surface::screenshotFrequencyChanged, this, &RecordingStatus::changed);
    connect(&m_store, &PersistenceController::slicesInserted, this,
            &RecordingStatus::onSlicesInserted);
    // Deleted by hand, by the retention limits or by any other path through
    // the store: the count, the size and the last capture follow at once.
    connect(&m_store, &PersistenceController::slicesDeleted, this, [this] {
        m_lastCapture.reset();
        refreshToday();
    });
    m_bookmark.onChanged(this, [this] { onBookmarkChanged(); });
    m_toldBookmark = m_bookmark.value(); // a folder taken earlier is not news
    onBookmarkChanged();
    refreshToday();
}

RecordingStatus::~RecordingStatus() = default;

qint64 RecordingStatus::now() const {
    return m_options.now ? m_options.now() : QDateTime::currentSecsSinceEpoch();
}

qint64 RecordingStatus::startOfToday() const {
    return startOfDay(QDateTime::fromSecsSinceEpoch(now())).toSecsSinceEpoch();
}

RecordingStatus::State RecordingStatus::state() const {
    if (!m_surface.isOn())
        return m_stopped ? State::stopped : State::paused;
    if (m_failing || m_problem == Problem::noFolder)
        return State::failing;
    if (!m_pauseReason.isEmpty() || !m_skipReason.isEmpty())
        return State::skipping;
    return State::recording;
}

RecordingStatus::Fix RecordingStatus::fix() const {
    switch (m_problem) {
    case Problem::noFolder:
    case Problem::folderGone:
    case Problem::folderReadOnly:
    case Problem::diskFull:
        return Fix::chooseFolder;
    case Problem::none:
    case Problem::noScreen:
        break;
    }
    return Fix::none;
}

bool RecordingStatus::showsProblem() const {
    return m_problem != Problem::none &&
           (state() != State::paused || m_problem == Problem::noFolder);
}

bool RecordingStatus::isFailing() const {
    const State now = state();
    return now == State::failing || now == State::stopped ||
           (now == State::paused && m_problem == Problem::noFolder);
}

double RecordingStatus::intervalSeconds() const {
    return m_surface.screenshotFrequency();
}

QString RecordingStatus::fixButtonText(Fix fix) {
    return fix == Fix::chooseFolder ? QStringLiteral("Choose Folder…") : QString();
}

QString RecordingStatus::problemText() const {
    switch (m_problem) {
    case Problem::none:
        return {};
    case Problem::noFolder:
        return QStringLiteral("no capture folder is chosen");
    case Problem::folderGone:
        return QStringLiteral("the capture folder is gone");
    case Problem::folderReadOnly:
        return QStringLiteral("the capture folder is read-only");
    case Problem::diskFull:
        return QStringLiteral("the disk is full");
    case Problem::noScreen:
        return QStringLiteral("no screen can be captured");
    }
    return {};
}

QString RecordingStatus::fixHint() const {
    switch (m_problem) {
    case Problem::none:
        return {};
    case Problem::noFolder:
        return QStringLiteral("Choose where your screenshots go.");
    case Problem::folderGone:
        return QStringLiteral("Choose the folder again, or another one.");
    case Problem::folderReadOnly:
        return QStringLiteral("Choose a folder you can write to.");
    case Problem::diskFull:
        return QStringLiteral("Free some space, or choose a folder on another disk.");
    case Problem::noScreen:
        return QStringLiteral("Kestrova tries again at every capture.");
    }
    return {};
}

QString RecordingStatus::headline() const {
    switch (state()) {
    case State::recording:
        return QStringLiteral("Recording ") + secondsText(intervalSeconds());
    case State::skipping:
        return m_pauseReason.isEmpty() ? QStringLiteral("Paused: ") + m_skipReason : m_pauseReason;
    case State::failing:
        return QStringLiteral("Not recording: ") + problemText();
    case State::stopped:
        return QStringLiteral("Recording stopped: ") +
               (m_problem != Problem::none ? problemText() : m_failure.message);
    case State::paused:
        if (m_problem == Problem::noFolder)
            return QStringLiteral("Not recording: ") + problemText();
        return QStringLiteral("Paused");
    }
    return {};
}

QString RecordingStatus::details() const {
    QStringList parts;
    if (!m_newFolder.isEmpty() && state() == State::recording)
        parts << QStringLiteral("Recording started — captures go to ") + m_newFolder;
    if (showsProblem()) {
        parts << fixHint();
        if (!m_folderPath.isEmpty() && fix() == Fix::chooseFolder)
            parts << m_folderPath;
    }
    if (m_problem == Problem::noScreen && !m_failure.message.isEmpty())
        parts << m_failure.describe();
    const QLocale locale;
    if (m_lastCapture) {
        parts << QStringLiteral("Last capture ") + QDateTime::fromSecsSinceEpoch(*m_lastCapture)
                                                       .toString(QStringLiteral("HH:mm:ss"));
    }
    QString today = QStringLiteral("%1 today").arg(locale.toString(m_todayCount));
    if (m_todayBytes)
        today += QStringLiteral(" · ") +
                 locale.formattedDataSize(*m_todayBytes, 1, QLocale::DataSizeSIFormat);
    parts << today;
    return parts.join(QStringLiteral(" · "));
}

QString RecordingStatus::summary() const {
    return headline() + QStringLiteral(" — ") + details();
}

void RecordingStatus::setPauseReason(const QString &reason) {
    if (m_pauseReason == reason)
        return;
    m_pauseReason = reason;
    emit changed();
}

RecordingStatus::Problem
RecordingStatus::diagnose(const Failure &failure, const QByteArray &bookmark, QString *folderPath) {
    if (bookmark.isEmpty())
        return Problem::noFolder;
    const Bookmark::Resolution resolved = Bookmark::resolve(bookmark);
    const auto *folder = std::get_if<Bookmark::Resolved>(&resolved);
    if (folder == nullptr)
        return Problem::folderGone;
    const QString working = folder->folder.toLocalFile();
    const QString capture = QDir(working).filePath(ScreenshotGrabber::captureFolderName);
    const QString target = QFileInfo(capture).isDir() ? capture : working;
    if (folderPath)
        *folderPath = target;
    const QByteArray encoded = QFile::encodeName(target);
    struct statvfs volume {};
    const bool haveVolume = ::statvfs(encoded.constData(), &volume) == 0;
    if (mentions(failure, ENOSPC) ||
        (haveVolume && qint64(volume.f_bavail) * qint64(volume.f_frsize) < fullDiskBytes))
        return Problem::diskFull;
    if (mentions(failure, EROFS) || mentions(failure, EACCES) || mentions(failure, EPERM) ||
        (haveVolume && (volume.f_flag & ST_RDONLY) != 0) ||
        ::access(encoded.constData(), W_OK) != 0)
        return Problem::folderReadOnly;
    return Problem::noScreen;
}

void RecordingStatus::setProblem(Problem problem, const Failure &failure) {
    m_problem = problem;
    m_failure = failure;
}

void RecordingStatus::clearProblem() {
    m_failing = false;
    m_problem = m_bookmark.value().isEmpty() ? Problem::noFolder : Problem::none;
    m_failure = {};
    m_folderPath.clear();
}

void RecordingStatus::onOutcome(const TickOutcome &outcome) {
    switch (outcome.kind) {
    case TickOutcome::Kind::saved:
        clearProblem();
        m_skipReason.clear();
        m_lastCapture = std::max(m_lastCapture.value_or(outcome.second), outcome.second);
        break;
    case TickOutcome::Kind::failed: {
        QString folder;
        const Problem problem = diagnose(outcome.failure, m_bookmark.value(), &folder);
        m_folderPath = folder;
        setProblem(problem, outcome.failure);
        m_failing = true;
        break;
    }
    case TickOutcome::Kind::skipped:
        m_failing = false;
        m_skipReason = outcome.failure.message;
        break;
    }
    emit changed();
}

void RecordingStatus::onIsOnChanged(bool on) {
    if (!on)
        m_newFolder.clear(); // told once, for the start the folder caused
    if (on) {
        m_stopped = false;
        m_skipReason.clear();
        clearProblem();
    }
    emit changed();
}

void RecordingStatus::onStopped(const Failure &reason) {
    m_stopped = true;
    QString folder;
    const Problem problem = diagnose(reason, m_bookmark.value(), &folder);
    m_folderPath = folder;
    // A stop is about the screen or the desktop unless the folder says else.
    setProblem(problem == Problem::noScreen ? Problem::none : problem, reason);
    emit changed();
    emit stoppedByFailure(reason);
}

void RecordingStatus::onSlicesInserted(const std::vector<Slice> &inserted) {
    if (startOfToday() != m_dayStart) {
        refreshToday();
        return;
    }
    bool counted = false;
    for (const Slice &slice : inserted) {
        if (!slice.timestamp || *slice.timestamp < m_dayStart)
            continue;
        ++m_todayCount;
        counted = true;
        m_lastCapture = std::max(m_lastCapture.value_or(*slice.timestamp), *slice.timestamp);
        const std::optional<QUrl> file = slice.screenshotUrl();
        if (!file || !file->isLocalFile())
            continue;
        struct stat info {};
        if (::stat(QFile::encodeName(file->toLocalFile()).constData(), &info) != 0)
            continue;
        const CaptureFileId id{info.st_dev, info.st_ino};
        if (m_todayBytes) {
            if (m_todayFiles.insert(id).second)
                *m_todayBytes += qint64(info.st_size);
        } else if (*slice.timestamp >= m_sizeUntil) {
            m_addedMeanwhile.emplace_back(id, qint64(info.st_size)); // the scan stops short of it
        }
    }
    if (!counted)
        return;
    // A capture in the index is proof that recording works again.
    if (m_failing)
        clearProblem();
    m_skipReason.clear();
    emit changed();
}

void RecordingStatus::onBookmarkChanged() {
    // A new folder: the next tick tells whether it works.
    clearProblem();
    const QByteArray bookmark = m_bookmark.value();
    if (bookmark == m_toldBookmark) {
        emit changed();
        return;
    }
    m_toldBookmark = bookmark;
    m_newFolder = captureFolderOf(bookmark);
    const QString home = QDir::homePath();
    if (m_newFolder.startsWith(home + QLatin1Char('/')))
        m_newFolder = QStringLiteral("~") + m_newFolder.mid(home.size());
    const quint64 generation = ++m_newFolderGeneration;
    QTimer::singleShot(newFolderNoticeMsecs, this, [this, generation] {
        if (generation != m_newFolderGeneration || m_newFolder.isEmpty())
            return;
        m_newFolder.clear();
        emit changed();
    });
    emit changed();
}

void RecordingStatus::refreshToday() {
    m_dayStart = startOfToday();
    m_todayCount = m_store.countSlices(m_dayStart);
    for (const PersistenceController::DaySummary &day : m_store.daySummaries(m_dayStart)) {
        if (day.newestTimestamp)
            m_lastCapture =
                std::max(m_lastCapture.value_or(*day.newestTimestamp), *day.newestTimestamp);
    }
    m_todayBytes.reset();
    m_todayFiles.clear();
    m_addedMeanwhile.clear();
    const quint64 request = ++m_sizeRequest;
    const QString folder = captureFolderOf(m_bookmark.value());
    const qint64 since = m_dayStart;
    const qint64 until = m_sizeUntil = now() + 1;
    QPointer<RecordingStatus> self(this);
    workers::start([self, request, folder, since, until] {
        CaptureSizes sizes =
            folder.isEmpty() ? CaptureSizes{} : sizeOfCaptures(folder, since, until);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            handover::wrap([self, request, sizes = std::move(sizes)]() mutable {
                if (!self || self->m_sizeRequest != request)
                    return;
                for (const auto &[id, size] : self->m_addedMeanwhile) {
                    if (sizes.files.insert(id).second)
                        sizes.total += size;
                }
                self->m_addedMeanwhile.clear();
                self->m_todayFiles = std::move(sizes.files);
                self->m_todayBytes = sizes.total;
                emit self->changed();
            }),
            Qt::QueuedConnection);
    });
    scheduleMidnight();
    emit changed();
}

void RecordingStatus::scheduleMidnight() {
    const QDateTime tomorrow =
        startOfDay(QDateTime::fromSecsSinceEpoch(m_dayStart).addSecs(36 * 3600));
    const qint64 waitMs = std::max<qint64>(1000, (tomorrow.toSecsSinceEpoch() - now()) * 1000);
    m_midnight->start(int(std::min<qint64>(waitMs, 24LL * 3600 * 1000 + 3600 * 1000)));
}

} // namespace kestrova
