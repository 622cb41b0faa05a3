#include "app/WindowRequests.h"

#include "app/MainScene.h"
#include "archive/CaptureBytes.h"
#include "foundation/DesktopIds.h"
#include "foundation/Log.h"
#include "store/PersistenceController.h"
#include "views/SearchView.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QRegularExpression>

namespace kestrova {

Result<std::optional<WindowRequest>> WindowRequest::takeFrom(QStringList &arguments) {
    static const QRegularExpression capture(QStringLiteral("^(\\d{1,18})@(\\d{1,18})$"));
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString option = arguments[i];
        WindowRequest request;
        if (option == QLatin1String("--show-capture"))
            request.kind = Kind::showCapture;
        else if (option == QLatin1String("--copy-capture"))
            request.kind = Kind::copyCapture;
        else if (option == QLatin1String("--search"))
            request.kind = Kind::search;
        else
            continue;
        if (i + 1 >= arguments.size())
            return Failure{option + QStringLiteral(" needs a value")};
        const QString value = arguments[i + 1];
        arguments.remove(i, 2);
        if (request.kind == Kind::search) {
            request.terms = value;
            return std::optional<WindowRequest>(request);
        }
        const QRegularExpressionMatch match = capture.match(value);
        if (!match.hasMatch())
            return Failure{option + QStringLiteral(" wants ID@TIME, not '%1'").arg(value)};
        request.sliceId = match.captured(1).toLongLong();
        request.timestamp = match.captured(2).toLongLong();
        return std::optional<WindowRequest>(request);
    }
    return std::optional<WindowRequest>();
}

WindowRequests::WindowRequests(MainScene &scene, PersistenceController &store, QObject *parent)
    : QObject(parent)
    , m_scene(scene)
    , m_store(store) {
    new WindowRequestsAdaptor(this);
}

bool WindowRequests::publish(QDBusConnection bus) {
    // Qt unregisters the path as this object is destroyed (see ~RecorderBus
    // for why not by hand).
    return bus.registerObject(desktopids::windowPath, this, QDBusConnection::ExportAdaptors);
}

void WindowRequests::carryOut(const WindowRequest &request) {
    SearchView *window = m_scene.raiseWindow();
    if (request.kind == WindowRequest::Kind::search) {
        if (window)
            window->searchFor(request.terms);
        return;
    }
    // The time travels with the id; a capture's own row wins when it has one.
    const std::optional<Slice> slice = m_store.slice(request.sliceId);
    const qint64 timestamp = slice && slice->timestamp ? *slice->timestamp : request.timestamp;
    if (request.kind == WindowRequest::Kind::showCapture) {
        if (window && timestamp > 0)
            window->showCaptureAt(timestamp);
        return;
    }
    if (!slice || !slice->screenshot || !slice->screenshot->uri) {
        logLine(QStringLiteral("The capture to copy is gone."));
        return;
    }
    Result<QByteArray> bytes =
        capturebytes::read(slice->screenshot->uri->toLocalFile(), m_store.storePath());
    QImage image;
    if (!bytes || !image.loadFromData(*bytes, "JPEG")) {
        logLine(bytes ? QStringLiteral("The capture to copy cannot be read.")
                      : bytes.failure().describe());
        return;
    }
    QGuiApplication::clipboard()->setImage(image);
}

WindowRequestsAdaptor::WindowRequestsAdaptor(WindowRequests *parent)
    : QDBusAbstractAdaptor(parent)
    , m_requests(parent) {}

void WindowRequestsAdaptor::ShowCapture(qint64 sliceId, qint64 timestamp) {
    m_requests->carryOut({WindowRequest::Kind::showCapture, sliceId, timestamp, {}});
}

void WindowRequestsAdaptor::CopyCapture(qint64 sliceId, qint64 timestamp) {
    m_requests->carryOut({WindowRequest::Kind::copyCapture, sliceId, timestamp, {}});
}

void WindowRequestsAdaptor::Search(const QString &terms) {
    m_requests->carryOut({WindowRequest::Kind::search, 0, 0, terms});
}

} // namespace kestrova
