#include "archive/CompactionKeeper.h"
#include "foundation/ThreadHandOver.h"

#include "foundation/Log.h"

#include <QDateTime>
#include <QThread>
#include <QTimer>

namespace kestrova {

CompactionKeeper::CompactionKeeper(QString storePath, Preferences &preferences, QObject *parent)
    : QObject(parent)
    , m_storePath(std::move(storePath))
    , m_preferences(preferences)
    , m_timer(new QTimer(this)) {
    qRegisterMetaType<Result<Compaction::Report>>();
    m_timer->setInterval(intervalMs);
    connect(m_timer, &QTimer::timeout, this, &CompactionKeeper::checkNow);
    // Turned on (or to fewer days) applies at once, not at the next hour.
    connect(&m_preferences, &Preferences::valueChanged, this, [this](const QString &key) {
        if (key == prefkeys::compactAfterDays)
            checkNow();
    });
}

CompactionKeeper::~CompactionKeeper() {
    // Stops between archives; an archive under way is finished or rolled back
    // by the journal either way.
    m_cancel->store(true);
    if (m_worker != nullptr) {
        m_worker->wait();
        delete m_worker;
    }
}

void CompactionKeeper::start() {
    m_timer->start();
    checkNow();
}

void CompactionKeeper::checkNow() {
    const qint64 days = m_preferences.storedValue(prefkeys::compactAfterDays).toLongLong();
    if (days <= 0 || (m_worker != nullptr && m_worker->isRunning()))
        return;
    delete m_worker;
    Compaction::Options options;
    options.before = QDateTime::currentSecsSinceEpoch() - days * 86400;
    options.cancel = m_cancel.get();
    m_worker = QThread::create([this, options, path = m_storePath, cancel = m_cancel] {
        Result<Compaction::Report> report = Compaction::run(path, options);
        if (!report)
            logLine(QStringLiteral("Compaction: ") + report.failure().describe());
        if (cancel->load())
            return;
        QMetaObject::invokeMethod(this, handover::wrap([this, report] { emit finished(report); }),
                                  Qt::QueuedConnection);
    });
    m_worker->start(QThread::IdlePriority);
}

} // namespace kestrova
