#include "capture/CaptureSource.h"

#include "capture/DesktopLayout.h"

namespace kestrova {

std::optional<Frame> CaptureSource::desktopImage(const std::vector<Display> &displays) {
    return desktoplayout::compose(displays,
                                  [this](const Display &display) { return image(display); });
}

} // namespace kestrova
