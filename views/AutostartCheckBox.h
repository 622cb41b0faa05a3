#pragma once

#include <QCheckBox>

namespace kestrova {

// "Start Kestrova when I log in": checked while the autostart entry exists;
// toggling writes or removes it. A failure unticks the box again and says why
// in its tooltip.
class AutostartCheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit AutostartCheckBox(QWidget *parent = nullptr);
    static QString label();
    // The program the entry starts; the running one unless set.
    static void setExecutableForTesting(const QString &path);

private:
    void apply(bool on);
};

} // namespace kestrova
