#include "Preferences.h"

#include "foundation/Log.h"
#include "foundation/PrivateFiles.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

namespace kestrova {

const std::vector<PreferenceSpec> &preferenceRegistry() {
    static const std::vector<PreferenceSpec> registry = {
        {prefkeys::workingDirectoryBookmark, PreferenceKind::data, QByteArray()},
        {prefkeys::showGettingStarted, PreferenceKind::boolean, true},
        {prefkeys::pickedFolder, PreferenceKind::boolean, true},
        {prefkeys::hasViewedTutorial, PreferenceKind::boolean, false},
        {prefkeys::processCompletedCount, PreferenceKind::integer, qint64(0)},
        {prefkeys::lastVersionPromptedForReview, PreferenceKind::text, QVariant()},
    };
    return registry;
}

const PreferenceSpec *findPreference(const QString &key) {
    for (const PreferenceSpec &spec : preferenceRegistry()) {
        if (spec.key == key)
            return &spec;
    }
    return nullptr;
}

QString Preferences::standardFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Kestrova/Kestrova.conf");
}

Preferences &Preferences::standard() {
    static Preferences preferences(standardFilePath());
    return preferences;
}

Preferences::Preferences(const QString &filePath, QObject *parent)
    : QObject(parent)
    , m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat)) {
    if (Result<void> made = privatefiles::makeFolder(QFileInfo(filePath).absolutePath()); !made)
        logLine(made.failure().describe());
}

void Preferences::syncPrivately() {
    // QSettings replaces the file through a temporary copy that takes over
    // the mode of the file it replaces: a file that exists 0600 stays so.
    // Called with m_mutex held.
    if (Result<void> prepared = privatefiles::ensurePrivateFile(m_settings->fileName()); !prepared)
        logLine(prepared.failure().describe());
    m_settings->sync();
}

Preferences::~Preferences() = default;

QString Preferences::filePath() const {
    return m_settings->fileName();
}

QVariant Preferences::storedValue(const QString &key) const {
    std::lock_guard lock(m_mutex);
    // Picks up writes made by another Kestrova process (e.g. `kestrova folder`).
    m_settings->sync();
    return m_settings->value(key);
}

void Preferences::setValue(const QString &key, const QVariant &value) {
    {
        std::lock_guard lock(m_mutex);
        if (value.isValid())
            m_settings->setValue(key, value);
        else
            m_settings->remove(key);
        syncPrivately();
    }
    emit valueChanged(key);
}

void Preferences::remove(const QString &key) {
    setValue(key, QVariant());
}

void Preferences::clear() {
    QStringList keys;
    {
        std::lock_guard lock(m_mutex);
        keys = m_settings->allKeys();
        m_settings->clear();
        syncPrivately();
    }
    for (const QString &key : keys)
        emit valueChanged(key);
}

namespace detail {
template <> bool fromVariant(const QVariant &value, const bool &fallback) {
    if (!value.isValid())
        return fallback;
    // INI files hold text; accept what QSettings and people write.
    const QString text = value.toString().trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("1"))
        return true;
    if (text == QLatin1String("false") || text == QLatin1String("0"))
        return false;
    return fallback;
}

template <> qint64 fromVariant(const QVariant &value, const qint64 &fallback) {
    if (!value.isValid())
        return fallback;
    bool ok = false;
    const qint64 number = value.toString().trimmed().toLongLong(&ok);
    return ok ? number : fallback;
}

template <> QByteArray fromVariant(const QVariant &value, const QByteArray &fallback) {
    if (!value.isValid() || value.typeId() != QMetaType::QByteArray)
        return fallback;
    return value.toByteArray();
}

template <>
std::optional<QString> fromVariant(const QVariant &value, const std::optional<QString> &fallback) {
    if (!value.isValid())
        return fallback;
    return value.toString();
}

QVariant toVariant(bool value) {
    return value;
}

QVariant toVariant(qint64 value) {
    return value;
}

QVariant toVariant(const QByteArray &value) {
    return value;
}

QVariant toVariant(const std::optional<QString> &value) {
    return value ? QVariant(*value) : QVariant();
}
} // namespace detail

} // namespace kestrova
