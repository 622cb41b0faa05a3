#include "ProcessName.h"

#include <QFile>
#include <QFileInfo>

namespace kestrova {

QString processName(qint64 pid) {
    if (pid <= 0)
        return {};
    const QString base = QStringLiteral("/proc/%1/").arg(pid);
    QFile commandLine(base + QStringLiteral("cmdline"));
    if (commandLine.open(QIODevice::ReadOnly)) {
        const QByteArray first = commandLine.read(4096).split('\0').value(0);
        const QString name = QFileInfo(QString::fromLocal8Bit(first)).fileName();
        if (!name.isEmpty())
            return name;
    }
    // Kernel threads and some sandboxed programs have an empty command line.
    QFile shortName(base + QStringLiteral("comm"));
    if (shortName.open(QIODevice::ReadOnly))
        return QString::fromLocal8Bit(shortName.readAll().trimmed());
    return {};
}

} // namespace kestrova
