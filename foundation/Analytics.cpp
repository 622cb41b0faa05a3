#include "Analytics.h"

#include "foundation/PrivateFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <mutex>

namespace kestrova {

namespace {
std::mutex analyticsMutex;
QString token;
int flushInterval = 0;

QString eventKey(const QString &eventName) {
    // QSettings treats '/' and '\' as group separators; keep names flat.
    QString key = eventName;
    key.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char('\\'), QLatin1Char('_'));
    return QStringLiteral("events/") + key;
}
} // namespace

void Analytics::initialize(const QString &projectToken, int flushIntervalSeconds) {
    std::lock_guard lock(analyticsMutex);
    token = projectToken;
    flushInterval = flushIntervalSeconds;
}

bool Analytics::isInitialized() {
    std::lock_guard lock(analyticsMutex);
    return !token.isEmpty();
}

QString Analytics::projectToken() {
    std::lock_guard lock(analyticsMutex);
    return token;
}

QString Analytics::filePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Kestrova/analytics.ini");
}

void Analytics::track(const QString &eventName) {
    std::lock_guard lock(analyticsMutex);
    const QString path = filePath();
    // Counts say when the user exported and dragged: private like the rest.
    if (!privatefiles::makeFolder(QFileInfo(path).absolutePath()) ||
        !privatefiles::ensurePrivateFile(path))
        return;
    // Written through at once: counts are tiny and events rare, so there is
    // nothing to batch and nothing to lose at exit.
    QSettings settings(path, QSettings::IniFormat);
    settings.setValue(eventKey(eventName), settings.value(eventKey(eventName), 0).toLongLong() + 1);
    settings.sync();
}

qint64 Analytics::count(const QString &eventName) {
    std::lock_guard lock(analyticsMutex);
    QSettings settings(filePath(), QSettings::IniFormat);
    return settings.value(eventKey(eventName), 0).toLongLong();
}

} // namespace kestrova
