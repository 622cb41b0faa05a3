#pragma once

#include "capture/RecordingGate.h"

#include <QObject>
#include <QStringList>

#include <memory>

namespace kestrova {

// Follows whether the user's session is locked or handed to someone else,
// from whatever the desktop offers. Lives on the main thread.
class SessionMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SessionMonitor() override = default;

    virtual SessionState state() const = 0;
    // The lock signals this desktop answered on so far ("logind",
    // "org.gnome.ScreenSaver", ...); empty when none did.
    virtual QStringList sources() const = 0;

signals:
    void stateChanged(kestrova::SessionState state);
    void sourcesChanged();
};

// The best monitor this build and desktop have (D-Bus where built in; one
// that always answers `available` otherwise).
std::unique_ptr<SessionMonitor> createSessionMonitor(QObject *parent = nullptr);

// Keeps `gate` following the session for as long as the answer lives.
std::unique_ptr<SessionMonitor> followSession(RecordingGate &gate);

} // namespace kestrova
