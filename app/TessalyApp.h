#pragma once

#include "foundation/NotificationCenter.h"
#include "foundation/Preferences.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kestrova {

class PersistenceController;
class Recorder;
class RecordingStatus;
class Surface;

// The application object: owns the state that every window shares and turns
// the application-wide notifications into it. Everything here runs on the main
// thread. Observable fields are Qt properties with change signals, so windows
// (and tests) bind to them instead of polling.
//
// The export progress sheet is shown exactly while `isExporting` is true; the
// transition true -> false is the sheet going away, so the dismissal step runs
// on that transition, whoever caused it (close button, window manager, or a
// failure handler).
class TessalyApp : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isExporting READ isExporting WRITE setIsExporting NOTIFY isExportingChanged)
    Q_PROPERTY(bool isShowingErrorAlert READ isShowingErrorAlert WRITE setIsShowingErrorAlert NOTIFY
                   isShowingErrorAlertChanged)
    Q_PROPERTY(QString errorAlertTitle READ errorAlertTitle NOTIFY errorAlertTitleChanged)
    Q_PROPERTY(QString errorAlertDetail READ errorAlertDetail NOTIFY errorAlertDetailChanged)
    Q_PROPERTY(float exportProgress READ exportProgress NOTIFY exportProgressChanged)
    Q_PROPERTY(qint64 exportIndex READ exportIndex NOTIFY exportIndexChanged)
    Q_PROPERTY(qint64 exportTotalCount READ exportTotalCount NOTIFY exportTotalCountChanged)
    Q_PROPERTY(QUrl exportedUrl READ exportedUrlOrEmpty NOTIFY exportedUrlChanged)
    Q_PROPERTY(QDateTime exportDate READ exportDate NOTIFY exportDateChanged)

public:
    // Starts an export of `day` into `folder`; must return at once and report
    // through the export notifications.
    using Exporter =
        std::function<void(PersistenceController &owner, const QDateTime &day, const QUrl &folder)>;
    // Runs `then` once the review wait is over, on the main thread, without
    // blocking it.
    using ReviewWait = std::function<void(std::function<void()> then)>;

    struct Options {
        Exporter exporter;
        // Empty means "the build's version"; an empty build version is fatal.
        QString buildVersion;
        // Default: a 2-second single-shot timer.
        ReviewWait reviewWait;
    };

    static constexpr int reviewWaitMs = 2000;
    static constexpr int captureIntervalSeconds = 3;
    static constexpr int analyticsFlushIntervalSeconds = 60;

    // The windows show what `recorder` records; it outlives the app.
    TessalyApp(Recorder &recorder, Options options, QObject *parent = nullptr);
    ~TessalyApp() override;

    Recorder &recorder() const { return m_recorder; }
    PersistenceController &persistenceController() const { return m_persistenceController; }
    Preferences &preferences() const { return m_preferences; }
    // The recorder's capture engine.
    Surface &surface() const;
    // What the engine is doing, for the status line, the tray and the
    // notifications.
    RecordingStatus &recordingStatus() const;
    QString buildVersion() const { return m_buildVersion; }

    QByteArray workingDirectoryBookmark() const { return m_workingDirectoryBookmark.value(); }
    bool showGettingStarted() const { return m_showGettingStarted.value(); }
    bool hasViewedTutorial() const { return m_hasViewedTutorial.value(); }

    bool isExporting() const { return m_isExporting; }
    void setIsExporting(bool value);
    bool isShowingErrorAlert() const { return m_isShowingErrorAlert; }
    void setIsShowingErrorAlert(bool value);
    QString errorAlertTitle() const { return m_errorAlertTitle; }
    QString errorAlertDetail() const { return m_errorAlertDetail; }
    float exportProgress() const { return m_exportProgress; }
    qint64 exportIndex() const { return m_exportIndex; }
    qint64 exportTotalCount() const { return m_exportTotalCount; }
    std::optional<QUrl> exportedUrl() const { return m_exportedUrl; }
    QUrl exportedUrlOrEmpty() const { return m_exportedUrl.value_or(QUrl()); }
    QDateTime exportDate() const { return m_exportDate; }

    // Run each time a window's content comes on screen, in this order.
    void runStartupStep();
    void runReviewPromptStep();

    // The handlers of the observed notifications; public so that a test can
    // drive them directly as well as through the notification center.
    void handleExportRequested(const Notification &notification);
    void handleStartingMovieCreation(const Notification &notification);
    void handleProgressMovieCreation(const Notification &notification);
    void handleUrlForMovieCreated(const Notification &notification);
    void handleMovieNote(const Notification &notification);
    void handleImageCreationFromUrlFailed(const Notification &notification);
    void handleSomethingWentWrong(const Notification &notification);
    void handleUpdatedFolderLocation(const Notification &notification);

signals:
    void isExportingChanged(bool isExporting);
    void isShowingErrorAlertChanged(bool isShowing);
    void errorAlertTitleChanged(const QString &title);
    void errorAlertDetailChanged(const QString &detail);
    void exportProgressChanged(float progress);
    void exportIndexChanged(qint64 index);
    void exportTotalCountChanged(qint64 total);
    void exportedUrlChanged();
    // What the export's sheet adds about the movie; empty: nothing.
    void exportNoteChanged(const QString &note);
    void exportDateChanged(const QDateTime &date);
    void showGettingStartedChanged(bool show);
    // The review request: the shell answers it with a non-blocking invitation
    // to give feedback. Emitted after the review wait.
    void reviewRequested();

private:
    void runDismissalStep();
    void setErrorAlertTitle(const QString &title);
    void setErrorAlertDetail(const QString &detail);
    void setExportProgress(float progress);
    void setExportIndex(qint64 index);
    void setExportTotalCount(qint64 total);
    void setExportedUrl(const std::optional<QUrl> &url);
    QString exportNote() const { return m_exportNote; }
    void setExportNote(const QString &note);
    void subscribe(const QString &name, void (TessalyApp::*handler)(const Notification &));

    // Fields in the order the rest of the program relies on them being built.
    Recorder &m_recorder;
    PersistenceController &m_persistenceController;
    Preferences &m_preferences;
    PreferenceField<QByteArray> m_workingDirectoryBookmark;
    PreferenceField<bool> m_showGettingStarted;
    PreferenceField<bool> m_hasViewedTutorial;
    bool m_isExporting = false;
    bool m_isShowingErrorAlert = false;
    QString m_errorAlertTitle;
    QString m_errorAlertDetail;
    float m_exportProgress = 0;
    qint64 m_exportIndex = 0;
    qint64 m_exportTotalCount = 1;
    std::optional<QUrl> m_exportedUrl;
    QString m_exportNote;
    QDateTime m_exportDate;

    Options m_options;
    QString m_buildVersion;
    PreferenceField<qint64> m_processCompletedCount;
    PreferenceField<std::optional<QString>> m_lastVersionPromptedForReview;
    std::vector<ScopedObserver> m_subscriptions;
};

} // namespace kestrova
