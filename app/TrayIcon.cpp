#include "app/TrayIcon.h"

#include "app/MainScene.h"
#include "app/TessalyApp.h"
#include "capture/RecordingGate.h"
#include "capture/RecordingStatus.h"
#include "capture/Surface.h"
#include "views/PauseMenu.h"
#include "views/RecordingToggle.h"
#include "views/SearchView.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>

namespace kestrova {

TrayIcon::TrayIcon(Surface &surface, RecordingStatus &status, MainScene &scene, QObject *parent)
    : QObject(parent)
    , m_surface(surface)
    , m_recordingStatus(status)
    , m_scene(scene)
    , m_menu(new QMenu)
    , m_icon(new QSystemTrayIcon(this)) {
    m_status = m_menu->addAction(QString());
    m_status->setEnabled(false);
    m_toggle = m_menu->addAction(QString());
    // Without a capture folder, starting asks for one over the window.
    connect(m_toggle, &QAction::triggered, this, [this] {
        const bool asksForFolder =
            !m_surface.isOn() && !RecordingToggle::hasCaptureFolder(m_surface);
        QWidget *window = asksForFolder ? m_scene.raiseWindow() : nullptr;
        RecordingToggle::toggle(m_surface, window);
    });
    QMenu *pause = m_menu->addMenu(tr("Pause for a While"));
    addPauseActions(pause, m_surface.gate());
    QAction *open = m_menu->addAction(tr("Open Kestrova"));
    connect(open, &QAction::triggered, &m_scene, &MainScene::raiseWindow);
    m_menu->addSeparator();
    QAction *quit = m_menu->addAction(tr("Quit"));
    connect(quit, &QAction::triggered, qApp, &QApplication::quit, Qt::QueuedConnection);

    m_icon->setContextMenu(m_menu);
    connect(m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    m_scene.raiseWindow();
            });
    connect(&m_surface, &Surface::isOnChanged, this, &TrayIcon::refresh);
    connect(&m_recordingStatus, &RecordingStatus::changed, this, &TrayIcon::refresh);
    connect(&m_surface.gate(), &RecordingGate::stateChanged, this, &TrayIcon::refresh);
    refresh();
    m_icon->show();
}

TrayIcon::~TrayIcon() {
    delete m_menu;
}

bool TrayIcon::isAvailable() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

// The app icon, with a red dot while recording, two pause bars while paused,
// an amber warning sign while captures fail, and faded while off, so each
// state reads at a glance.
QIcon TrayIcon::iconFor(Look look) {
    QPixmap pixmap = QApplication::windowIcon().pixmap(64, 64);
    if (pixmap.isNull())
        pixmap = QIcon(QStringLiteral(":/app/kestrova-256.png")).pixmap(64, 64);
    if (pixmap.isNull()) {
        pixmap = QPixmap(64, 64);
        pixmap.fill(QColor(40, 90, 200));
    }
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    switch (look) {
    case Look::stopped: {
        // Faded: the same picture, clearly not at work.
        QPixmap faded(pixmap.size());
        faded.fill(Qt::transparent);
        QPainter fade(&faded);
        fade.setOpacity(0.45);
        fade.drawPixmap(0, 0, pixmap);
        fade.end();
        painter.end();
        pixmap = faded;
        painter.begin(&pixmap);
        break;
    }
    case Look::paused:
        painter.setPen(QPen(Qt::white, 3));
        painter.setBrush(QColor(60, 60, 60));
        painter.drawEllipse(QRectF(34, 34, 28, 28));
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawRect(QRectF(42, 41, 4, 14));
        painter.drawRect(QRectF(50, 41, 4, 14));
        break;
    case Look::recording:
        painter.setPen(QPen(Qt::white, 3));
        painter.setBrush(QColor(220, 40, 40));
        painter.drawEllipse(QRectF(36, 36, 26, 26));
        break;
    case Look::failing: {
        QPainterPath triangle;
        triangle.moveTo(47, 28);
        triangle.lineTo(63, 62);
        triangle.lineTo(31, 62);
        triangle.closeSubpath();
        painter.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(QColor(240, 170, 0));
        painter.drawPath(triangle);
        painter.setPen(QPen(Qt::black, 4, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(47, 39), QPointF(47, 50));
        painter.drawPoint(QPointF(47, 57));
        break;
    }
    }
    painter.end();
    return QIcon(pixmap);
}

QIcon TrayIcon::icon() const {
    return m_icon->icon();
}

QString TrayIcon::toolTip() const {
    // Off says so plainly, so that it never reads like a pause that ends.
    if (m_recordingStatus.state() == RecordingStatus::State::paused &&
        !m_recordingStatus.showsProblem()) {
        const QString details = m_recordingStatus.details();
        return QStringLiteral("Kestrova: Not recording") +
               (details.isEmpty() ? QString() : QStringLiteral(" — ") + details);
    }
    return QStringLiteral("Kestrova: ") + m_recordingStatus.summary();
}

void TrayIcon::refresh() {
    const bool pausedForAWhile = m_surface.isOn() && m_surface.gate().pausedUntil();
    m_status->setText(m_recordingStatus.headline());
    m_toggle->setText(pausedForAWhile    ? tr("Resume Recording")
                      : m_surface.isOn() ? tr("Pause Recording")
                                         : tr("Start Recording"));
    m_icon->setToolTip(toolTip());
    // Paused on purpose (for a while, screen locked) is not recording.
    const RecordingStatus::State state = m_recordingStatus.state();
    const Look look = m_recordingStatus.isFailing()                ? Look::failing
                      : state == RecordingStatus::State::recording ? Look::recording
                      : state == RecordingStatus::State::skipping  ? Look::paused
                                                                   : Look::stopped;
    if (look != m_look || m_icon->icon().isNull()) {
        m_look = look;
        m_icon->setIcon(iconFor(look));
    }
}

} // namespace kestrova
