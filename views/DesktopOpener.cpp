#include "DesktopOpener.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>

namespace kestrova {

namespace {
DesktopOpener::Handler & override() {
    static DesktopOpener::Handler handler;
    return handler;
}

// The file manager interface most Linux desktops implement.
bool showItemsInFileManager(const QUrl &file) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{file.toString(QUrl::FullyEncoded)} << QString();
    // Short: a file manager started for the call answers quickly or not at all.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
    return reply.type() == QDBusMessage::ReplyMessage;
}
} // namespace

bool DesktopOpener::open(const QUrl &url) {
    if (override())
        return override()(Action::open, url);
    return QDesktopServices::openUrl(url);
}

bool DesktopOpener::showInFolder(const QUrl &file) {
    if (override())
        return override()(Action::showInFolder, file);
    if (showItemsInFileManager(file))
        return true;
    return QDesktopServices::openUrl(
        QUrl::fromLocalFile(QFileInfo(file.toLocalFile()).absolutePath()));
}

void DesktopOpener::setHandlerForTesting(Handler handler) {
    override() = std::move(handler);
}

} // namespace kestrova
