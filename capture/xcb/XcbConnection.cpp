#include "XcbConnection.h"

#include <QString>

namespace kestrova {

std::shared_ptr<XcbConnection> XcbConnection::open(const QByteArray &displayName) {
    int screenNumber = 0;
    xcb_connection_t *connection =
        xcb_connect(displayName.isEmpty() ? nullptr : displayName.constData(), &screenNumber);
    // xcb_connect answers an error object rather than null; it still needs
    // to be disconnected.
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return nullptr;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem == 0 || screens.data == nullptr) {
        xcb_disconnect(connection);
        return nullptr;
    }
    return std::shared_ptr<XcbConnection>(new XcbConnection(connection, screens.data));
}

XcbConnection::~XcbConnection() {
    xcb_disconnect(m_connection);
}

std::shared_ptr<XcbConnection> XcbLink::connection() {
    std::lock_guard lock(m_mutex);
    if (m_connection && !m_connection->hasError())
        return m_connection;
    // Users of the broken connection keep it alive until they let go.
    m_connection = XcbConnection::open(m_displayName);
    return m_connection;
}

QString XcbLink::displayName() const {
    return m_displayName.isEmpty() ? qEnvironmentVariable("DISPLAY")
                                   : QString::fromLocal8Bit(m_displayName);
}

} // namespace kestrova
