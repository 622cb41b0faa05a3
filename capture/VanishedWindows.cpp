#include "capture/VanishedWindows.h"

#include <algorithm>

namespace kestrova {

void VanishedWindows::note(std::vector<VisibleWindow> &listed, QPoint origin,
                           Clock::time_point now) {
    const std::size_t shown = listed.size();
    for (std::size_t index = 0; index < shown; ++index) {
        const VisibleWindow &window = listed[index];
        if (window.id == 0 || window.vanishing)
            continue;
        VisibleWindow onScreen = window;
        onScreen.rect.translate(origin);
        onScreen.focused = false;
        const auto known = std::find_if(m_seen.begin(), m_seen.end(), [&](const Seen &seen) {
            return seen.window.id == window.id;
        });
        if (known != m_seen.end())
            *known = Seen{std::move(onScreen), now};
        else
            m_seen.push_back(Seen{std::move(onScreen), now});
    }
    // A grab of another part of the screen does not list a window it does
    // not show; it vanishes from there too, and comes back with the grab of
    // its own part.
    std::erase_if(m_seen, [&](const Seen &seen) { return now - seen.lastListed > grace; });
    for (const Seen &seen : m_seen) {
        const bool stillListed =
            std::any_of(listed.begin(), listed.begin() + std::ptrdiff_t(shown),
                        [&](const VisibleWindow &window) { return window.id == seen.window.id; });
        if (stillListed)
            continue;
        VisibleWindow gone = seen.window;
        gone.rect.translate(-origin);
        gone.vanishing = true;
        listed.push_back(std::move(gone));
    }
}

} // namespace kestrova
