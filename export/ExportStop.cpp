#include "export/ExportStop.h"

#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

namespace kestrova {

ExportStop::ExportStop() {
    // Registered for the life of the process: the observer is never removed.
    NotificationCenter::defaultCenter().addObserver(
        notifications::stopMovieExport, [this](const Notification &) {
            logLine(QStringLiteral("Received a request to stop exporting."));
            request();
        });
}

ExportStop &ExportStop::instance() {
    static ExportStop *const stop = new ExportStop;
    return *stop;
}

} // namespace kestrova
