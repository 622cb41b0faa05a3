#include "app/TrayIcon.h"

#include "app/MainScene.h"
#include "app/TessalyApp.h"
#include "capture/RecordingGate.h"
#include "capture/Surface.h"
#include "views/PauseMenu.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

namespace kestrova {

namespace {
// The app icon with a red dot while recording, so the state reads at a glance.
QIcon trayIcon(bool recording) {
    QPixmap pixmap = QApplication::windowIcon().pixmap(64, 64);
    if (pixmap.isNull())
        pixmap = QIcon(QStringLiteral(":/app/kestrova-256.png")).pixmap(64, 64);
    if (recording) {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Qt::white, 3));
        painter.setBrush(QColor(220, 40, 40));
        painter.drawEllipse(QRectF(36, 36, 26, 26));
    }
    return QIcon(pixmap);
}
} // namespace

TrayIcon::TrayIcon(Surface &surface, MainScene &scene, QObject *parent)
    : QObject(parent)
    , m_surface(surface)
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

QString TrayIcon::toolTip() const {
    const QString paused = m_surface.isOn() ? pauseStatusText(m_surface.gate()) : QString();
    if (!paused.isEmpty())
        return tr("Kestrova — ") + paused.toLower();
    return m_surface.isOn() ? tr("Kestrova — recording") : tr("Kestrova — paused");
}

void TrayIcon::refresh() {
    const QString paused = m_surface.isOn() ? pauseStatusText(m_surface.gate()) : QString();
    const bool on = m_surface.isOn() && paused.isEmpty();
    m_status->setText(!paused.isEmpty() ? paused : on ? tr("Recording") : tr("Not recording"));
    const bool pausedForAWhile = m_surface.isOn() && m_surface.gate().pausedUntil();
    m_toggle->setText(pausedForAWhile     ? tr("Resume Recording")
                      : m_surface.isOn() ? tr("Pause Recording")
                                         : tr("Start Recording"));
    m_icon->setToolTip(toolTip());
    m_icon->setIcon(trayIcon(on));
}

} // namespace kestrova
