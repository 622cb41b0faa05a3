#include "AutostartEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace kestrova {

QString AutostartEntry::filePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/app.kestrova.Kestrova.desktop");
}

bool AutostartEntry::isEnabled() {
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    // An entry the desktop's own settings switched off stays off.
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")
            return false;
    }
    return true;
}

QString AutostartEntry::quotedExec(const QString &executable) {
    // The desktop entry specification's quoting: inside double quotes,
    // backslash-escape ", `, $ and \. Reserved characters need the quotes.
    QString escaped;
    for (const QChar c : executable) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            escaped += u'\\';
        escaped += c;
    }
    // A backslash in a desktop entry's string value is itself escaped once more.
    escaped.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    return u'"' + escaped + u'"';
}

QString AutostartEntry::contents(const QString &executable) {
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Kestrova\n"
                          "Comment=Keep recording your screen as a series of screenshots\n"
                          "Exec=%1\n"
                          "Icon=kestrova\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(quotedExec(executable));
}

Result<void> AutostartEntry::enable(const QString &executable) {
    const QString path = filePath();
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo(folder).isDir()) {
        const QString parent = QFileInfo(folder).absolutePath();
        if (!QDir().mkpath(parent) ||
            (::mkdir(QFile::encodeName(folder).constData(), S_IRWXU) != 0 && errno != EEXIST)) {
            return Failure{QStringLiteral("Kestrova can't create the folder “%1”.").arg(folder),
                           QString::fromLocal8Bit(std::strerror(errno))};
        }
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return Failure{QStringLiteral("Kestrova can't write “%1”.").arg(path), file.errorString()};
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(contents(executable).toUtf8());
    if (!file.commit())
        return Failure{QStringLiteral("Kestrova can't write “%1”.").arg(path), file.errorString()};
    return Done{};
}

Result<void> AutostartEntry::disable() {
    QFile file(filePath());
    if (!file.exists() || file.remove())
        return Done{};
    return Failure{QStringLiteral("Kestrova can't remove “%1”.").arg(file.fileName()),
                   file.errorString()};
}

} // namespace kestrova
