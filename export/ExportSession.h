#pragma once

#include "export/DescriptorIo.h"
#include "export/ExportFolder.h"
#include "export/VideoComposition.h"
#include "media/LibavHandles.h"

#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

namespace kestrova {

// The filmstrip opened for reading: the timeline and canvas of the movie.
struct MovieAsset {
    QUrl url;
    std::unique_ptr<DescriptorIo> io; // outlives `input`, which reads through it
    libav::InputFormat input;
    int videoStream = -1;

    // Nothing, with `error` set, when the file cannot be opened as a movie
    // with a video track. Reads `file` when it is valid (the file as written,
    // whatever is at its name now), else opens `url`.
    static std::optional<MovieAsset> open(const QUrl &url, UniqueFd file, QString *error);
    int width() const;
    int height() const;
};

enum class ExportStatus { completed, failed, cancelled };

struct ExportResult {
    ExportStatus status = ExportStatus::failed;
    QString errorDescription; // for `failed`: a sentence for the user
};

// Writes the final movie: asks `composition` for every frame of the asset,
// in presentation order and one at a time, and encodes what it draws. The movie
// is written under a temporary name beside `outputUrl` and moved into place
// only once complete, so a failed or stopped export leaves nothing that looks
// like a finished movie; unfinished files that killed exports left in the
// folder are removed once a day old. Once a frame has been skipped by a stop request the
// remaining frames are only handed over to be skipped, and the export ends as
// `cancelled`.
class ExportSession {
public:
    // Null, with `error` set, when the movie cannot be set up (no encoder, the
    // folder cannot take the file).
    static std::unique_ptr<ExportSession> create(MovieAsset asset,
                                                 std::shared_ptr<VideoComposition> composition,
                                                 const QUrl &outputUrl, QString *error);
    ~ExportSession();

    // Runs the whole export on the calling thread.
    ExportResult run();

private:
    ExportSession() = default;
    const AVFrame *decodeCanvas(const AVPacket *packet);
    bool encode(const AVFrame *frame, QString *error);
    ExportResult fail(const QString &reason);
    void discardPartial();

    MovieAsset m_asset;
    std::shared_ptr<VideoComposition> m_composition;
    QUrl m_outputUrl;
    std::optional<ExportFolder> m_folder;
    QString m_partialName;
    UniqueFd m_partialFile;     // tells our unfinished file from anything put at its name
    bool m_partialDone = false; // moved into place, or removed
    libav::CodecContext m_decoder;
    libav::CodecContext m_encoder;
    std::unique_ptr<DescriptorIo> m_io; // outlives `m_output`, which writes through it
    libav::OutputFormat m_output;
    AVStream *m_outputStream = nullptr;
    libav::Frame m_canvas;
    libav::Frame m_picture;
    libav::Packet m_packet;
};

} // namespace kestrova
