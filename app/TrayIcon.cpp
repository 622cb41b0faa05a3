#include "app/TrayIcon.h"

#include "app/MainScene.h"
#include "app/TessalyApp.h"
#include "capture/RecordingGate.h"
#include "capture/RecordingStatus.h"
#include "capture/Surface.h"
#include "views/PauseMenu.h"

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
    connect(m_toggle, &QAction::triggered, this, [this] {
        if (m_surface.isOn() && m_surface.gate().pausedUntil())
            m_surface.gate().resume();
        else if (m_surface.isOn())
            m_surface.stop();
        else
            m_surface.start(TessalyApp::captureIntervalSeconds);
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

// The app icon, with a red dot while recording and an amber warning sign
// while captures fail, so the state reads at a glance.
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
    case Look::paused:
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
    const bool recording = m_recordingStatus.state() == RecordingStatus::State::recording;
    const Look look = m_recordingStatus.isFailing() ? Look::failing
                      : recording                   ? Look::recording
                                                    : Look::paused;
    if (look != m_look || m_icon->icon().isNull()) {
        m_look = look;
        m_icon->setIcon(iconFor(look));
    }
}

} // namespace kestrova
