#include "GettingStartedView.h"

#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/PrivateFiles.h"
#include "views/CaptureFolderChoice.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <variant>

namespace kestrova {

namespace {
// A small bubble under the button. Qt::ToolTip windows take no focus and stay
// above the sheet; a click anywhere else closes it, like a popover.
class HintPopover : public QFrame {
public:
    explicit HintPopover(QWidget *anchor)
        : QFrame(anchor, Qt::ToolTip | Qt::FramelessWindowHint) {
        setObjectName(QStringLiteral("hintPopover"));
        setFrameShape(QFrame::Box);
        setForegroundRole(QPalette::ToolTipText);
        setBackgroundRole(QPalette::ToolTipBase);
        setAutoFillBackground(true);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(12, 8, 12, 8);
        auto *label = new QLabel(QStringLiteral("Click to get started"), this);
        label->setObjectName(QStringLiteral("hintText"));
        layout->addWidget(label);
    }
};
} // namespace

GettingStartedView::GettingStartedView(QWidget *parent)
    : GettingStartedView(Preferences::standard(), &GettingStartedView::chooseFolderWithDialog,
                         parent) {}

GettingStartedView::GettingStartedView(Preferences &preferences, FolderChooser chooser,
                                       QWidget *parent)
    : QWidget(parent)
    , m_preferences(preferences)
    , m_workingDirectoryBookmark(prefkeys::workingDirectoryBookmark, QByteArray(), preferences)
    , m_showGettingStarted(prefkeys::showGettingStarted, true, preferences)
    , m_hasNotPickedFolder(prefkeys::pickedFolder, true, preferences)
    , m_chooser(std::move(chooser))
    , m_offered(offeredFolder())
    , m_intro(new QLabel(this))
    , m_message(new QLabel(QStringLiteral("Kestrova saves your screenshots to a folder"), this))
    , m_start(new QPushButton(this))
    , m_pickLocation(new QPushButton(QStringLiteral("Pick Location"), this))
    , m_problem(new QLabel(this)) {
    setMinimumSize(widthPx, heightPx);
    m_message->setObjectName(QStringLiteral("message"));
    m_pickLocation->setObjectName(QStringLiteral("pickLocation"));
    m_intro->setObjectName(QStringLiteral("intro"));
    m_intro->setWordWrap(true);
    m_intro->setAlignment(Qt::AlignCenter);
    m_intro->setMaximumWidth(widthPx - 40);
    m_intro->setText(
        tr("Kestrova takes a screenshot every few seconds, so you can scrub back through your "
           "day, find text you saw and make timelapse movies.\n\nCaptures go into a folder you "
           "choose, in a “Kestrova” folder inside it. Everything stays on this computer."));
    QFont introFont = m_intro->font();
    introFont.setPointSizeF(introFont.pointSizeF() * 1.05);
    m_intro->setFont(introFont);
    m_start->setObjectName(QStringLiteral("startInOfferedFolder"));
    m_start->setDefault(true);
    setOfferedFolderForTesting(m_offered);
    m_problem->setObjectName(QStringLiteral("problem"));
    m_problem->setWordWrap(true);
    m_problem->setAlignment(Qt::AlignCenter);
    m_problem->setMaximumWidth(widthPx - 40);
    QPalette warning = m_problem->palette();
    warning.setColor(QPalette::WindowText, QColor(190, 30, 30));
    m_problem->setPalette(warning);
    m_problem->hide();

    auto *stack = new QVBoxLayout(this);
    stack->addStretch();
    stack->addWidget(m_intro, 0, Qt::AlignHCenter);
    stack->addSpacing(8);
    stack->addWidget(m_message, 0, Qt::AlignHCenter);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_start);
    buttons->addWidget(m_pickLocation);
    buttons->addStretch();
    stack->addLayout(buttons);
    stack->addWidget(m_problem, 0, Qt::AlignHCenter);
    stack->addStretch();

    connect(m_pickLocation, &QPushButton::clicked, this, &GettingStartedView::pickLocation);
    connect(m_start, &QPushButton::clicked, this, &GettingStartedView::startInOfferedFolder);
    m_hasNotPickedFolder.onChanged(this, [this] { updateHint(); });
}

GettingStartedView::~GettingStartedView() {
    if (m_hint)
        qApp->removeEventFilter(this);
    delete m_hint;
}

QString GettingStartedView::dialogMessage() {
    return QStringLiteral("Pick the folder where Kestrova saves your screenshots.");
}

