#include "StorageOutlookWatch.h"

#include "archive/CompactionKeeper.h"
#include "foundation/MainQueue.h"
#include "foundation/Preferences.h"
#include "foundation/Workers.h"
#include "foundation/WorkingDirectory.h"
#include "store/PersistenceController.h"
#include "views/Clock.h"

#include <QPointer>
#include <QTimer>

namespace kestrova {

StorageOutlookWatch::StorageOutlookWatch(PersistenceController &store, Preferences &preferences,
                                         QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_preferences(preferences)
    , m_timer(new QTimer(this)) {
    m_timer->setInterval(intervalMs);
    connect(m_timer, &QTimer::timeout, this, &StorageOutlookWatch::refresh);
    connect(&m_store, &PersistenceController::slicesDeleted, this, &StorageOutlookWatch::refresh);
    connect(&m_preferences, &Preferences::valueChanged, this, [this](const QString &key) {
        if (key == prefkeys::compactAfterDays || key == prefkeys::workingDirectoryBookmark)
            refresh();
    });
}

void StorageOutlookWatch::start() {
    m_timer->start();
    refresh();
}

bool StorageOutlookWatch::compacting() const {
    return m_preferences.storedValue(prefkeys::compactAfterDays).toInt() > 0;
}

QString StorageOutlookWatch::tooltipLine() const {
    if (!m_outlook || m_outlook->summary().isEmpty())
        return {};
    QString line = QStringLiteral("Captures: ") + m_outlook->summary();
    if (m_outlook->suggestsCompaction() && !compacting())
        line += QStringLiteral(". Compacting older captures (Settings ▸ Storage) would make room.");
    return line;
}

void StorageOutlookWatch::refresh() {
    const quint64 request = ++m_request;
    // The folder's disk is the one that fills; the index lives elsewhere.
    QString folder;
    if (Result<QUrl> resolved = resolveWorkingFolder(
            m_preferences.storedValue(prefkeys::workingDirectoryBookmark).toByteArray(),
            m_preferences))
        folder = resolved->toLocalFile();
    QPointer<StorageOutlookWatch> self(this);
    workers::start(
        [self, request, folder, today = Clock::now().date(), path = m_store.storePath()] {
            Result<StorageOutlook> outlook = measureStorageOutlook(path, folder, today);
            mainqueue::async([self, request, outlook = std::move(outlook)] {
                if (!self || request != self->m_request)
                    return;
                self->m_outlook = outlook;
                emit self->changed();
            });
        });
}

} // namespace kestrova
