#pragma once

#include "capture/xcb/XcbWindowNotes.h"

#include <QByteArray>

#include <xcb/xcb.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kestrova {

// Frees what libxcb allocated for us (replies, errors).
struct XcbFreeDeleter {
    void operator()(void *pointer) const { std::free(pointer); }
};
template <typename T> using XcbReply = std::unique_ptr<T, XcbFreeDeleter>;

// One open connection to an X server and its default screen. libxcb
// connections are thread-safe, so one may serve several threads at once.
class XcbConnection {
public:
    // Nothing when no server answers at `displayName` (empty: $DISPLAY).
    static std::shared_ptr<XcbConnection> open(const QByteArray &displayName);

    ~XcbConnection();
    XcbConnection(const XcbConnection &) = delete;
    XcbConnection &operator=(const XcbConnection &) = delete;

    xcb_connection_t *get() const { return m_connection; }
    xcb_screen_t *screen() const { return m_screen; }
    xcb_window_t root() const { return m_screen->root; }
    // Set for good once the server went away or broke the protocol.
    bool hasError() const { return xcb_connection_has_error(m_connection) != 0; }

    // The atoms of `names` (as many as `count`) into `atoms`, asked of the
    // server in one round trip the first time and remembered for this
    // connection after. A name no client has created yet answers NONE and
    // is asked again next time (a window manager may create it later).
    void atoms(const char *const *names, int count, xcb_atom_t *atoms) const;

    // The listed windows' properties, kept between grabs. Anything that
    // takes events off this connection hands them to it (drain()), since
    // they are what keeps the notes true.
    XcbWindowNotes &windowNotes() const { return m_windowNotes; }

private:
    XcbConnection(xcb_connection_t *connection, xcb_screen_t *screen)
        : m_connection(connection)
        , m_screen(screen) {}
    xcb_connection_t *m_connection;
    xcb_screen_t *m_screen;
    // Guards m_atoms. A leaf lock: the server is asked outside it.
    mutable std::mutex m_atomsMutex;
    mutable std::map<std::string, xcb_atom_t, std::less<>> m_atoms;
    mutable XcbWindowNotes m_windowNotes; // locks itself
};

// A connection that is opened on first use and opened again when the server
// went away and came back (a restarted session, a reattached display).
class XcbLink {
public:
    explicit XcbLink(QByteArray displayName)
        : m_displayName(std::move(displayName)) {}

    // The working connection, or nothing while no server answers.
    std::shared_ptr<XcbConnection> connection();
    // The display asked for, as a person would write it (":1").
    QString displayName() const;

private:
    QByteArray m_displayName; // set once
    // Guards m_connection: ticks on several threads ask for it at once, and
    // one of them may open it again. A leaf lock: nothing is taken under it.
    std::mutex m_mutex;
    std::shared_ptr<XcbConnection> m_connection;
};

} // namespace kestrova
