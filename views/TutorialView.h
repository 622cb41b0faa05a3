#pragma once

#include <QWidget>

namespace kestrova {

// Placeholder; the real view replaces this file.
class TutorialView : public QWidget {
    Q_OBJECT
public:
    explicit TutorialView(QWidget *parent = nullptr);
};

} // namespace kestrova
