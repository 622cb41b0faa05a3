#pragma once

#include "foundation/Preferences.h"

#include <QByteArray>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace kestrova {

// The first-run folder chooser, shown as a sheet while "showGettingStarted"
// is true. Picking a folder stores its bookmark, ends onboarding for good and
// posts "updatedFolderLocation". A folder that cannot be bookmarked or is
// read-only is refused with a message in the view; onboarding goes on. While "pickedFolder" is true
// a hint popover points at the button; pressing the button, or closing the hint any other way,
// retires it for good.
class GettingStartedView : public QWidget {
    Q_OBJECT
public:
    // Asks the user for a folder; answers nothing when the user cancelled.
    // Must be modal: the button's action goes on only after the answer.
    using FolderChooser =
        std::function<std::optional<QUrl>(QWidget *parent, const QString &message)>;

    static constexpr int widthPx = 460;
    static constexpr int heightPx = 320;

    explicit GettingStartedView(QWidget *parent = nullptr);
    GettingStartedView(Preferences &preferences, FolderChooser chooser, QWidget *parent = nullptr);
    ~GettingStartedView() override;

    // The desktop's folder dialog, with folder creation allowed.
    static std::optional<QUrl> chooseFolderWithDialog(QWidget *parent, const QString &message);
    static QString dialogMessage();

    // The hint popover, while it is on screen; for the owner and for tests.
    QWidget *hintPopover() const { return m_hint; }

    // The "Pick Location" button's action.
    void pickLocation();
    // The "Start in ~/Pictures" button's action: the offered folder, made
    // (0700) when it is not there yet.
    void startInOfferedFolder();

    // The folder offered at once: the desktop's pictures folder, else home.
    static QString offeredFolder();
    void setOfferedFolderForTesting(const QString &folder);
    QString offeredFolderShown() const { return m_offered; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateHint();
    void showProblem(const QString &text);
    void placeHint();
    void useFolder(const QUrl &chosen);

    Preferences &m_preferences;
    PreferenceField<QByteArray> m_workingDirectoryBookmark;
    PreferenceField<bool> m_showGettingStarted;
    PreferenceField<bool> m_hasNotPickedFolder;
    FolderChooser m_chooser;

    QString m_offered; // the folder the start button uses
    QLabel *m_intro;
    QLabel *m_message;
    QPushButton *m_start;
    QPushButton *m_pickLocation;
    QLabel *m_problem; // why the chosen folder cannot be used
    QPointer<QWidget> m_hint;
};

} // namespace kestrova
