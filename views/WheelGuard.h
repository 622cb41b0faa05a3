#pragma once

#include <QObject>

class QWidget;

namespace kestrova {

// Keeps the mouse wheel from changing settings by accident: a page that
// scrolls passes over spin boxes, combo boxes and sliders, and a wheel turn
// meant for the page must not change the field that happens to be under the
// pointer. Such a field takes the focus only by a click or Tab and ignores
// the wheel until it has the focus, so the wheel scrolls the page instead.
class WheelGuard : public QObject {
    Q_OBJECT
public:
    // Guards every spin box, combo box and slider under `page`, now there.
    static void holdFocusFromWheel(QWidget *page);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    using QObject::QObject;
};

} // namespace kestrova
