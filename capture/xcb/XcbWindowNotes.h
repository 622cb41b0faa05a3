#pragma once

#include <QString>

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kestrova {

// What a window says about itself in its properties: who it belongs to, its
// title, whether it is minimised and the frame drawn around it.
struct XcbWindowNote {
    QString className;                      // WM_CLASS class
    QString instanceName;                   // WM_CLASS instance
    QString title;                          // _NET_WM_NAME, else WM_NAME
    qint64 pid = 0;                         // _NET_WM_PID, 0 when missing
    bool hidden = false;                    // _NET_WM_STATE holds _NET_WM_STATE_HIDDEN
    std::array<std::uint32_t, 4> extents{}; // _NET_FRAME_EXTENTS: left, right, top, bottom
    bool hasExtents = false;
};

// The properties of the listed windows, kept between grabs so that a grab
// asks the server only where each window is and whether it is mapped:
// reading every property of 20 windows each tick cost more than what
// masking them needs.
//
// A note is only as good as the notices that keep it true. When a window is
// first noted, the same request batch (sent under the server grab, so
// nothing happens in between) selects PropertyChange and StructureNotify on
// it for this connection, so the server reports every later change of its
// properties and its destruction. A change to one of the noted properties
// forgets that window's note and a destroyed window's note goes with it;
// the next grab reads that window in full again. This is what makes a
// window id the server reuses for another program safe: the id can only be
// reused after its window was destroyed, and that destruction has then been
// seen.
//
// The server sends notices in order with replies, so once a reply to a
// request sent under the grab has arrived, every notice of a change made
// before the grab is on our side of the connection. Draining them and
// consulting the notes happen under one lock, so no other thread can take a
// notice off the connection in between and leave a note standing that it
// should have forgotten.
class XcbWindowNotes {
public:
    // The properties whose change forgets a note, as atoms of this
    // connection. NONE where the server has not named one yet: then any
    // property change forgets, since that atom may be created later.
    struct Watched {
        std::array<xcb_atom_t, 6> atoms{};
        bool complete = false; // every atom is known
    };

    // Holds the notes for one window list: the lock, taken by begin() after
    // draining the notices waiting on the connection.
    class Reading {
    public:
        // Nothing when this window has no standing note.
        const XcbWindowNote *find(xcb_window_t window) const;
        // Notes a window read in full under the grab whose events were selected
        // in the same batch.
        void remember(xcb_window_t window, XcbWindowNote note);
        // Forgets windows not listed any more, so the notes stay as many as
        // the windows on the desktop.
        void keepOnly(const std::vector<std::uint32_t> &listed);

    private:
        friend class XcbWindowNotes;
        Reading(XcbWindowNotes &notes)
            : m_notes(notes)
            , m_lock(notes.m_mutex) {}
        XcbWindowNotes &m_notes;
        std::unique_lock<std::mutex> m_lock;
    };

    // Drains the notices on `connection` (which must have answered a request
    // sent under the grab already) and holds the notes until the answer goes.
    Reading begin(xcb_connection_t *connection, const Watched &watched);

    // Takes every event waiting on `connection` off it, forgetting what they
    // change, and frees them. Whoever empties the connection's event queue
    // goes through here (the damage tracker does, each grab).
    void drain(xcb_connection_t *connection);

    // For tests: drops every note, as if the windows were never seen.
    void forgetAll();

private:
    // Under m_mutex.
    void drainLocked(xcb_connection_t *connection);

    std::mutex m_mutex; // a leaf lock: the server is only polled under it, never waited on
    std::unordered_map<xcb_window_t, XcbWindowNote> m_notes; // under m_mutex
    Watched m_watched;                                       // under m_mutex
};

} // namespace kestrova
