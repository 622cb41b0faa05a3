#include "launcher/CaptureOpener.h"

#include "foundation/DesktopIds.h"
#include "foundation/Log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QProcess>

namespace kestrova::launcher {

DesktopAppOpener::DesktopAppOpener(QDBusConnection bus, QString program)
    : m_bus(std::move(bus))
    , m_program(std::move(program)) {}

QString DesktopAppOpener::captureText(qint64 sliceId, qint64 timestamp) {
    return QStringLiteral("%1@%2").arg(sliceId).arg(timestamp);
}

QStringList DesktopAppOpener::startArguments(const QString &method, const QVariantList &arguments) {
    if (method == QLatin1String("ShowCapture"))
        return {QStringLiteral("--show-capture"),
                captureText(arguments.value(0).toLongLong(), arguments.value(1).toLongLong())};
    if (method == QLatin1String("CopyCapture"))
        return {QStringLiteral("--copy-capture"),
                captureText(arguments.value(0).toLongLong(), arguments.value(1).toLongLong())};
    return {QStringLiteral("--search"), arguments.value(0).toString()};
}

void DesktopAppOpener::openCapture(qint64 sliceId, qint64 timestamp) {
    ask(QStringLiteral("ShowCapture"), {sliceId, timestamp});
}

void DesktopAppOpener::searchInWindow(const QString &terms) {
    ask(QStringLiteral("Search"), {terms});
}

void DesktopAppOpener::copyImage(qint64 sliceId, qint64 timestamp) {
    ask(QStringLiteral("CopyCapture"), {sliceId, timestamp});
}

void DesktopAppOpener::ask(const QString &method, const QVariantList &arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(
        desktopids::applicationId, desktopids::windowPath, desktopids::windowInterface, method);
    message.setArguments(arguments);
    // Not started by the bus: the name belongs to whichever process records.
    message.setAutoStartService(false);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(message, 5000));
    const QString program = m_program;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, program, method, arguments] {
                         watcher->deleteLater();
                         if (!watcher->isError())
                             return;
                         if (!QProcess::startDetached(program, startArguments(method, arguments)))
                             logLine(QStringLiteral("Kestrova's window could not be opened: %1 "
                                                    "did not start.")
                                         .arg(program));
                     });
}

} // namespace kestrova::launcher
