#include "WheelGuard.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>
#include <QWidget>

namespace kestrova {

void WheelGuard::holdFocusFromWheel(QWidget *page) {
    // One guard per page, owned by it.
    auto *guard = page->findChild<WheelGuard *>(QString(), Qt::FindDirectChildrenOnly);
    if (guard == nullptr)
        guard = new WheelGuard(page);
    const auto guardField = [guard](QWidget *field) {
        // Qt::WheelFocus would let the wheel itself give the focus.
        field->setFocusPolicy(Qt::StrongFocus);
        field->removeEventFilter(guard);
        field->installEventFilter(guard);
    };
    for (QAbstractSpinBox *spin : page->findChildren<QAbstractSpinBox *>())
        guardField(spin);
    for (QComboBox *combo : page->findChildren<QComboBox *>())
        guardField(combo);
    for (QAbstractSlider *slider : page->findChildren<QAbstractSlider *>()) {
        // A scroll bar is meant for the wheel.
        if (slider->inherits("QScrollBar"))
            continue;
        guardField(slider);
    }
}

bool WheelGuard::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::Wheel) {
        auto *field = qobject_cast<QWidget *>(watched);
        if (field != nullptr && !field->hasFocus()) {
            // Ignored, the event goes on to the parents: the scroll area.
            event->ignore();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace kestrova
