#pragma once

#include "launcher/CaptureOpener.h"
#include "launcher/IconData.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kestrova::textindex {
class SearchWorker;
}

namespace kestrova::launcher {

// A capture a launcher lists: its time and application, the line that
// matched, its picture.
struct LauncherMatch {
    qint64 sliceId = 0;
    qint64 timestamp = 0; // seconds since 1970; 0: unknown
    QString application;
    QString line;
    std::optional<QUrl> file;

    // "ID@TIME": names the capture without any state kept, so a launcher
    // may activate a result this process no longer remembers.
    QString id() const;
    // "2026-12-17 14:03:12 · Firefox"
    QString title() const;
};

// What GNOME Shell's search provider and KRunner's runner share: the text
// search over the captures (the one `kestrova search` runs, newest first, a
// page of captures at most, one line each), thumbnails of the matches, and
// the replaceable opener their choices go to. Main thread; searches and
// thumbnails run on a thread of its own with its own connection.
class LauncherSearch : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString storePath;
        // Whether a capture folder is chosen; without one nothing is listed,
        // without even opening the index.
        std::function<bool()> folderIsSet;
        std::unique_ptr<CaptureOpener> opener;
        int maxResults = 20; // captures per answer
        int iconBox = 96;    // pixels of a thumbnail's longer side
    };
    using Matches = std::vector<LauncherMatch>;
    struct Described {
        LauncherMatch match;
        IconData icon; // null: the picture cannot be read
    };

    explicit LauncherSearch(Options options, QObject *parent = nullptr);
    ~LauncherSearch() override;

    // The captures matching `typed` (what was typed into the launcher),
    // through `done` on the main thread; at once and empty when there is
    // nothing to look for or no folder chosen.
    void find(const QString &typed, std::function<void(const Matches &)> done);
    // The matches behind `ids` with their thumbnails, in that order; an id
    // found by no earlier search of this process is told by its time alone.
    void describe(const QStringList &ids, std::function<void(const std::vector<Described> &)> done);

    // The capture an id names; nothing for what is no id of ours.
    static std::optional<LauncherMatch> parseId(const QString &id);
    // What an id names as known to this process: the remembered match, else
    // what the id itself says.
    std::optional<LauncherMatch> matchOf(const QString &id) const;

    CaptureOpener &opener() const { return *m_options.opener; }

private:
    void remember(const Matches &matches);

    Options m_options;
    // Main thread. Bounded: the launchers ask only about their latest answers.
    std::map<QString, LauncherMatch> m_known;
    std::map<QString, IconData> m_icons;
    std::unique_ptr<textindex::SearchWorker> m_worker; // last: its jobs reach the above
};

} // namespace kestrova::launcher
