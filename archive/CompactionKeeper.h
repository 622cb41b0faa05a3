#pragma once

#include "archive/Compaction.h"
#include "foundation/Preferences.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

class QThread;
class QTimer;

namespace kestrova {

namespace prefkeys {
// Compact captures older than this many days into video archives; 0 or
// absent: never (captures stay JPEG files until the user asks).
inline const QString compactAfterDays = QStringLiteral("compactAfterDays");
} // namespace prefkeys

// Runs the compaction the user turned on at start and every hour, on a
// thread of its own at idle priority with a connection of its own. Off by
// default. The thread is asked to stop and joined when the keeper goes.
class CompactionKeeper : public QObject {
    Q_OBJECT
public:
    CompactionKeeper(QString storePath, Preferences &preferences, QObject *parent = nullptr);
    ~CompactionKeeper() override;

    void start();
    // One run in the background unless one is under way; `finished` follows.
    void checkNow();
    static constexpr int intervalMs = 3600 * 1000;

signals:
    void finished(const kestrova::Result<kestrova::Compaction::Report> &report);

private:
    QString m_storePath;
    Preferences &m_preferences;
    QTimer *m_timer;
    QThread *m_worker = nullptr;
    std::shared_ptr<std::atomic<bool>> m_cancel = std::make_shared<std::atomic<bool>>(false);
};

} // namespace kestrova

Q_DECLARE_METATYPE(kestrova::Result<kestrova::Compaction::Report>)
