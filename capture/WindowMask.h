#pragma once

#include "capture/Frame.h"
#include "foundation/MediaTime.h"

#include <QStringList>

#include <functional>
#include <optional>

namespace kestrova {

class Preferences;

// Which windows never reach a capture.
struct MaskRules {
    // Application names as the exclusion list keeps them; a window matches
    // by its process's program name or its WM_CLASS class or instance, in
    // any capitals.
    QStringList excludedApplications;
    // Windows whose title marks them as a browser's private window.
    bool privateBrowsing = true;
    // This program's own windows: by process, and by class for those of
    // another instance of it (a terminal command beside the app).
    qint64 ownPid = 0;
    QStringList ownClasses;

    bool operator==(const MaskRules &) const = default;

    // The rules in force now: the exclusion list and the private-browsing
    // option from `preferences`, this process as the own one. Any thread.
    static MaskRules current(const Preferences &preferences);
};

// What a mask did to a frame.
struct MaskOutcome {
    // The focused window belongs to an excluded application and covers the
    // whole frame: nothing worth keeping is left, the capture is skipped.
    std::optional<QString> excludedFullScreen;
    // The application of the focused window of that grab, for the index;
    // nothing when no window had the focus or it is excluded.
    std::optional<RunningApplication> focused;
    int maskedWindows = 0;
};

// Paints over, in one plain colour, the parts of masked windows that are
// visible in a frame, following the stacking order: a masked window below
// another keeps only its uncovered parts painted, and a window above a
// masked one keeps its own pixels.
class WindowMask {
public:
    enum class Reason { none, excluded, own, privateBrowsing };
    using ProcessNames = std::function<QString(qint64 pid)>;

    // The grey every masked pixel gets; all four bytes equal, so it is the
    // same colour in every pixel layout.
    static constexpr uchar maskByte = 0x5a;

    explicit WindowMask(MaskRules rules, ProcessNames processNames = {});

    Reason reasonFor(const VisibleWindow &window) const;
    // The name the index records for `window`'s application: its program,
    // else its class.
    QString applicationName(const VisibleWindow &window) const;
    // Masks `frame` in place. A frame whose windows are not known is left
    // as it is.
    MaskOutcome apply(Frame &frame) const;

    // Titles that mark a window of the common browsers as private.
    static bool isPrivateBrowsingTitle(const QString &title);

private:
    MaskRules m_rules;
    ProcessNames m_processNames;
};

} // namespace kestrova
