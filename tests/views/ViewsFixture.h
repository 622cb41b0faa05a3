#pragma once

#include "foundation/Bookmark.h"
#include "foundation/Preferences.h"
#include "store/PersistenceController.h"
#include "views/Clock.h"

#include <QColor>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <memory>
#include <optional>

namespace kestrova::test {

// Points the per-user folders of this process at a fresh temporary folder, so
// preferences and analytics written by a test never meet another test's.
// Call before anything opens Preferences::standard().
inline QString isolateUserFolders() {
    static QTemporaryDir home;
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        const QString folder = home.path() + QLatin1Char('/') + QString::fromLatin1(name);
        QDir().mkpath(folder);
        qputenv(name, QFile::encodeName(folder));
    }
    // Day strings and dates in the fixtures are written in US English.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    return home.path();
}

// Seconds since 1970 of a local wall-clock moment in the test's time zone.
inline qint64 localSeconds(int year, int month, int day, int hour, int minute, int second = 0) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second)).toSecsSinceEpoch();
}

inline void fixClock(qint64 seconds) {
    Clock::setSourceForTesting([seconds] { return QDateTime::fromSecsSinceEpoch(seconds); });
}

// A real store file and a real working folder with its capture folder.
class StoreFixture {
public:
    StoreFixture() {
        auto opened = PersistenceController::open(m_dir.path() + QStringLiteral("/Tessaly.sqlite"));
        if (auto *store = opened.ok() ? &opened.value() : nullptr)
            m_store = std::move(*store);
        QDir(m_dir.path()).mkpath(QStringLiteral("work/Kestrova"));
    }

    PersistenceController &store() { return *m_store; }
    bool isValid() const { return m_dir.isValid() && m_store != nullptr; }
    QString workingFolder() const { return m_dir.path() + QStringLiteral("/work"); }
    QString captureFolder() const { return workingFolder() + QStringLiteral("/Kestrova"); }

    // Stores the working folder's bookmark, as the first-run chooser does.
    void bookmarkWorkingFolder(Preferences &preferences = Preferences::standard()) {
        auto bytes = Bookmark::create(QUrl::fromLocalFile(workingFolder()));
        preferences.setValue(prefkeys::workingDirectoryBookmark, std::get<QByteArray>(bytes));
    }

    // A JPEG named as the engine names it, one colour with a frame so fitting
    // is visible in screenshots.
    QUrl writeJpeg(qint64 seconds, QSize size = {320, 180}, QColor color = {}) {
        if (!color.isValid())
            color = QColor::fromHsv(int((seconds * 37) % 360), 120, 220);
        QImage image(size, QImage::Format_RGB32);
        image.fill(color);
        QPainter painter(&image);
        painter.setPen(QPen(color.darker(160), std::max(2, size.width() / 80)));
        painter.drawRect(image.rect().adjusted(4, 4, -5, -5));
        painter.end();
        const QString path = captureFolder() + QStringLiteral("/%1_screen_1.jpg").arg(seconds);
        image.save(path, "JPEG");
        return QUrl::fromLocalFile(path);
    }

    // Records a capture with its file, as a tick does.
    QUrl capture(qint64 seconds, QSize size = {320, 180}) {
        const QUrl url = writeJpeg(seconds, size);
        (void)m_store->saveScreenshot(url, MediaTime{seconds, 1}, std::nullopt);
        return url;
    }

    // Records a capture whose file is not there.
    void captureWithoutFile(qint64 seconds) {
        const QUrl url =
            QUrl::fromLocalFile(captureFolder() + QStringLiteral("/%1_screen_1.jpg").arg(seconds));
        (void)m_store->saveScreenshot(url, MediaTime{seconds, 1}, std::nullopt);
    }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<PersistenceController> m_store;
};

inline QString artifactsDir() {
    QString dir = qEnvironmentVariable("KESTROVA_ARTIFACTS_DIR");
    if (dir.isEmpty())
        dir = QDir::currentPath() + QStringLiteral("/artifacts");
    QDir().mkpath(dir);
    return dir;
}

} // namespace kestrova::test
