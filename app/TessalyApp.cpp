#include "app/TessalyApp.h"

#include "BuildConfig.h"
#include "capture/Surface.h"
#include "export/ExportStop.h"
#include "foundation/Analytics.h"
#include "foundation/Log.h"
#include "recorder/Recorder.h"
#include "store/PersistenceController.h"

#include <QTimer>

namespace kestrova {

namespace {
QString defaultErrorAlertTitle() {
    return QStringLiteral("Sorry something went wrong");
}

QString defaultErrorAlertDetail() {
    return QStringLiteral("Please email ") + QString::fromUtf8(build::supportEmail) +
           QStringLiteral(" to let us know what we can do better.");
}

TessalyApp::ReviewWait defaultReviewWait(QObject *context) {
    return [context](std::function<void()> then) {
        QTimer::singleShot(TessalyApp::reviewWaitMs, Qt::PreciseTimer, context, std::move(then));
    };
}
} // namespace

TessalyApp::TessalyApp(Recorder &recorder, Options options, QObject *parent)
    : QObject(parent)
    , m_recorder(recorder)
    , m_persistenceController(recorder.store())
    , m_preferences(recorder.preferences())
    , m_workingDirectoryBookmark(prefkeys::workingDirectoryBookmark, QByteArray(), m_preferences)
    , m_showGettingStarted(prefkeys::showGettingStarted, true, m_preferences)
    , m_hasViewedTutorial(prefkeys::hasViewedTutorial, false, m_preferences)
    , m_errorAlertTitle(defaultErrorAlertTitle())
    , m_errorAlertDetail(defaultErrorAlertDetail())
    , m_exportDate(QDateTime::currentDateTime())
    , m_options(std::move(options))
    , m_processCompletedCount(prefkeys::processCompletedCount, 0, m_preferences)
    , m_lastVersionPromptedForReview(prefkeys::lastVersionPromptedForReview, std::nullopt,
                                     m_preferences) {
    m_buildVersion = m_options.buildVersion.isEmpty() ? QString::fromUtf8(build::version)
                                                      : m_options.buildVersion;
    if (!m_options.reviewWait)
        m_options.reviewWait = defaultReviewWait(this);
    m_showGettingStarted.onChanged(
        this, [this] { emit showGettingStartedChanged(showGettingStarted()); });

    // The sheet's stop requests are heard from the start, not only once an
    // export has begun.
    ExportStop::instance();
    subscribe(notifications::exportRequested, &TessalyApp::handleExportRequested);
    subscribe(notifications::startingMovieCreation, &TessalyApp::handleStartingMovieCreation);
    subscribe(notifications::progressMovieCreation, &TessalyApp::handleProgressMovieCreation);
    subscribe(notifications::urlForMovieCreated, &TessalyApp::handleUrlForMovieCreated);
    subscribe(notifications::movieNote, &TessalyApp::handleMovieNote);
    subscribe(notifications::imageCreationFromUrlFailed,
              &TessalyApp::handleImageCreationFromUrlFailed);
    subscribe(notifications::somethingWentWrong, &TessalyApp::handleSomethingWentWrong);
    subscribe(notifications::updatedFolderLocation, &TessalyApp::handleUpdatedFolderLocation);
}

TessalyApp::~TessalyApp() = default;

void TessalyApp::subscribe(const QString &name, void (TessalyApp::*handler)(const Notification &)) {
    // One subscription per notification for the whole process, however many
    // windows are open: with one per window, a second window would start every
    // requested export twice.
    m_subscriptions.emplace_back(name,
                                 [this, handler](const Notification &n) { (this->*handler)(n); });
}

Surface &TessalyApp::surface() const {
    return m_recorder.surface();
}

RecordingStatus &TessalyApp::recordingStatus() const {
    return m_recorder.status();
}

void TessalyApp::setIsExporting(bool value) {
    if (m_isExporting == value)
        return;
    m_isExporting = value;
    emit isExportingChanged(value);
    if (!value)
        runDismissalStep();
}

void TessalyApp::setIsShowingErrorAlert(bool value) {
    if (m_isShowingErrorAlert == value)
        return;
    m_isShowingErrorAlert = value;
    emit isShowingErrorAlertChanged(value);
}

void TessalyApp::setErrorAlertTitle(const QString &title) {
    if (m_errorAlertTitle == title)
        return;
    m_errorAlertTitle = title;
    emit errorAlertTitleChanged(title);
}

void TessalyApp::setErrorAlertDetail(const QString &detail) {
    if (m_errorAlertDetail == detail)
        return;
    m_errorAlertDetail = detail;
    emit errorAlertDetailChanged(detail);
}

void TessalyApp::setExportProgress(float progress) {
    // Compared bitwise-equal only; a NaN from a malformed total still notifies.
    if (m_exportProgress == progress)
        return;
    m_exportProgress = progress;
    emit exportProgressChanged(progress);
}

void TessalyApp::setExportIndex(qint64 index) {
    if (m_exportIndex == index)
        return;
    m_exportIndex = index;
    emit exportIndexChanged(index);
}

void TessalyApp::setExportTotalCount(qint64 total) {
    if (m_exportTotalCount == total)
        return;
    m_exportTotalCount = total;
    emit exportTotalCountChanged(total);
}

void TessalyApp::setExportedUrl(const std::optional<QUrl> &url) {
    if (m_exportedUrl == url)
        return;
    m_exportedUrl = url;
    emit exportedUrlChanged();
}

void TessalyApp::setExportNote(const QString &note) {
    if (m_exportNote == note)
        return;
    m_exportNote = note;
    emit exportNoteChanged(note);
}

void TessalyApp::runStartupStep() {
    Analytics::initialize(QString::fromUtf8(build::analyticsToken), analyticsFlushIntervalSeconds);
    if (!hasViewedTutorial())
        return;
    if (workingDirectoryBookmark().isEmpty())
        return;
    if (surface().isOn())
        return;
    surface().start(captureIntervalSeconds);
}

void TessalyApp::runReviewPromptStep() {
    const qint64 count = m_processCompletedCount.value() + 1;
    m_processCompletedCount.set(count);
    logLine(QStringLiteral("Process completed %1 time(s).").arg(count));

    const std::optional<QString> lastPrompted = m_lastVersionPromptedForReview.value();
    if (m_buildVersion.isEmpty())
        fatalError(QStringLiteral("Expected to find a bundle version in the info dictionary."));
    if (count <= 3 || lastPrompted == m_buildVersion)
        return;
    // Each appearance that qualifies schedules its own request; two quick
    // appearances before the version is stored both ask.
    m_options.reviewWait([this, version = m_buildVersion] {
        emit reviewRequested();
        m_lastVersionPromptedForReview.set(version);
    });
}

void TessalyApp::runDismissalStep() {
    logLine(QStringLiteral("Sheet is dismissed"));
    setExportedUrl(std::nullopt);
    setExportNote({});
    setExportProgress(0);
    setExportTotalCount(1);
    setExportIndex(0);
    NotificationCenter::defaultCenter().post(notifications::stopMovieExport);
}

void TessalyApp::handleExportRequested(const Notification &notification) {
    const ExportRequest *request = notification.objectAs<ExportRequest>();
    if (request == nullptr || !request->second.has_value()) {
        logLine(QStringLiteral("Unable to convert notification object to url: notif -> ") +
                notification.description());
        return;
    }
    if (m_exportDate != request->first) {
        m_exportDate = request->first;
        emit exportDateChanged(m_exportDate);
    }
    if (m_options.exporter)
        m_options.exporter(m_persistenceController, m_exportDate, *request->second);
}

void TessalyApp::handleStartingMovieCreation(const Notification &notification) {
    logLine(QStringLiteral("Output Recieved: ") + notification.description());
    setExportNote({});
    setIsExporting(true);
}

void TessalyApp::handleMovieNote(const Notification &notification) {
    if (const QString *note = notification.objectAs<QString>())
        setExportNote(*note);
}

void TessalyApp::handleProgressMovieCreation(const Notification &notification) {
    const FrameProgress *progress = notification.objectAs<FrameProgress>();
    if (progress == nullptr) {
        logLine(QStringLiteral("Unable to convert notification object to int: notif -> ") +
                notification.description());
        return;
    }
    setExportProgress(float(progress->first) / float(progress->second));
    setExportIndex(progress->first);
    setExportTotalCount(progress->second);
}

void TessalyApp::handleUrlForMovieCreated(const Notification &notification) {
    const QUrl *url = notification.objectAs<QUrl>();
    if (url == nullptr) {
        logLine(QStringLiteral("Unable to convert notification object to url: notif -> ") +
                notification.description());
        return;
    }
    setExportedUrl(*url);
}

void TessalyApp::handleImageCreationFromUrlFailed(const Notification &) {
    logLine(QStringLiteral("Image Creating from URL Failed -- handling notification"));
    setIsExporting(false);
    setIsShowingErrorAlert(true);
    setErrorAlertTitle(QStringLiteral("Unable to find image"));
    setErrorAlertDetail(QStringLiteral("Make sure that "));
}

void TessalyApp::handleSomethingWentWrong(const Notification &notification) {
    setIsShowingErrorAlert(true);
    setIsExporting(false);
    if (const Error *error = notification.objectAs<Error>()) {
        setErrorAlertTitle(error->localizedDescription);
    } else {
        logLine(QStringLiteral("Unable to find error associatied with notification"));
    }
}

void TessalyApp::handleUpdatedFolderLocation(const Notification &notification) {
    logLine(QStringLiteral("Screenshot storage url, new value:") + notification.objectDescription);
    if (!surface().isOn())
        surface().start(captureIntervalSeconds);
}

} // namespace kestrova
