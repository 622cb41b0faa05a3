#include "app/WindowSheets.h"

#include "app/TessalyApp.h"
#include "views/GettingStartedView.h"
#include "views/MovieProgressView.h"

#include <QCloseEvent>
#include <QDialog>
#include <QEvent>
#include <QMainWindow>
#include <QMessageBox>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace kestrova {

namespace {
// A window-modal dialog whose Escape key and close button go through
// `onDismiss`: the dialog is shown while its condition holds, so dismissing
// it means changing the condition. Without `onDismiss`, Escape does nothing.
class Sheet : public QDialog {
public:
    Sheet(QWidget *parent, std::function<void()> onDismiss)
        : QDialog(parent)
        , m_onDismiss(std::move(onDismiss)) {
        setWindowModality(Qt::WindowModal);
    }

    void reject() override {
        if (m_onDismiss)
            m_onDismiss();
    }

protected:
    void closeEvent(QCloseEvent *event) override {
        // Always accepted: quitting closes every window and stops at the
        // first one that refuses. A sheet closed while its condition still
        // holds comes back the next time its window appears.
        if (isVisible() && m_onDismiss)
            m_onDismiss();
        event->accept();
    }

private:
    std::function<void()> m_onDismiss;
};

// Sheets drop from just under the window's menu and toolbar, centred across
// it, so they never cover the controls they talk about; window managers tend
// to put transient dialogs anywhere. A sheet taller than the room left is
// moved up as far as needed to stay on the screen.
int sheetTop(const QWidget &sheet, const QMainWindow &window) {
    int top = window.geometry().top() + 48;
    if (const QWidget *content = window.centralWidget())
        top = content->mapToGlobal(QPoint(0, 0)).y() + 8;
    if (const QScreen *screen = window.screen()) {
        const QRect room = screen->availableGeometry();
        top =
            std::max(room.top(), std::min(top, room.bottom() + 1 - sheet.frameGeometry().height()));
    }
    return top;
}

// The sheet's inside is placed, below the title bar the window manager puts
// above it (known once it has been framed; until then the style's guess).
void placeAsSheet(QWidget &sheet, const QMainWindow &window) {
    sheet.adjustSize();
    int titleBar = sheet.geometry().top() - sheet.frameGeometry().top();
    if (titleBar <= 0)
        titleBar = sheet.style()->pixelMetric(QStyle::PM_TitleBarHeight) + 4;
    const QRect area = window.geometry();
    sheet.setGeometry(QRect(QPoint(area.left() + (area.width() - sheet.width()) / 2,
                                   sheetTop(sheet, window) + titleBar),
                            sheet.size()));
}
} // namespace

WindowSheets::WindowSheets(TessalyApp &app, QMainWindow &window)
    : QObject(&window)
    , m_app(app)
    , m_window(window) {
    buildProgressSheet();
    buildErrorAlert();
    buildOnboardingSheet();
    m_window.installEventFilter(this);
    for (QWidget *sheet :
         {static_cast<QWidget *>(m_progressSheet), static_cast<QWidget *>(m_errorAlert),
          static_cast<QWidget *>(m_onboardingSheet)})
        sheet->installEventFilter(this);
}

