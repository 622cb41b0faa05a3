#include "views/RecordingToggle.h"

#include "capture/RecordingGate.h"
#include "capture/Surface.h"
#include "foundation/Preferences.h"
#include "views/ActionMessage.h"
#include "views/CaptureFolderChoice.h"

#include <QCoreApplication>

namespace kestrova {

void RecordingToggle::toggle(Surface &surface, QWidget *parent) {
    if (surface.isOn() && surface.gate().pausedUntil())
        surface.gate().resume(); // paused for a while is not recording
    else if (surface.isOn())
        surface.stop();
    else
        start(surface, parent);
}

bool RecordingToggle::hasCaptureFolder(const Surface &surface) {
    return !surface.preferences()
                .storedValue(prefkeys::workingDirectoryBookmark)
                .toByteArray()
                .isEmpty();
}

bool RecordingToggle::start(Surface &surface, QWidget *parent) {
    if (surface.isOn())
        return true;
    if (!hasCaptureFolder(surface)) {
        const Result<QUrl> chosen =
            CaptureFolderChoice::chooseAndStore(parent, surface.preferences());
        if (!chosen) {
            if (!chosen.failure().message.isEmpty() && parent != nullptr)
                showActionMessage(parent, chosen.failure().message + QLatin1Char(' ') +
                                              QCoreApplication::translate("RecordingToggle",
                                                                          "Pick another folder."));
            return false;
        }
        // Taking a folder may already have started recording (the app starts
        // it when the folder changes); starting twice is harmless.
    }
    if (!surface.isOn())
        surface.start(intervalSeconds);
    return true;
}

} // namespace kestrova
