#include "SearchView.h"

#include "BuildConfig.h"
#include "capture/RecordingGate.h"
#include "capture/Surface.h"
#include "foundation/Log.h"
#include "store/PersistenceController.h"
#include "textindex/TextIndexer.h"
#include "views/DailyView.h"
#include "views/DisplayModePicker.h"
#include "views/PauseMenu.h"
#include "views/RecordingToggle.h"
#include "views/SettingsView.h"
#include "views/SliderView.h"
#include "views/SymbolIcon.h"
#include "views/TextSearchField.h"
#include "views/TextSearchResultsView.h"
#include "views/TutorialView.h"

#include <QAction>
#include <QDesktopServices>
#include <QEvent>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QShortcut>
#include <QShowEvent>
#include <QToolBar>
#include <QToolButton>
#include <QUrlQuery>

namespace kestrova {

namespace {
const QString contactSubject = QStringLiteral("Kestrova: Question, Feedback, etc 🙌");
const QString contactBody = QStringLiteral("REPLACE WITH YOUR QUESTION :)");
} // namespace

SearchView::SearchView(Surface &surface, PersistenceController &store, QWidget *parent)
    : QMainWindow(parent)
    , m_surface(surface)
    , m_store(store)
    , m_hasViewedTutorial(prefkeys::hasViewedTutorial, false) {
    setWindowTitle(info(m_mode).windowTitle);
    setWindowIcon(SymbolIcon::icon(QStringLiteral("slider.horizontal.below.rectangle")));
    // Roomy on a laptop screen, never larger than the screen it opens on.
    QSize size(960, 760);
    if (const QScreen *screen = this->screen())
        size = size.boundedTo(screen->availableSize() * 0.9);
    resize(size);

    auto *toolbar = new QToolBar(QStringLiteral("Toolbar"), this);
    toolbar->setObjectName(QStringLiteral("mainToolbar"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    // A fixed toolbar has nothing to offer in a hide/show menu.
    toolbar->toggleViewAction()->setVisible(false);
    setContextMenuPolicy(Qt::NoContextMenu);
    addToolBar(Qt::TopToolBarArea, toolbar);

    m_picker = new DisplayModePicker(toolbar);
    m_picker->setMode(m_mode);
    toolbar->addWidget(m_picker);
    connect(m_picker, &DisplayModePicker::modeChosen, this, &SearchView::setMode);

    toolbar->addSeparator();
    m_recordingSwitch = new QToolButton(toolbar);
    m_recordingSwitch->setObjectName(QStringLiteral("recordingSwitch"));
    m_recordingSwitch->setText(QStringLiteral("Toggle Surface"));
    m_recordingSwitch->setAccessibleName(QStringLiteral("Toggle Surface"));
    m_recordingSwitch->setToolTip(QStringLiteral("Tap to start/stop snapshot recording"));
    m_recordingSwitch->setToolButtonStyle(Qt::ToolButtonIconOnly);
    m_recordingSwitch->setAutoRaise(true);
    m_recordingSwitch->setIconSize(QSize(18, 18));
    toolbar->addWidget(m_recordingSwitch);
    connect(m_recordingSwitch, &QToolButton::clicked, this, &SearchView::toggleRecording);
    connect(&m_surface, &Surface::isOnChanged, this, &SearchView::updateRecordingSwitch);
    // Pausing for a while, beside the switch; a pause or a lock shows on it.
    auto *pauseMenu = new QMenu(m_recordingSwitch);
    addPauseActions(pauseMenu, m_surface.gate());
    m_recordingSwitch->setMenu(pauseMenu);
    m_recordingSwitch->setPopupMode(QToolButton::MenuButtonPopup);
    connect(&m_surface.gate(), &RecordingGate::stateChanged, this,
            &SearchView::updateRecordingSwitch);
    updateRecordingSwitch();

    toolbar->addSeparator();
    m_textSearchField = new TextSearchField(toolbar);
    toolbar->addWidget(m_textSearchField);
    connect(new QShortcut(QKeySequence::Find, this), &QShortcut::activated, m_textSearchField,
            &TextSearchField::focusForTyping);
    connect(m_textSearchField, &TextSearchField::textChanged, this, &SearchView::showTextSearch);

    auto *spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);

    m_contactButton = new QToolButton(toolbar);
    m_contactButton->setObjectName(QStringLiteral("contactButton"));
    m_contactButton->setText(QStringLiteral("Have questions? We're here to help"));
    m_contactButton->setIcon(SymbolIcon::icon(QStringLiteral("envelope")));
    m_contactButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_contactButton->setAutoRaise(true);
    toolbar->addWidget(m_contactButton);
    m_contactButton->setToolTip(m_contactButton->text());
    {
        const int withWords = m_contactButton->sizeHint().width();
        m_contactButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
        m_contactWordsWidth = withWords - m_contactButton->sizeHint().width();
        m_contactButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    }
    toolbar->installEventFilter(this);
    connect(m_contactButton, &QToolButton::clicked, this,
            [] { QDesktopServices::openUrl(contactUrl()); });

    // Posted by the export from the main queue; this window only checks it.
    m_movieCreatedObserver =
        ScopedObserver(notifications::urlForMovieCreated, [](const Notification &notification) {
            const QUrl *url = notification.objectAs<QUrl>();
            if (url == nullptr || !url->isLocalFile()) {
                logLine(QStringLiteral("Unable to convert notification object to url: notif -> ") +
                        notification.description());
            }
        });
}

SearchView::~SearchView() = default;

QUrl SearchView::contactUrl() {
    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    url.setPath(QString::fromUtf8(build::supportEmail));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("subject"),
                       QString::fromLatin1(QUrl::toPercentEncoding(contactSubject)));
    query.addQueryItem(QStringLiteral("body"),
                       QString::fromLatin1(QUrl::toPercentEncoding(contactBody)));
    url.setQuery(query);
    return url;
}

void SearchView::setMode(ViewMode mode) {
    m_picker->setMode(mode);
    if (mode == m_mode)
        return;
    m_mode = mode;
    // Another mode ends a search: its results would otherwise stay over the
    // new view and come back with it.
    if (!m_textSearchField->text().isEmpty())
        m_textSearchField->clear();
    setWindowTitle(info(mode).windowTitle);
    if (mode == ViewMode::days)
        m_surface.stop();
    else
        logLine(QStringLiteral("Doing nothing here"));
    buildContent();
}

void SearchView::showEvent(QShowEvent *event) {
    QMainWindow::showEvent(event);
    // Un-minimising is not a new appearance of the content.
    if (event->spontaneous())
        return;
    const ViewMode starting = m_hasViewedTutorial.value() ? ViewMode::alltime : ViewMode::tutorial;
    if (starting != m_mode)
        setMode(starting);
    else if (!m_contentBuilt)
        buildContent();
    emit appeared();
}

void SearchView::setTextIndexer(textindex::TextIndexer *indexer) {
    if (!indexer)
        return;
    connect(indexer, &textindex::TextIndexer::unreadCountChanged, m_textSearchField,
            &TextSearchField::setUnreadCount);
    m_textSearchField->setUnreadCount(indexer->unreadCount());
}

void SearchView::showTextSearch(const QString &text) {
    if (text.trimmed().isEmpty()) {
        if (m_textSearchResults)
            m_textSearchResults->hide();
        return;
    }
    if (!m_textSearchResults) {
        m_textSearchResults = new TextSearchResultsView(m_store.storePath(), this);
        connect(m_textSearchResults, &TextSearchResultsView::openInScrubber, this,
                [this](qint64, std::optional<qint64> timestamp) { openInScrubber(timestamp); });
    }
    if (centralWidget())
        m_textSearchResults->setGeometry(centralWidget()->geometry());
    m_textSearchResults->show();
    m_textSearchResults->raise();
    m_textSearchResults->setQuery(text);
}

void SearchView::searchFor(const QString &text) {
    m_textSearchField->lineEdit()->setText(text);
    m_textSearchField->lineEdit()->setFocus(Qt::OtherFocusReason);
}

void SearchView::openInScrubber(std::optional<qint64> timestamp) {
    m_textSearchField->clear();
    setMode(ViewMode::alltime);
    auto *slider = qobject_cast<SliderView *>(centralWidget());
    const qint64 total = m_store.countSlices(std::nullopt);
    if (!slider || !timestamp || total == 0)
        return;
    // Position of the first capture of that second, in the middle of its step.
    const qint64 before = total - m_store.countSlices(*timestamp);
    slider->setSpeed((double(before) + 0.5) * 100.0 / double(total));
}

bool SearchView::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_contactButton->parentWidget() &&
        (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
        fitToolbar();
    return QMainWindow::eventFilter(watched, event);
}

void SearchView::fitToolbar() {
    auto *toolbar = m_contactButton->parentWidget();
    const bool words = m_contactButton->toolButtonStyle() == Qt::ToolButtonTextBesideIcon;
    // The toolbar's full width with the words shown, whatever it shows now.
    const int needed = toolbar->layout()->sizeHint().width() + (words ? 0 : m_contactWordsWidth);
    const Qt::ToolButtonStyle fits =
        needed > toolbar->width() ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon;
    if (fits != m_contactButton->toolButtonStyle()) {
        m_contactButton->setToolButtonStyle(fits);
        // A button the toolbar moved into its overflow menu is hidden, and a
        // hidden widget's new size is not passed on by itself.
        toolbar->layout()->invalidate();
    }
}

void SearchView::resizeEvent(QResizeEvent *event) {
    QMainWindow::resizeEvent(event);
    if (m_textSearchResults && centralWidget())
        m_textSearchResults->setGeometry(centralWidget()->geometry());
}

void SearchView::buildContent() {
    QWidget *content = nullptr;
    switch (m_mode) {
    case ViewMode::tutorial:
        content = new TutorialView;
        break;
    case ViewMode::days:
        content = new DailyView(m_store);
        break;
    case ViewMode::alltime:
        content = new SliderView(m_store);
        break;
    case ViewMode::settings:
        content = new SettingsView(m_surface, m_store);
        break;
    }
    // Replacing the central widget deletes the previous view and its state.
    setCentralWidget(content);
    // Appear now rather than at the next event-loop pass, so the new view has
    // run its appearance work when the mode change returns.
    if (isVisible())
        content->show();
    m_contentBuilt = true;
}

void SearchView::toggleRecording() {
    RecordingToggle::toggle(m_surface, this);
}

void SearchView::updateRecordingSwitch() {
    const QString symbol =
        m_surface.isOn() ? QStringLiteral("pause.fill") : QStringLiteral("play.fill");
    m_recordingSwitch->setIcon(SymbolIcon::icon(symbol));
    m_recordingSwitch->setProperty("symbol", symbol);
    const QString paused = m_surface.isOn() ? pauseStatusText(m_surface.gate()) : QString();
    m_recordingSwitch->setText(paused.isEmpty() ? QStringLiteral("Toggle Surface") : paused);
    m_recordingSwitch->setToolButtonStyle(paused.isEmpty() ? Qt::ToolButtonIconOnly
                                                           : Qt::ToolButtonTextBesideIcon);
    m_recordingSwitch->setToolTip(paused.isEmpty()
                                      ? QStringLiteral("Tap to start/stop snapshot recording")
                                      : paused + QStringLiteral(" — tap to resume now"));
}

} // namespace kestrova
