#pragma once

#include "foundation/Result.h"

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QVariantMap>

#include <memory>

namespace kestrova {

class Recorder;
namespace textindex {
class SearchWorker;
}

// One row of a D-Bus search: (time, application, file, line), the time in
// seconds since 1970 (0: unknown), the file as `kestrova search` prints it.
struct BusMatch {
    qint64 time = 0;
    QString application;
    QString file;
    QString line;
};
QDBusArgument &operator<<(QDBusArgument &argument, const BusMatch &match);
const QDBusArgument &operator>>(const QDBusArgument &argument, BusMatch &match);

// The recorder on the user's session bus, for scripts and other programs:
// its status with a change signal, pause and resume, and text search, under
// the application id at desktopids::recorderPath. Served by whichever
// process holds the recorder, like the control socket; the session bus is
// the user's own, so no other user reaches it. Main thread only; searches
// run on a thread of their own with their own connection and are answered
// later.
class RecorderBus : public QObject {
    Q_OBJECT
public:
    // Registers on `bus` under the application id; answers why it cannot
    // (no bus, or the name held by another process).
    static Result<std::unique_ptr<RecorderBus>> publish(Recorder &recorder, QDBusConnection bus);
    // publish() on the user's session bus, when there is one; a failure
    // (the name held by another process) is logged once and changes nothing
    // else (recording goes on).
    static std::unique_ptr<RecorderBus> publishOnSessionBus(Recorder &recorder);

    ~RecorderBus() override;

    // The status as `Status` answers it.
    QVariantMap status() const;

    // The adaptor's work.
    void pause(const QString &duration, const QDBusMessage &message);
    void resume();
    void search(const QString &query, int limit, const QDBusMessage &message);

signals:
    void statusChanged(const QVariantMap &status);

private:
    RecorderBus(Recorder &recorder, QDBusConnection bus);
    void announceIfChanged();

    Recorder &m_recorder;
    QDBusConnection m_bus;
    QVariantMap m_announced; // the status last signalled
    bool m_ownsName = false;
    std::unique_ptr<textindex::SearchWorker> m_searches;
};

// The interface as D-Bus sees it; the work is RecorderBus's.
class RecorderBusAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "app.kestrova.Kestrova.Recorder")
public:
    explicit RecorderBusAdaptor(RecorderBus *parent);

public slots:
    QVariantMap Status();
    qint64 Pause(const QString &duration, const QDBusMessage &message);
    void Resume();
    QList<kestrova::BusMatch> Search(const QString &query, int limit, const QDBusMessage &message);

signals:
    void StatusChanged(const QVariantMap &status);

private:
    RecorderBus *m_bus;
};

} // namespace kestrova

Q_DECLARE_METATYPE(kestrova::BusMatch)
