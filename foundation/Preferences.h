#pragma once

#include <QByteArray>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QSettings;

namespace kestrova {

// Every preference key, spelled exactly as stored.
namespace prefkeys {
inline const QString workingDirectoryBookmark = QStringLiteral("workingDirectoryBookmark");
inline const QString showGettingStarted = QStringLiteral("showGettingStarted");
inline const QString pickedFolder = QStringLiteral("pickedFolder");
inline const QString hasViewedTutorial = QStringLiteral("hasViewedTutorial");
inline const QString processCompletedCount =
    QStringLiteral("com.mornavex.quillon.processCompletedCountKey");
inline const QString lastVersionPromptedForReview =
    QStringLiteral("com.mornavex.quillon.lastVersionPromptedForReviewKey");
} // namespace prefkeys

enum class PreferenceKind { boolean, integer, text, data };

struct PreferenceSpec {
    QString key;
    PreferenceKind kind;
    QVariant defaultValue; // invalid for "absent"
};

// The six keys with their kinds and defaults. No default is written to the
// store; a key never written reads as the default given here.
const std::vector<PreferenceSpec> &preferenceRegistry();
const PreferenceSpec *findPreference(const QString &key);

// The user's preferences, one INI file per user. Reads and writes are safe
// from any thread; writes go to disk at once. `valueChanged` is emitted on the
// writing thread; receivers on other threads get it queued.
class Preferences : public QObject {
    Q_OBJECT
public:
    // $XDG_CONFIG_HOME/Kestrova/Kestrova.conf, opened on first use.
    static Preferences &standard();
    static QString standardFilePath();

    explicit Preferences(const QString &filePath, QObject *parent = nullptr);
    ~Preferences() override;

    QString filePath() const;
    // Invalid QVariant when the key was never written.
    QVariant storedValue(const QString &key) const;
    void setValue(const QString &key, const QVariant &value);
    void remove(const QString &key);
    // Forgets every key; for a fresh start in tests and tools.
    void clear();

signals:
    void valueChanged(const QString &key);

private:
    void syncPrivately();
    // Guards m_settings: QSettings is not thread-safe, and ticks read the
    // pause and the exclusions from worker threads. Never held while
    // valueChanged is emitted, so observers may read preferences again.
    mutable std::mutex m_mutex;
    std::unique_ptr<QSettings> m_settings;
};

namespace detail {
template <typename T> T fromVariant(const QVariant &value, const T &fallback);
template <> bool fromVariant(const QVariant &value, const bool &fallback);
template <> qint64 fromVariant(const QVariant &value, const qint64 &fallback);
template <> QByteArray fromVariant(const QVariant &value, const QByteArray &fallback);
template <>
std::optional<QString> fromVariant(const QVariant &value, const std::optional<QString> &fallback);
QVariant toVariant(bool value);
QVariant toVariant(qint64 value);
QVariant toVariant(const QByteArray &value);
QVariant toVariant(const std::optional<QString> &value);
} // namespace detail

// A field backed by one preference: reads the stored value or the declared
// default, writes through at once, and learns about writes to the same key
// made by any other field in the process.
template <typename T> class PreferenceField {
public:
    PreferenceField(QString key, T defaultValue, Preferences &store = Preferences::standard())
        : m_store(&store)
        , m_key(std::move(key))
        , m_default(std::move(defaultValue)) {}

    const QString &key() const { return m_key; }
    T value() const { return detail::fromVariant<T>(m_store->storedValue(m_key), m_default); }
    void set(const T &value) { m_store->setValue(m_key, detail::toVariant(value)); }

    // Calls `handler` on `context`'s thread after each write of this key,
    // for as long as `context` lives.
    QMetaObject::Connection onChanged(QObject *context, std::function<void()> handler) const {
        return QObject::connect(
            m_store, &Preferences::valueChanged, context,
            [key = m_key, handler = std::move(handler)](const QString &changed) {
                if (changed == key)
                    handler();
            });
    }

private:
    Preferences *m_store;
    QString m_key;
    T m_default;
};

} // namespace kestrova