bool WindowSheets::eventFilter(QObject *watched, QEvent *event) {
    // Sheets stay attached to their window when it moves or is resized (the
    // window manager places the window after the first sheets opened).
    const std::initializer_list<QWidget *> sheets{static_cast<QWidget *>(m_progressSheet),
                                                  static_cast<QWidget *>(m_errorAlert),
                                                  static_cast<QWidget *>(m_onboardingSheet)};
    if (watched == &m_window &&
        (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
        for (QWidget *sheet : sheets) {
            if (sheet->isVisible())
                placeAsSheet(*sheet, m_window);
        }
    }
    // Framed for the first time: now the title bar's height is known.
    if (event->type() == QEvent::Show && watched != &m_window &&
        std::find(sheets.begin(), sheets.end(), watched) != sheets.end()) {
        QTimer::singleShot(0, this, [this, sheet = static_cast<QWidget *>(watched)] {
            if (sheet->isVisible())
                placeAsSheet(*sheet, m_window);
        });
    }
    return QObject::eventFilter(watched, event);
}

WindowSheets::~WindowSheets() = default;

void WindowSheets::buildProgressSheet() {
    m_progressSheet = new Sheet(&m_window, [this] { m_app.setIsExporting(false); });
    m_progressSheet->setObjectName(QStringLiteral("progressSheet"));
    m_progressView = new MovieProgressView(m_progressSheet);
    m_progressSheet->setWindowTitle(m_progressView->titleText());
    auto *layout = new QVBoxLayout(m_progressSheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_progressView);

    connect(m_progressView, &MovieProgressView::isShowingChanged, this, [this](bool showing) {
        if (!showing)
            m_app.setIsExporting(false);
    });
    connect(&m_app, &TessalyApp::exportProgressChanged, m_progressView,
            &MovieProgressView::setProgress);
    connect(&m_app, &TessalyApp::exportIndexChanged, m_progressView,
            &MovieProgressView::setCurrentIndex);
    connect(&m_app, &TessalyApp::exportTotalCountChanged, m_progressView,
            &MovieProgressView::setTotalIndicies);
    connect(&m_app, &TessalyApp::exportedUrlChanged, m_progressView, [this] {
        m_progressView->setUrl(m_app.exportedUrl());
        // The title bar tells the state too, e.g. in the window list.
        m_progressSheet->setWindowTitle(m_progressView->titleText());
    });
    connect(&m_app, &TessalyApp::exportNoteChanged, m_progressView, &MovieProgressView::setNote);
    connect(&m_app, &TessalyApp::isExportingChanged, this, &WindowSheets::syncProgressSheet);
}

void WindowSheets::buildErrorAlert() {
    m_errorAlert = new QMessageBox(&m_window);
    m_errorAlert->setObjectName(QStringLiteral("errorAlert"));
    m_errorAlert->setWindowModality(Qt::WindowModal);
    m_errorAlert->setIcon(QMessageBox::Warning);
    m_errorAlert->setWindowTitle(QStringLiteral("Kestrova"));
    m_errorAlert->setStandardButtons(QMessageBox::Ok);
    connect(m_errorAlert, &QMessageBox::finished, this,
            [this] { m_app.setIsShowingErrorAlert(false); });
    connect(&m_app, &TessalyApp::errorAlertTitleChanged, m_errorAlert, &QMessageBox::setText);
    connect(&m_app, &TessalyApp::errorAlertDetailChanged, m_errorAlert,
            &QMessageBox::setInformativeText);
    connect(&m_app, &TessalyApp::isShowingErrorAlertChanged, this, &WindowSheets::syncErrorAlert);
}

void WindowSheets::buildOnboardingSheet() {
    // No dismissal of its own: it goes away when a folder has been chosen.
    m_onboardingSheet = new Sheet(&m_window, {});
    m_onboardingSheet->setObjectName(QStringLiteral("onboardingSheet"));
    m_onboardingSheet->setWindowTitle(tr("Welcome to Kestrova"));
    m_onboardingSheet->setWindowFlags(m_onboardingSheet->windowFlags() | Qt::CustomizeWindowHint |
                                      Qt::WindowTitleHint);
    m_onboardingSheet->setWindowFlag(Qt::WindowCloseButtonHint, false);
    m_onboardingView = new GettingStartedView(
        m_app.preferences(), &GettingStartedView::chooseFolderWithDialog, m_onboardingSheet);
    auto *layout = new QVBoxLayout(m_onboardingSheet);
    layout->addWidget(m_onboardingView);
    connect(&m_app, &TessalyApp::showGettingStartedChanged, this,
            &WindowSheets::syncOnboardingSheet);
}

void WindowSheets::sync() {
    syncProgressSheet();
    syncErrorAlert();
    syncOnboardingSheet();
}

void WindowSheets::syncProgressSheet() {
    m_progressView->setProgress(m_app.exportProgress());
    m_progressView->setCurrentIndex(m_app.exportIndex());
    m_progressView->setTotalIndicies(m_app.exportTotalCount());
    m_progressView->setUrl(m_app.exportedUrl());
    m_progressSheet->setWindowTitle(m_progressView->titleText());
    const bool show = m_app.isExporting() && m_window.isVisible();
    if (show && !m_progressSheet->isVisible()) {
        placeAsSheet(*m_progressSheet, m_window);
        m_progressSheet->show();
    } else if (!show && m_progressSheet->isVisible())
        m_progressSheet->hide();
}

void WindowSheets::syncErrorAlert() {
    m_errorAlert->setText(m_app.errorAlertTitle());
    m_errorAlert->setInformativeText(m_app.errorAlertDetail());
    const bool show = m_app.isShowingErrorAlert() && m_window.isVisible();
    if (show && !m_errorAlert->isVisible()) {
        placeAsSheet(*m_errorAlert, m_window);
        m_errorAlert->open();
    } else if (!show && m_errorAlert->isVisible())
        m_errorAlert->hide();
}

void WindowSheets::syncOnboardingSheet() {
    const bool show = m_app.showGettingStarted() && m_window.isVisible();
    if (show && !m_onboardingSheet->isVisible()) {
        placeAsSheet(*m_onboardingSheet, m_window);
        m_onboardingSheet->show();
    } else if (!show && m_onboardingSheet->isVisible())
        m_onboardingSheet->hide();
}

} // namespace kestrova
