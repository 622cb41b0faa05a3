#pragma once

#include <QIcon>
#include <QObject>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace kestrova {

class MainScene;
class RecordingStatus;
class Surface;

// The icon in the desktop's notification area, where there is one: shows
// whether recording is on or failing, toggles it, opens the window and quits.
// Its tooltip is the recording status. While it exists, closing the last
// window leaves the app recording in the tray.
class TrayIcon : public QObject {
    Q_OBJECT
public:
    // Off (by the user or never started), on but paused (for a while, while
    // the screen is locked, an excluded application), recording, failing.
    enum class Look { stopped, paused, recording, failing };

    TrayIcon(Surface &surface, RecordingStatus &status, MainScene &scene,
             QObject *parent = nullptr);
    ~TrayIcon() override;

    static bool isAvailable();

    QAction *toggleRecordingAction() const { return m_toggle; }
    QAction *statusAction() const { return m_status; }
    QString toolTip() const;
    Look look() const { return m_look; }
    QIcon icon() const;
    static QIcon iconFor(Look look);

private:
    void refresh();

    Surface &m_surface;
    RecordingStatus &m_recordingStatus;
    MainScene &m_scene;
    QMenu *m_menu;
    QSystemTrayIcon *m_icon;
    QAction *m_status;
    QAction *m_toggle;
    Look m_look = Look::stopped;
};

} // namespace kestrova
