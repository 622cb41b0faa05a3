#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>

#include <array>

class QLabel;
class QMenu;
class QPushButton;

namespace kestrova {

class PersistenceController;
class PrivacySettingsView;
class StorageSettingsView;
class DisplayChoiceBox;
class Surface;

// The settings mode: the engine's current capture interval, the "Change
// Rate" menu that restarts recording at a new interval, and the links to the
// terms and the privacy policy. Keeps and persists nothing. `surface` must
// outlive the view.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    struct RateChoice {
        QString text;
        double intervalSeconds;
    };
    static const std::array<RateChoice, 6> &rateChoices();
    static QString currentRateText(double intervalSeconds);
    static QUrl termsOfServiceUrl();
    static QUrl privacyPolicyUrl();

    explicit SettingsView(Surface &surface, QWidget *parent = nullptr);
    // With the privacy settings below the links (exclusions, retention,
    // deletion, space used) and the storage settings (compaction, what a
    // day costs). `store` must outlive the view.
    SettingsView(Surface &surface, PersistenceController &store, QWidget *parent = nullptr);

    QLabel *currentRateLabel() const { return m_rateLabel; }
    QMenu *rateMenu() const { return m_rateMenu; }
    QPushButton *changeRateButton() const { return m_changeRateButton; }
    DisplayChoiceBox *displayChoice() const { return m_displayChoice; }
    QLabel *termsLink() const { return m_termsLink; }
    QLabel *privacyLink() const { return m_privacyLink; }
    PrivacySettingsView *privacySettings() const { return m_privacySettings; }
    StorageSettingsView *storageSettings() const { return m_storageSettings; }

private:
    void updateRate();

    Surface &m_surface;
    QLabel *m_rateLabel;
    QPushButton *m_changeRateButton;
    QMenu *m_rateMenu;
    DisplayChoiceBox *m_displayChoice;
    QLabel *m_termsLink;
    QLabel *m_privacyLink;
    PrivacySettingsView *m_privacySettings = nullptr;
    StorageSettingsView *m_storageSettings = nullptr;
};

} // namespace kestrova
