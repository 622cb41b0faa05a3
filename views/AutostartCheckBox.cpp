#include "AutostartCheckBox.h"

#include "foundation/AutostartEntry.h"
#include "foundation/Log.h"

#include <QCoreApplication>
#include <QSignalBlocker>

namespace kestrova {

namespace {
QString &executableOverride() {
    static QString path;
    return path;
}
} // namespace

AutostartCheckBox::AutostartCheckBox(QWidget *parent)
    : QCheckBox(label(), parent) {
    setObjectName(QStringLiteral("autostart"));
    setChecked(AutostartEntry::isEnabled());
    setToolTip(AutostartEntry::filePath());
    connect(this, &QCheckBox::toggled, this, &AutostartCheckBox::apply);
}

QString AutostartCheckBox::label() {
    return QStringLiteral("Start Kestrova when I log in");
}

void AutostartCheckBox::setExecutableForTesting(const QString &path) {
    executableOverride() = path;
}

void AutostartCheckBox::apply(bool on) {
    const QString executable = executableOverride().isEmpty()
                                   ? QCoreApplication::applicationFilePath()
                                   : executableOverride();
    const Result<void> done = on ? AutostartEntry::enable(executable) : AutostartEntry::disable();
    if (done) {
        setToolTip(AutostartEntry::filePath());
        return;
    }
    logLine(done.failure().describe());
    setToolTip(done.failure().describe());
    const QSignalBlocker quiet(this);
    setChecked(AutostartEntry::isEnabled());
}

} // namespace kestrova
