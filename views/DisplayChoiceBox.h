#pragma once

#include <QComboBox>

namespace kestrova {

class Preferences;

// "First display" or "All displays": which displays each capture shows. Reads
// and writes the choice in `preferences`; the next capture follows it. Shows
// a change made elsewhere (another window, the preferences file).
class DisplayChoiceBox : public QComboBox {
    Q_OBJECT
public:
    explicit DisplayChoiceBox(Preferences &preferences, QWidget *parent = nullptr);
    static QString label(); // "Record:"

private:
    void showStored();
    Preferences &m_preferences;
};

} // namespace kestrova
