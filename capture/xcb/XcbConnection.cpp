#include "XcbConnection.h"

#include <QString>

#include <cstring>
#include <string_view>
#include <vector>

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

void XcbConnection::atoms(const char *const *names, int count, xcb_atom_t *atoms) const {
    std::vector<int> missing;
    {
        std::lock_guard lock(m_atomsMutex);
        for (int i = 0; i < count; ++i) {
            const auto known = m_atoms.find(std::string_view(names[i]));
            atoms[i] = known == m_atoms.end() ? xcb_atom_t(XCB_ATOM_NONE) : known->second;
            if (known == m_atoms.end())
                missing.push_back(i);
        }
    }
    if (missing.empty())
        return;
    std::vector<xcb_intern_atom_cookie_t> cookies;
    cookies.reserve(missing.size());
    for (const int i : missing)
        cookies.push_back(
            xcb_intern_atom(m_connection, 1, std::uint16_t(std::strlen(names[i])), names[i]));
    for (std::size_t k = 0; k < missing.size(); ++k) {
        XcbReply<xcb_intern_atom_reply_t> reply(
            xcb_intern_atom_reply(m_connection, cookies[k], nullptr));
        atoms[missing[k]] = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
    std::lock_guard lock(m_atomsMutex);
    for (const int i : missing) {
        if (atoms[i] != XCB_ATOM_NONE)
            m_atoms.emplace(names[i], atoms[i]);
    }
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
