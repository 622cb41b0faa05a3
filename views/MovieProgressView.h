#pragma once

#include <QWidget>

namespace kestrova {

// Placeholder; the real view replaces this file.
class MovieProgressView : public QWidget {
    Q_OBJECT
public:
    explicit MovieProgressView(QWidget *parent = nullptr);
};

} // namespace kestrova
