#include "WlrootsFocusedApplication.h"

#include "capture/wlroots/WaylandConnection.h"

namespace kestrova {

namespace {
constexpr int answerTimeoutMs = 2000;
}

WlrootsFocusedApplication::WlrootsFocusedApplication(QByteArray socket)
    : m_socket(std::move(socket)) {}

WlrootsFocusedApplication::~WlrootsFocusedApplication() = default;

std::optional<RunningApplication> WlrootsFocusedApplication::focusedApplication() {
    std::lock_guard lock(m_mutex);
    if (m_connection && m_connection->broken())
        m_connection.reset();
    if (!m_connection) {
        auto connected = WaylandConnection::connect(m_socket, WaylandConnection::Toplevels::track,
                                                    answerTimeoutMs);
        if (!connected)
            return std::nullopt;
        m_connection = std::move(connected).value();
    }
    // The list is kept up to date by the compositor's events; one round trip
    // takes in all it sent until now.
    if (!m_connection->roundtrip(answerTimeoutMs)) {
        m_connection.reset();
        return std::nullopt;
    }
    for (const auto &toplevel : m_connection->toplevels())
        if (toplevel->activated)
            return RunningApplication{toplevel->appId};
    return std::nullopt;
}

} // namespace kestrova
