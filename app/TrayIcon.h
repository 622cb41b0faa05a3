#pragma once

#include <QObject>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace kestrova {

class MainScene;
class Surface;

// The icon in the desktop's notification area, where there is one: shows
// whether recording is on, toggles it, opens the window and quits. While it
// exists, closing the last window leaves the app recording in the tray.
class TrayIcon : public QObject {
    Q_OBJECT
public:
    TrayIcon(Surface &surface, MainScene &scene, QObject *parent = nullptr);
    ~TrayIcon() override;

    static bool isAvailable();

    QAction *toggleRecordingAction() const { return m_toggle; }
    QString toolTip() const;

private:
    void refresh();

    Surface &m_surface;
    MainScene &m_scene;
    QMenu *m_menu;
    QSystemTrayIcon *m_icon;
    QAction *m_status;
    QAction *m_toggle;
};

} // namespace kestrova
