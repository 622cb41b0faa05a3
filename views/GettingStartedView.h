#pragma once

#include <QWidget>

namespace kestrova {

// Placeholder; the real view replaces this file.
class GettingStartedView : public QWidget {
    Q_OBJECT
public:
    explicit GettingStartedView(QWidget *parent = nullptr);
};

} // namespace kestrova
