#pragma once

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

namespace kestrova {

// The stored entities. Every attribute and relationship may be absent. `id` is
// the record's identity in the store (0 for an object not saved yet).

struct Screenshot {
    qint64 id = 0;
    std::optional<QUrl> uri;
};

struct Metadata {
    qint64 id = 0;
    std::optional<QString> activeApplication;
};

struct Tag {
    qint64 id = 0;
    std::optional<QString> rect;
    std::optional<QString> text;
};

struct Slice {
    qint64 id = 0;
    std::optional<qint64> timestamp; // seconds since 1970-01-01 00:00:00 UTC
    std::optional<QString> day;
    std::optional<Screenshot> screenshot;
    std::optional<Metadata> metadata;
    std::vector<Tag> tags;

    // The key under which the day list groups slices.
    QString daystring() const { return day.value_or(QStringLiteral("Not finding a day")); }
    std::optional<QDateTime> date() const {
        if (!timestamp)
            return std::nullopt;
        return QDateTime::fromSecsSinceEpoch(*timestamp);
    }
    std::optional<QUrl> screenshotUrl() const {
        return screenshot ? screenshot->uri : std::nullopt;
    }
    QString debugDescription() const;
};

// The debug form of a date in log lines: "2023-11-14 22:13:20 +0000".
QString debugDateDescription(qint64 secondsSinceEpoch);

} // namespace kestrova
