#pragma once

#include "foundation/Result.h"

#include <QString>

#include <functional>

class QObject;

namespace kestrova {

class PersistenceController;
class Preferences;

// What one pass of reconcileCaptures() found and did.
struct ReconcileReport {
    QString captureFolder;      // empty when no working folder is set
    int indexed = 0;            // capture files that got the row they lacked
    int temporariesRemoved = 0; // unfinished captures of ours that were removed
    int othersLeft = 0;         // captures without a row marked as another index's
};

// Brings the index back in step with the capture folder: every capture file
// ("<second>_screen_<n>.jpg") that no row knows gets one, with its time from
// the name and its application unknown, and the hidden temporary files an
// interrupted capture left behind are removed. Files that are not ours are
// never touched, and neither are captures marked as written for another
// index (another data folder recording into the same folder; see
// captureowner).
//
// Captures lose their row when the process dies between the file's rename
// and the row's commit, when the index cannot be written (disk full,
// read-only, locked) until the process ends, or when the index itself is
// lost (see PersistenceController::indexReplaced). This is the one place
// that mends all of them: run it at every start, by the app and by
// `kestrova record`, once the recorder lock is held (so no capture is being
// written meanwhile), and after the index was replaced.
//
// GUI-free; runs on the calling thread, which must be the main thread.
// No working folder set is not a failure (nothing to do).
Result<ReconcileReport> reconcileCaptures(PersistenceController &store, Preferences &preferences);

// Keeps the index whole for as long as `context` lives: whenever `store`
// replaces a lost or damaged index (PersistenceController::indexReplaced),
// the rows are built again from the capture files, and `tell` receives what
// happened in words for the user (the window's alert, the terminal).
void rebuildWhenIndexReplaced(PersistenceController &store, Preferences &preferences,
                              QObject *context, std::function<void(const Failure &)> tell);

// The same for a known capture folder.
Result<ReconcileReport> reconcileCaptureFolder(PersistenceController &store,
                                               const QString &captureFolder);

} // namespace kestrova
