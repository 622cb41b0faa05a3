#pragma once

#include <QString>

#include <map>

namespace kestrova {

// Usage analytics that never leave this machine: each event name is counted
// in $XDG_DATA_HOME/Kestrova/analytics.ini. Nothing is ever sent anywhere.
// Safe to call from any thread; counting failures are ignored (analytics must
// never disturb the user's work).
class Analytics {
public:
    static void initialize(const QString &projectToken, int flushIntervalSeconds);
    static bool isInitialized();
    static QString projectToken();

    static void track(const QString &eventName);
    static qint64 count(const QString &eventName);
    static QString filePath();
};

namespace events {
inline const QString exportTimelapse = QStringLiteral("Export Timelapse");
inline const QString draggedScreenshot = QStringLiteral("Dragged Screenshot");
} // namespace events

} // namespace kestrova
