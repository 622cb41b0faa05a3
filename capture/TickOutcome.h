#pragma once

#include "foundation/Result.h"

#include <QMetaType>
#include <QUrl>

namespace kestrova {

// How one capture tick ended, as the recorder's status shows it.
struct TickOutcome {
    enum class Kind {
        saved,   // a file was written and handed to the index
        failed,  // nothing usable was written; `failure` says why
        skipped, // the tick was told to write nothing (paused, locked, excluded application)
    };
    Kind kind = Kind::failed;
    QUrl file;         // saved only
    qint64 second = 0; // the capture second (saved) or the firing second
    Failure failure;   // failed: the reason; skipped: what the tick was skipped for
};

} // namespace kestrova

Q_DECLARE_METATYPE(kestrova::TickOutcome)
