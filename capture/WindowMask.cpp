#include "WindowMask.h"

#include "capture/RecordingGate.h"
#include "foundation/Preferences.h"
#include "foundation/ProcessName.h"

#include <QCoreApplication>

#include <cstring>
#include <unistd.h>

namespace kestrova {

namespace {

// `from` without the part `cut` covers: up to four rectangles.
void subtract(const QRect &from, const QRect &cut, std::vector<QRect> &into) {
    const QRect overlap = from.intersected(cut);
    if (overlap.isEmpty()) {
        into.push_back(from);
        return;
    }
    if (overlap.top() > from.top())
        into.emplace_back(QPoint(from.left(), from.top()), QPoint(from.right(), overlap.top() - 1));
    if (overlap.bottom() < from.bottom())
        into.emplace_back(QPoint(from.left(), overlap.bottom() + 1),
                          QPoint(from.right(), from.bottom()));
    if (overlap.left() > from.left())
        into.emplace_back(QPoint(from.left(), overlap.top()),
                          QPoint(overlap.left() - 1, overlap.bottom()));
    if (overlap.right() < from.right())
        into.emplace_back(QPoint(overlap.right() + 1, overlap.top()),
                          QPoint(from.right(), overlap.bottom()));
}

void paint(Frame &frame, const QRect &area) {
    // A source hands every frame storage of its own (a shared memory segment
    // or a reply buffer nobody else reads), so painting it changes no other.
    auto *pixels = const_cast<uchar *>(frame.pixels);
    const std::size_t bytes = std::size_t(area.width()) * 4;
    for (int y = area.top(); y <= area.bottom(); ++y)
        std::memset(pixels + std::size_t(y) * std::size_t(frame.strideBytes) +
                        std::size_t(area.left()) * 4,
                    WindowMask::maskByte, bytes);
}

bool containsName(const QStringList &names, const QString &name) {
    return !name.isEmpty() && names.contains(name, Qt::CaseInsensitive);
}

} // namespace

MaskRules MaskRules::current(const Preferences &preferences) {
    MaskRules rules;
    rules.excludedApplications =
        preferences.storedValue(prefkeys::excludedApplications).toStringList();
    rules.excludedApplications.removeAll(QString());
    const QVariant privateBrowsing = preferences.storedValue(prefkeys::maskPrivateBrowsing);
    rules.privateBrowsing = !privateBrowsing.isValid() || privateBrowsing.toBool();
    rules.ownPid = ::getpid();
    rules.ownClasses = QStringList{QStringLiteral("Kestrova")};
    return rules;
}

WindowMask::WindowMask(MaskRules rules, ProcessNames processNames)
    : m_rules(std::move(rules))
    , m_processNames(processNames ? std::move(processNames) : ProcessNames(&processName)) {}

bool WindowMask::isPrivateBrowsingTitle(const QString &title) {
    // Firefox ("— Private Browsing"), Edge ("[InPrivate]"), Chrome and
    // Chromium ("(Incognito)"); the words as the browsers write them.
    for (const char *marker : {"Private Browsing", "InPrivate", "Incognito"}) {
        if (title.contains(QLatin1String(marker)))
            return true;
    }
    return false;
}

QString WindowMask::applicationName(const VisibleWindow &window) const {
    const QString program = m_processNames(window.pid);
    if (!program.isEmpty())
        return program;
    return window.className.isEmpty() ? window.instanceName : window.className;
}

WindowMask::Reason WindowMask::reasonFor(const VisibleWindow &window) const {
    if ((m_rules.ownPid > 0 && window.pid == m_rules.ownPid) ||
        containsName(m_rules.ownClasses, window.className))
        return Reason::own;
    if (!m_rules.excludedApplications.isEmpty() &&
        (containsName(m_rules.excludedApplications, window.className) ||
         containsName(m_rules.excludedApplications, window.instanceName) ||
         containsName(m_rules.excludedApplications, m_processNames(window.pid))))
        return Reason::excluded;
    if (m_rules.privateBrowsing && isPrivateBrowsingTitle(window.title))
        return Reason::privateBrowsing;
    return Reason::none;
}

MaskOutcome WindowMask::apply(Frame &frame) const {
    MaskOutcome outcome;
    if (!frame.windowsKnown || !frame.isValid())
        return outcome;
    const QRect whole(0, 0, frame.width, frame.height);
    std::vector<QRect> above; // what the windows seen so far cover
    std::vector<QRect> visible, next;
    std::vector<QRect> toPaint;
    for (const VisibleWindow &window : frame.windows) {
        const QRect rect = window.rect.intersected(whole);
        const Reason reason = reasonFor(window);
        if (window.vanishing) {
            // Where it was may still show it, whatever lies above it now.
            if (reason != Reason::none && !rect.isEmpty()) {
                ++outcome.maskedWindows;
                toPaint.push_back(rect);
            }
            continue;
        }
        if (window.focused) {
            if (reason == Reason::excluded) {
                if (rect.contains(whole))
                    outcome.excludedFullScreen = applicationName(window);
            } else {
                const QString name = applicationName(window);
                if (!name.isEmpty())
                    outcome.focused = RunningApplication{name};
            }
        }
        if (reason != Reason::none && !rect.isEmpty()) {
            visible.assign(1, rect);
            for (const QRect &cover : above) {
                next.clear();
                for (const QRect &part : visible)
                    subtract(part, cover, next);
                visible.swap(next);
                if (visible.empty())
                    break;
            }
            if (!visible.empty())
                ++outcome.maskedWindows;
            toPaint.insert(toPaint.end(), visible.begin(), visible.end());
        }
        if (!rect.isEmpty())
            above.push_back(rect);
    }
    if (outcome.excludedFullScreen)
        return outcome;
    for (const QRect &area : toPaint)
        paint(frame, area);
    return outcome;
}

} // namespace kestrova
