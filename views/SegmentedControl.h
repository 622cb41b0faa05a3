#pragma once

#include <QIcon>
#include <QString>
#include <QWidget>

class QButtonGroup;
class QHBoxLayout;
class QToolButton;

namespace kestrova {

// A row of joined, mutually exclusive toggle buttons: the platform's
// segmented picker. Each segment carries an integer id chosen by the owner.
class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedControl(const QString &accessibleName, QWidget *parent = nullptr);

    void addSegment(int id, const QString &title, const QIcon &icon, const QString &toolTip = {});
    // Selects without emitting segmentChosen.
    void setCurrentId(int id);
    int currentId() const; // -1 before any selection
    QToolButton *segment(int id) const;
    QList<QToolButton *> segments() const;

signals:
    // The user picked a segment (also the one already selected).
    void segmentChosen(int id);

private:
    QButtonGroup *m_group;
    QHBoxLayout *m_layout;
};

} // namespace kestrova
