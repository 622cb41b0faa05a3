#pragma once

#include <QDBusConnection>
#include <QString>
#include <QStringList>

namespace kestrova::launcher {

// What a launcher's choice does in Kestrova's window: show a capture in the
// scrubber, search the window for the typed words, copy a capture's picture.
// Replaceable, so tests see what would be opened without a window.
class CaptureOpener {
public:
    virtual ~CaptureOpener() = default;
    virtual void openCapture(qint64 sliceId, qint64 timestamp) = 0;
    virtual void searchInWindow(const QString &terms) = 0;
    virtual void copyImage(qint64 sliceId, qint64 timestamp) = 0;
};

// Asks the desktop app's window over the session bus; when no desktop app
// answers there (none runs, or `kestrova record` holds the name), starts
// `program` as the desktop app with the same request on its command line.
class DesktopAppOpener final : public CaptureOpener {
public:
    DesktopAppOpener(QDBusConnection bus, QString program);
    void openCapture(qint64 sliceId, qint64 timestamp) override;
    void searchInWindow(const QString &terms) override;
    void copyImage(qint64 sliceId, qint64 timestamp) override;

    // The desktop app's options that carry a request from a launcher.
    static QString captureText(qint64 sliceId, qint64 timestamp); // "ID@TIME"
    static QStringList startArguments(const QString &method, const QVariantList &arguments);

private:
    void ask(const QString &method, const QVariantList &arguments);
    QDBusConnection m_bus;
    QString m_program;
};

} // namespace kestrova::launcher
