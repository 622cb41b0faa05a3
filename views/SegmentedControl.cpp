#include "SegmentedControl.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QToolButton>

namespace kestrova {

SegmentedControl::SegmentedControl(const QString &accessibleName, QWidget *parent)
    : QWidget(parent)
    , m_group(new QButtonGroup(this))
    , m_layout(new QHBoxLayout(this)) {
    setAccessibleName(accessibleName);
    m_group->setExclusive(true);
    m_layout->setContentsMargins(0, 0, 0, 0);
    // Joined segments read as one control.
    m_layout->setSpacing(0);
    connect(m_group, &QButtonGroup::idClicked, this, &SegmentedControl::segmentChosen);
}

void SegmentedControl::addSegment(int id, const QString &title, const QIcon &icon,
                                  const QString &toolTip) {
    auto *button = new QToolButton(this);
    button->setText(title);
    button->setIcon(icon);
    button->setToolTip(toolTip);
    button->setCheckable(true);
    button->setAutoRaise(false);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setFocusPolicy(Qt::TabFocus);
    button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_group->addButton(button, id);
    m_layout->addWidget(button);
}

void SegmentedControl::setCurrentId(int id) {
    if (QAbstractButton *button = m_group->button(id))
        button->setChecked(true);
}

int SegmentedControl::currentId() const {
    return m_group->checkedId();
}

QToolButton *SegmentedControl::segment(int id) const {
    return qobject_cast<QToolButton *>(m_group->button(id));
}

QList<QToolButton *> SegmentedControl::segments() const {
    QList<QToolButton *> list;
    for (int i = 0; i < m_layout->count(); ++i) {
        if (auto *button = qobject_cast<QToolButton *>(m_layout->itemAt(i)->widget()))
            list.append(button);
    }
    return list;
}

} // namespace kestrova
