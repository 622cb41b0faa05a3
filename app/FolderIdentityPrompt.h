#pragma once

#include <QByteArray>
#include <QMessageBox>
#include <QObject>
#include <QPointer>

#include <functional>

class QWidget;

namespace kestrova {

class Preferences;

// Asks the user, in the window, when another folder stands at the path of
// the chosen capture folder (the chosen one was moved away and something
// else put there). Until the user says it is the right one, nothing is
// written into it. "Use This Folder" chooses it; "Not Now" leaves the
// captures failing with the reason shown and is not asked again for the same
// bookmark in this session.
class FolderIdentityPrompt : public QObject {
    Q_OBJECT
public:
    using ParentWindow = std::function<QWidget *()>;
    FolderIdentityPrompt(Preferences &preferences, ParentWindow parentWindow,
                         QObject *parent = nullptr);

    // Looks at the stored bookmark and asks if its folder was replaced.
    // Cheap when there is nothing to ask; call at start and after a failed tick.
    void check();
    // The question on screen, if any (for tests).
    QMessageBox *question() const { return m_question; }

private:
    Preferences &m_preferences;
    ParentWindow m_parentWindow;
    QPointer<QMessageBox> m_question;
    QByteArray m_declined; // the bookmark the user said "Not Now" for
};

} // namespace kestrova
