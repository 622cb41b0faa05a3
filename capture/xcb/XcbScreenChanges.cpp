#include "XcbScreenChanges.h"

#include "capture/Frame.h"

#include <atomic>

#include <xcb/damage.h>
#include <xcb/xfixes.h>

namespace kestrova {

namespace {

bool present(xcb_connection_t *connection, xcb_extension_t *extension) {
    const xcb_query_extension_reply_t *data = xcb_get_extension_data(connection, extension);
    return data != nullptr && data->present;
}

} // namespace

std::unique_ptr<XcbScreenChanges>
XcbScreenChanges::start(std::shared_ptr<XcbConnection> connection) {
    xcb_connection_t *c = connection->get();
    if (!present(c, &xcb_damage_id) || !present(c, &xcb_xfixes_id))
        return nullptr;
    // Both extensions refuse every other request until the version is agreed.
    XcbReply<xcb_xfixes_query_version_reply_t> xfixes(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 2, 0), nullptr));
    XcbReply<xcb_damage_query_version_reply_t> damageVersion(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (!xfixes || xfixes->major_version < 2 || !damageVersion ||
        (damageVersion->major_version == 1 && damageVersion->minor_version < 1))
        return nullptr;

    const xcb_xfixes_region_t region = xcb_generate_id(c);
    XcbReply<xcb_generic_error_t> regionError(
        xcb_request_check(c, xcb_xfixes_create_region_checked(c, region, 0, nullptr)));
    if (regionError)
        return nullptr;
    // NonEmpty sends one event when the first drawing lands after a grab,
    // however much follows; we drop it, having no use for events.
    const xcb_damage_damage_t damage = xcb_generate_id(c);
    XcbReply<xcb_generic_error_t> damageError(
        xcb_request_check(c, xcb_damage_create_checked(c, damage, connection->root(),
                                                       XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)));
    if (damageError) {
        xcb_xfixes_destroy_region(c, region);
        xcb_flush(c);
        return nullptr;
    }
    return std::unique_ptr<XcbScreenChanges>(
        new XcbScreenChanges(std::move(connection), damage, region));
}

XcbScreenChanges::~XcbScreenChanges() {
    if (m_connection->hasError())
        return;
    xcb_connection_t *c = m_connection->get();
    xcb_damage_destroy(c, m_damage);
    xcb_xfixes_destroy_region(c, m_region);
    xcb_flush(c);
}

std::uint64_t XcbScreenChanges::beginGrab(const QRect &area) {
    std::lock_guard lock(m_mutex);
    takeDamage(nullptr);
    m_lastSerial = nextFrameSerial();
    m_lastArea = area;
    m_drawnSinceLastGrab = false;
    m_unchangedInARow = 0;
    return m_lastSerial;
}

bool XcbScreenChanges::unchangedSince(const QRect &area, std::uint64_t serial) {
    std::lock_guard lock(m_mutex);
    if (serial == 0 || serial != m_lastSerial || area != m_lastArea)
        return false;
    // What was drawn stays counted against this grab until the next one,
    // since each check empties the server's record.
    if (takeDamage(&area))
        m_drawnSinceLastGrab = true;
    if (m_drawnSinceLastGrab || m_connection->hasError() || m_unchangedInARow == maxUnchangedInARow)
        return false;
    ++m_unchangedInARow;
    return true;
}

namespace {
std::atomic<bool> regionFetchFails{false};
} // namespace

void XcbScreenChanges::setRegionFetchFailsForTesting(bool fails) {
    regionFetchFails = fails;
}

bool XcbScreenChanges::takeDamage(const QRect *area) {
    xcb_connection_t *c = m_connection->get();
    xcb_damage_subtract(c, m_damage, XCB_NONE, m_region);
    bool drawnInArea = false;
    if (area != nullptr) {
        XcbReply<xcb_xfixes_fetch_region_reply_t> reply(xcb_xfixes_fetch_region_reply(
            c, xcb_xfixes_fetch_region(c, regionFetchFails ? XCB_NONE : m_region), nullptr));
        if (!reply) {
            drawnInArea = true; // unknown counts as drawn
        } else {
            const xcb_rectangle_t *rectangles = xcb_xfixes_fetch_region_rectangles(reply.get());
            const int count = xcb_xfixes_fetch_region_rectangles_length(reply.get());
            for (int i = 0; i < count && !drawnInArea; ++i) {
                const xcb_rectangle_t &r = rectangles[i];
                drawnInArea = area->intersects(QRect(r.x, r.y, r.width, r.height));
            }
        }
    } else {
        xcb_flush(c);
    }
    dropQueuedEvents();
    return drawnInArea;
}

void XcbScreenChanges::dropQueuedEvents() {
    // Without this the damage notices (and errors of requests nobody
    // checked) would pile up in libxcb's queue for as long as the recording
    // runs. The window notes see each event first: some of them say a
    // listed window changed.
    m_connection->windowNotes().drain(m_connection->get());
}

} // namespace kestrova
