#include "launcher/LauncherSearch.h"
#include "foundation/ThreadHandOver.h"

#include "archive/CaptureBytes.h"
#include "textindex/SearchWorker.h"
#include "textindex/TextQuery.h"
#include "textindex/TextSearch.h"

#include <QDateTime>
#include <QPointer>
#include <QRegularExpression>

namespace kestrova::launcher {

namespace {
// Forgotten all at once beyond this; a launcher asks again for what it shows.
constexpr std::size_t maxRemembered = 512;
} // namespace

QString LauncherMatch::id() const {
    return DesktopAppOpener::captureText(sliceId, timestamp);
}

QString LauncherMatch::title() const {
    const QString time = timestamp > 0 ? QDateTime::fromSecsSinceEpoch(timestamp).toString(
                                             QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                       : QStringLiteral("Capture");
    return application.isEmpty() ? time : time + QStringLiteral(" · ") + application;
}

LauncherSearch::LauncherSearch(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_worker(std::make_unique<textindex::SearchWorker>(m_options.storePath)) {
    Q_ASSERT(m_options.opener);
}

LauncherSearch::~LauncherSearch() {
    // Joins the thread; what is still queued answers empty.
    m_worker.reset();
}

std::optional<LauncherMatch> LauncherSearch::parseId(const QString &id) {
    static const QRegularExpression form(QStringLiteral("^(\\d{1,18})@(\\d{1,18})$"));
    const QRegularExpressionMatch match = form.match(id);
    if (!match.hasMatch())
        return std::nullopt;
    LauncherMatch parsed;
    parsed.sliceId = match.captured(1).toLongLong();
    parsed.timestamp = match.captured(2).toLongLong();
    if (parsed.sliceId <= 0)
        return std::nullopt;
    return parsed;
}

std::optional<LauncherMatch> LauncherSearch::matchOf(const QString &id) const {
    if (const auto known = m_known.find(id); known != m_known.end())
        return known->second;
    return parseId(id);
}

void LauncherSearch::remember(const Matches &matches) {
    if (m_known.size() + matches.size() > maxRemembered) {
        m_known.clear();
        m_icons.clear();
    }
    for (const LauncherMatch &match : matches)
        m_known[match.id()] = match;
}

void LauncherSearch::find(const QString &typed, std::function<void(const Matches &)> done) {
    // The last word may still be being typed, as in the window's search field.
    const textindex::TextQuery query = textindex::TextQuery::fromUserText(typed, true);
    if (query.isEmpty() || (m_options.folderIsSet && !m_options.folderIsSet())) {
        done({});
        return;
    }
    const int limit = m_options.maxResults;
    QPointer<LauncherSearch> self(this);
    const bool queued =
        m_worker->submit([self, done, query, limit](Result<textindex::TextSearch *> search) {
            Matches matches;
            if (search) {
                textindex::SearchFilter filter;
                filter.limit = limit;
                if (Result<textindex::SearchResults> results = (*search)->search(query, filter)) {
                    for (const textindex::SearchHit &hit : results->hits) {
                        if (hit.lines.empty())
                            continue;
                        matches.push_back({hit.sliceId, hit.timestamp.value_or(0), hit.application,
                                           hit.lines.front().text, hit.file});
                    }
                }
            }
            QMetaObject::invokeMethod(self.data(), handover::wrap([self, done, matches] {
                                          if (self)
                                              self->remember(matches);
                                          done(matches);
                                      }),
                                      Qt::QueuedConnection);
        });
    if (!queued)
        done({});
}

void LauncherSearch::describe(const QStringList &ids,
                              std::function<void(const std::vector<Described> &)> done) {
    std::vector<Described> described;
    std::vector<std::size_t> missing; // positions whose picture is not made yet
    for (const QString &id : ids) {
        const std::optional<LauncherMatch> match = matchOf(id);
        if (!match)
            continue;
        const auto icon = m_icons.find(id);
        if (icon == m_icons.end() && match->file)
            missing.push_back(described.size());
        described.push_back({*match, icon != m_icons.end() ? icon->second : IconData{}});
    }
    if (missing.empty()) {
        done(described);
        return;
    }
    QPointer<LauncherSearch> self(this);
    const QString storePath = m_options.storePath;
    const int box = m_options.iconBox;
    const bool queued = m_worker->submit(
        [self, done, described, missing, storePath, box](Result<textindex::TextSearch *>) mutable {
            for (const std::size_t at : missing) {
                const QUrl &file = *described[at].match.file;
                if (!file.isLocalFile())
                    continue;
                Result<QByteArray> bytes = capturebytes::read(file.toLocalFile(), storePath);
                if (!bytes)
                    continue;
                if (Result<IconData> icon = thumbnailOf(*bytes, box))
                    described[at].icon = std::move(icon).value();
            }
            QMetaObject::invokeMethod(self.data(), handover::wrap([self, done, described] {
                                          if (self) {
                                              for (const Described &one : described)
                                                  if (!one.icon.isNull())
                                                      self->m_icons[one.match.id()] = one.icon;
                                          }
                                          done(described);
                                      }),
                                      Qt::QueuedConnection);
        });
    if (!queued)
        done(described);
}

} // namespace kestrova::launcher
