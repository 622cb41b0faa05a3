#pragma once

#include "textindex/GrayImage.h"

#include <QRect>

#include <cstdint>
#include <vector>

namespace kestrova::textindex {

// The flat grounds of a screen (a window's background, a terminal, a bar, the
// desktop) and the pages they make, each read on its own.
//
// A ground is a large run of one shade. Every other pixel (text, icons,
// borders) belongs to the ground nearest to it, so light and dark are decided
// per ground: a white window on a black desktop, a dark terminal on a light
// one, a coloured bar and a line touching a window's edge each come out as
// dark text on white, measured against their own ground only. Large grounds
// are pages of their own; small ones (a selection, a button) are read with
// the page around them. A page is read with everything of other pages
// blanked, so no line of text runs from one window into the next.
class PageLayout {
public:
    struct Ground {
        QRect box;
        int shade = 0;
        qint64 pixels = 0;
        int page = -1;
        int window = -1; // the window it lies in, -1 outside every known one
        int inkSpan = 0; // how far its text lies from its shade; 0 when it has none
    };

    // Working memory for building layouts, kept from one picture to the
    // next: a layout works through about 30 MB at 1080p, and fresh pages
    // from the system cost as much as the work done in them. Used by one
    // thread at a time, the one building the layout.
    struct Workspace {
        std::vector<std::int32_t> run;
        std::vector<std::int16_t> windowOf;
        std::vector<std::uint32_t> pending;
        // Lent to the layout built last, back with recycle().
        std::vector<std::int32_t> owner;
    };

    // `windows`: rectangles of the windows on screen, top-most first, when
    // known; grounds and pages never cross their edges. With `interest`, and
    // windows known, only the windows showing a pixel of one of its
    // rectangles (or the desktop around them) are laid out: nothing crosses
    // a window's edge, so each comes out as it would with the whole screen,
    // and the rest of the screen belongs to no page.
    static PageLayout of(const GrayImage &image, const std::vector<QRect> &windows,
                         Workspace &workspace, const std::vector<QRect> *interest = nullptr);
    static PageLayout of(const GrayImage &image, const std::vector<QRect> &windows = {}) {
        Workspace workspace;
        return of(image, windows, workspace);
    }
    // Hands the layout's memory back to `workspace` for the next picture.
    void recycle(Workspace &workspace) &&;

    const std::vector<Ground> &grounds() const { return m_grounds; }
    // The box of every page; an index into it names a page.
    const std::vector<QRect> &pages() const { return m_pages; }
    // Whether the page has anything on it besides flat ground.
    bool hasText(int page) const { return m_pageHasText[std::size_t(page)]; }
    // The page the pixel belongs to, -1 for none.
    int pageAt(QPoint point) const;
    // The pixels laid out: the whole screen, or the windows of interest.
    qint64 pixelsLaidOut() const { return m_pixelsLaidOut; }
    // The page whose text (anything but its flat ground) lies in `tile`, each once.
    std::vector<int> pagesWithInkIn(const GrayImage &image, const QRect &tile) const;

    // `area` of `page` as dark text on white, with room around it (`padding`
    // on every side); pixels of other pages are blank.
    GrayImage sheet(const GrayImage &image, int page, const QRect &area, int padding) const;

private:
    int m_width = 0;
    int m_height = 0;
    qint64 m_pixelsLaidOut = 0;
    std::vector<Ground> m_grounds;
    std::vector<QRect> m_pages;
    std::vector<char> m_pageHasText;
    // For every pixel, the ground it belongs to (-1 for none).
    std::vector<std::int32_t> m_owner;
};

} // namespace kestrova::textindex
