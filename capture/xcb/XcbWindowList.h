#pragma once

#include "capture/VisibleWindow.h"
#include "capture/xcb/XcbConnection.h"

#include <optional>
#include <vector>

namespace kestrova {

// Reads which application windows are on screen, top-most first: the window
// manager's stacking list (_NET_CLIENT_LIST_STACKING), or without one the
// children of the root window. Each window's rectangle includes the frame
// its window manager drew around it (_NET_FRAME_EXTENTS). Minimised windows,
// windows on another workspace and unmapped ones are left out.
//
// The caller holds the server grabbed (XcbServerGrab) around this and the
// pixels, so nothing can move, map or take the focus in between.
class XcbWindowList {
public:
    // `area` is the grabbed part of the screen in root coordinates; the
    // rectangles answered are relative to it and clipped to it. Nothing when
    // the server broke off while it was asked.
    static std::optional<std::vector<VisibleWindow>> read(const XcbConnection &connection,
                                                          const QRect &area);
};

// Holds every other client of the server still while alive (GrabServer), so
// that the window list and the pixels read under it agree. Released when it
// goes out of scope, whatever path leaves it.
class XcbServerGrab {
public:
    explicit XcbServerGrab(const XcbConnection &connection);
    ~XcbServerGrab();
    XcbServerGrab(const XcbServerGrab &) = delete;
    XcbServerGrab &operator=(const XcbServerGrab &) = delete;

private:
    xcb_connection_t *m_connection;
};

} // namespace kestrova
