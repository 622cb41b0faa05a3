#include "XcbWindowNotes.h"

#include <algorithm>
#include <cstdlib>

namespace kestrova {

XcbWindowNotes::Reading XcbWindowNotes::begin(xcb_connection_t *connection,
                                              const Watched &watched) {
    Reading reading(*this);
    m_watched = watched;
    drainLocked(connection);
    return reading;
}

void XcbWindowNotes::drain(xcb_connection_t *connection) {
    std::lock_guard lock(m_mutex);
    drainLocked(connection);
}

void XcbWindowNotes::forgetAll() {
    std::lock_guard lock(m_mutex);
    m_notes.clear();
}

void XcbWindowNotes::drainLocked(xcb_connection_t *connection) {
    while (xcb_generic_event_t *event = xcb_poll_for_event(connection)) {
        switch (event->response_type & 0x7f) {
        case XCB_PROPERTY_NOTIFY: {
            const auto *changed = reinterpret_cast<const xcb_property_notify_event_t *>(event);
            const auto &atoms = m_watched.atoms;
            if (!m_watched.complete ||
                std::find(atoms.begin(), atoms.end(), changed->atom) != atoms.end())
                m_notes.erase(changed->window);
            break;
        }
        case XCB_DESTROY_NOTIFY:
            m_notes.erase(reinterpret_cast<const xcb_destroy_notify_event_t *>(event)->window);
            break;
        default:
            break; // damage notices and errors of unchecked requests
        }
        std::free(event);
    }
}

const XcbWindowNote *XcbWindowNotes::Reading::find(xcb_window_t window) const {
    const auto found = m_notes.m_notes.find(window);
    return found == m_notes.m_notes.end() ? nullptr : &found->second;
}

void XcbWindowNotes::Reading::remember(xcb_window_t window, XcbWindowNote note) {
    m_notes.m_notes.insert_or_assign(window, std::move(note));
}

void XcbWindowNotes::Reading::keepOnly(const std::vector<std::uint32_t> &listed) {
    std::erase_if(m_notes.m_notes, [&](const auto &entry) {
        return std::find(listed.begin(), listed.end(), entry.first) == listed.end();
    });
}

} // namespace kestrova
