#pragma once

#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include "views/LatestRequestWorker.h"

namespace kestrova {

// Reads and decodes screenshot files on a thread of its own so the main
// thread never waits on a file or a decode. JPEGs are decoded with
// TurboJPEG's scaled decoding straight to the smallest size that still
// covers the requested area; other formats go through Qt's readers.
//
// Only the newest request matters: a request that has not started yet is
// replaced by the next one, so scrubbing never builds a queue. Results come
// back through `loaded` on the loader's own (main) thread. Destroying the
// loader waits for a decode in progress to end.
class ImageLoader : public QObject {
    Q_OBJECT
public:
    explicit ImageLoader(QObject *parent = nullptr);
    ~ImageLoader() override;

    // Asks for `path` decoded to fit at least `targetSize` (device pixels;
    // an empty size means full size). Answers the request's id.
    quint64 request(const QString &path, QSize targetSize);

    // The decode itself, callable from any thread. A null image when the
    // file cannot be read or is not an image.
    static QImage decode(const QString &path, QSize targetSize);
    // The same, with a reason to show when the picture cannot be had: the
    // archive's own sentence ("The archive “…” is damaged.") for a compacted
    // capture, empty otherwise (the views then show their generic text).
    static QImage decode(const QString &path, QSize targetSize, QString *why);

signals:
    // `image` is null when loading failed; `why` then says why where the
    // user can act on it, and is empty otherwise.
    void loaded(quint64 requestId, const QImage &image, const QString &why);

private:
    struct Request {
        QString path;
        QSize targetSize;
    };

    LatestRequestWorker<Request> m_worker;
};

} // namespace kestrova