std::optional<QUrl> GettingStartedView::chooseFolderWithDialog(QWidget *parent,
                                                               const QString &message) {
    QFileDialog dialog(parent, message, QDir::homePath());
    dialog.setObjectName(QStringLiteral("folderDialog"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, tr("Choose"));
    dialog.setWindowModality(Qt::ApplicationModal);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedUrls().isEmpty())
        return std::nullopt;
    return dialog.selectedUrls().first();
}

void GettingStartedView::pickLocation() {
    m_hasNotPickedFolder.set(false);

    const std::optional<QUrl> chosen = m_chooser ? m_chooser(this, dialogMessage()) : std::nullopt;
    logLine(QStringLiteral("Url selected: ") + describeValue(chosen));
    if (!chosen) {
        logLine(QStringLiteral("Not updating location to save screenshots because saveURl is nil"));
        return;
    }
    useFolder(*chosen);
}

QString GettingStartedView::offeredFolder() {
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    return pictures.isEmpty() ? QDir::homePath() : pictures;
}

void GettingStartedView::setOfferedFolderForTesting(const QString &folder) {
    m_offered = folder;
    QString shown = QDir::cleanPath(folder);
    const QString home = QDir::cleanPath(QDir::homePath());
    if (shown == home)
        shown = QStringLiteral("~");
    else if (shown.startsWith(home + u'/'))
        shown = QStringLiteral("~") + shown.mid(home.size());
    m_start->setText(tr("Start in %1").arg(shown));
    m_start->setToolTip(
        tr("Captures go to %1").arg(QDir(folder).filePath(QStringLiteral("Kestrova"))));
}

void GettingStartedView::startInOfferedFolder() {
    m_hasNotPickedFolder.set(false);
    // The pictures folder may not exist yet on a fresh account.
    if (Result<void> made = privatefiles::makeFolder(m_offered); !made) {
        showProblem(made.failure().describe());
        return;
    }
    const QUrl chosen = QUrl::fromLocalFile(m_offered);
    logLine(QStringLiteral("Url selected: ") + describeValue(std::optional<QUrl>(chosen)));
    useFolder(chosen);
}

void GettingStartedView::useFolder(const QUrl &chosen) {
    const std::optional<QUrl> url = chosen;
    logLine(QStringLiteral("Bookmarking url: ") + describeValue(url));
    // A folder that cannot be remembered or written to would end onboarding
    // with a recording that never saves anything; say so and let the user
    // pick again instead.
    const Result<QByteArray> bookmark = CaptureFolderChoice::check(chosen);
    if (!bookmark) {
        logLine(bookmark.failure().detail);
        showProblem(bookmark.failure().message);
        return;
    }
    m_problem->hide();
    CaptureFolderChoice::store(chosen, *bookmark, m_preferences);
}

void GettingStartedView::showProblem(const QString &text) {
    m_problem->setText(text + QLatin1Char(' ') + tr("Pick another folder."));
    m_problem->show();
}

void GettingStartedView::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    updateHint();
}

void GettingStartedView::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    if (m_hint)
        m_hint->hide();
}

void GettingStartedView::updateHint() {
    const bool due = m_hasNotPickedFolder.value() && isVisible();
    if (!due) {
        if (m_hint) {
            qApp->removeEventFilter(this);
            // Hidden at once: the folder dialog's own event loop that usually
            // follows does not run the deferred delete.
            m_hint->hide();
            m_hint->deleteLater();
            m_hint = nullptr;
        }
        return;
    }
    if (!m_hint) {
        m_hint = new HintPopover(m_start);
        // A click anywhere in the application outside the bubble closes it.
        qApp->installEventFilter(this);
    }
    placeHint();
    m_hint->show();
}

void GettingStartedView::placeHint() {
    m_hint->adjustSize();
    // Under the button that gets started at once.
    const QPoint below = m_start->mapToGlobal(
        QPoint((m_start->width() - m_hint->width()) / 2, m_start->height() + 6));
    m_hint->move(below);
}

bool GettingStartedView::eventFilter(QObject *watched, QEvent *event) {
    if (m_hint && event->type() == QEvent::MouseButtonPress && watched->isWidgetType()) {
        // Closing the bubble by a click elsewhere retires the hint as well;
        // a click on the button retires it through the button's action.
        auto *widget = static_cast<QWidget *>(watched);
        if (widget != m_pickLocation && widget != m_start && !m_hint->isAncestorOf(widget) &&
            widget != m_hint)
            m_hasNotPickedFolder.set(false);
    }
    if (m_hint && (event->type() == QEvent::Move || event->type() == QEvent::Resize) &&
        watched == window())
        placeHint();
    return QWidget::eventFilter(watched, event);
}

} // namespace kestrova
