#pragma once

#include "store/PersistenceController.h"
#include "textindex/PageReader.h"
#include "textindex/TextIndexStore.h"

#include <QStringList>
#include <QUrl>

namespace kestrova::test {

// A capture with the lines the text reader would have read on it.
struct TextCapture {
    qint64 second = 0;
    QString application;
    QStringList lines;
    QString file; // empty: "<folder>/<second>_screen_1.jpg"
};

// Saves `capture` into `store` with its lines read; answers its slice id, 0
// when it could not be saved.
inline qint64 addTextCapture(PersistenceController &store, const QString &folder,
                             const TextCapture &capture) {
    const QString file = capture.file.isEmpty()
                             ? QStringLiteral("%1/%2_screen_1.jpg").arg(folder).arg(capture.second)
                             : capture.file;
    if (!store.saveScreenshot(QUrl::fromLocalFile(file), MediaTime{capture.second, 1},
                              RunningApplication{capture.application}))
        return 0;
    auto text = textindex::TextIndexStore::open(store.storePath());
    if (!text)
        return 0;
    qint64 id = 0;
    for (const Slice &slice : store.slices(std::nullopt, PersistenceController::Order::newestFirst))
        if (slice.timestamp == capture.second)
            id = slice.id;
    if (id == 0)
        return 0;
    std::vector<textindex::PageLine> lines;
    for (const QString &line : capture.lines)
        lines.push_back(textindex::PageLine{
            textindex::RecognizedLine{QRect(4, 8 + 20 * int(lines.size()), 200, 14), line}, 0});
    if (!text->recordReading(textindex::UnreadSlice{id, capture.second, std::nullopt}, lines))
        return 0;
    return id;
}

} // namespace kestrova::test
