#pragma once

#include "foundation/Result.h"

#include <QByteArray>
#include <QUrl>

class QWidget;

namespace kestrova {

class Preferences;

// Choosing the working folder, as the first-run chooser and the File menu's
// "Choose Capture Folder…" both do it.
class CaptureFolderChoice {
public:
    // The folder's bookmark, or why Kestrova cannot use it: a folder that
    // cannot be remembered or written to would leave a recording that never
    // saves anything. The failure's message is for the user, its detail the
    // log line.
    static Result<QByteArray> check(const QUrl &folder);

    // Stores the bookmark of an accepted folder, ends onboarding and posts
    // "updatedFolderLocation", as the first-run chooser does.
    static void store(const QUrl &folder, const QByteArray &bookmark, Preferences &preferences);

    // The menu's action: asks for a folder with the folder picker, checks and
    // stores it. Answers the folder, or why it was not taken (an empty
    // message when the user cancelled).
    static Result<QUrl> chooseAndStore(QWidget *parent, Preferences &preferences);
};

} // namespace kestrova
