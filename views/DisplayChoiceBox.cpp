#include "views/DisplayChoiceBox.h"

#include "capture/DisplayChoice.h"
#include "foundation/Preferences.h"

namespace kestrova {

DisplayChoiceBox::DisplayChoiceBox(Preferences &preferences, QWidget *parent)
    : QComboBox(parent)
    , m_preferences(preferences) {
    addItem(QStringLiteral("First display"), displayChoiceName(DisplayChoice::first));
    addItem(QStringLiteral("All displays"), displayChoiceName(DisplayChoice::all));
    setToolTip(QStringLiteral("All displays: each capture shows every monitor as they are laid "
                              "out, in one picture. With screen sharing on Wayland, takes effect "
                              "the next time recording starts."));
    showStored();
    connect(this, &QComboBox::activated, this, [this](int index) {
        const QString chosen = itemData(index).toString();
        // The first display is what an untouched setting means: no key.
        if (chosen == displayChoiceName(DisplayChoice::first))
            m_preferences.remove(prefkeys::recordDisplays);
        else
            m_preferences.setValue(prefkeys::recordDisplays, chosen);
    });
    connect(&m_preferences, &Preferences::valueChanged, this, [this](const QString &key) {
        if (key == prefkeys::recordDisplays)
            showStored();
    });
}

QString DisplayChoiceBox::label() {
    return QStringLiteral("Record:");
}

void DisplayChoiceBox::showStored() {
    setCurrentIndex(findData(displayChoiceName(storedDisplayChoice(m_preferences))));
}

} // namespace kestrova
