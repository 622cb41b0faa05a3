#include "export/VideoSettings.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace kestrova {

int evenCeiling(int value) {
    return value + (value & 1);
}

int scaledSide(int side, int eighths) {
    return (side * eighths + 7) / 8;
}

int playableEighths(int width, int height) {
    constexpr int maximumSide = 4096;
    constexpr qint64 maximumMacroblocks = 36864;
    for (int eighths = 8; eighths > 1; --eighths) {
        const int w = evenCeiling(scaledSide(width, eighths));
        const int h = evenCeiling(scaledSide(height, eighths));
        const qint64 macroblocks = qint64((w + 15) / 16) * qint64((h + 15) / 16);
        if (w <= maximumSide && h <= maximumSide && macroblocks <= maximumMacroblocks)
            return eighths;
    }
    return 1;
}

VideoSettings VideoSettings::filmstrip(int width, int height) {
    // A flat picture encoded three times (see writeFilmstrip), at the start
    // of every export: the fast preset gives the same few hundred bytes a
    // frame as slower ones at a third of their time, and one thread spares
    // starting a pool for three pictures.
    VideoSettings settings{evenCeiling(width), evenCeiling(height), 1, QStringLiteral("fast"), 0};
    settings.encoderOptions = QStringLiteral("threads=1");
    return settings;
}

VideoSettings VideoSettings::movie(int width, int height) {
    // Chosen on four kinds of day (bench/export: typing with quiet stretches,
    // the same ten times over, two scrolling terminals, and a recorded desktop
    // of light and dark windows, photos, scrolling and quiet spells): one
    // setting that beats x264's defaults on all of them at once. Lookahead
    // with the macroblock tree spends the bits on what stays on screen for
    // long, trellis quantisation sharpens text for little time, and tuning
    // for fidelity rather than for the eye keeps the picture closest to the
    // screenshots. Long stretches between key frames suit a timelapse: scene
    // cuts still start one.
    VideoSettings settings{evenCeiling(width), evenCeiling(height), 600,
                           QStringLiteral("superfast"), 26};
    settings.tune = QStringLiteral("psnr");
    // Memory is the lookahead: every frame in it holds about 7 MB at 1080p
    // (the picture, its half-size copies and their costs), whatever the
    // day's length; reference and B-frames add a few more. 22 frames of
    // lookahead, one B-frame and one reference frame keep the whole export
    // under 300 MB. The B-frame is what a screen gains most from for its
    // memory: a line typed between two captures is most of what a frame
    // holds. A second reference (the frame before last often shows what the
    // last one covered) saves 3 to 5% of the bytes, but searching it costs
    // about an eighth of the encoding time on scrolling text, where the
    // movie is already far smaller than it need be. Two sliced threads use
    // both cores of a small machine without holding a frame per thread, and
    // without a lookahead thread of its own the encoder keeps no frames
    // waiting for it. A stronger tree (qcomp 0.5) gives the static parts what the
    // shorter lookahead took from them; it raises the quantiser of small
    // busy pictures, whose saturated colours then drift: finer chroma, a
    // small part of a screen's bytes, keeps them.
    //
    // What the fast preset leaves out is put back where a screen needs it.
    // Scrolling moves whole pages of text by many lines between two
    // captures, further than a small diamond search looks: the uneven
    // multi-hexagon search over 128 pixels finds those moves, and scrolled
    // text then costs a fraction of drawing it anew, which pays for the
    // finer quantiser. Two rounds of quarter-pixel refinement (subme 2) and 8x8
    // partitions follow a cursor and a few typed letters for little time;
    // 4x4 intra blocks add time and no fidelity a screen's letters need, and
    // rate-distortion mode decision would double the export's time.
    settings.bFrames = 1;
    settings.encoderOptions =
        QStringLiteral("mbtree=1:rc-lookahead=22:ref=1:qcomp=0.5:chroma-qp-offset=-2:trellis=1:"
                       "me=umh:merange=128:subme=2:partitions=p8x8,i8x8:threads=2:"
                       "sliced-threads=1:sync-lookahead=0");
    return settings;
}

QString VideoSettings::description() const {
    QString text = QStringLiteral("[codec: h264 (libx264), width: %1, height: %2, pixelFormat: "
                                  "yuv420p, framesPerSecond: %3, keyframeInterval: %4, preset: %5, "
                                  "crf: %6")
                       .arg(width)
                       .arg(height)
                       .arg(framesPerSecond)
                       .arg(keyframeInterval)
                       .arg(preset)
                       .arg(constantRateFactor);
    if (!tune.isEmpty())
        text += QStringLiteral(", tune: ") + tune;
    if (!encoderOptions.isEmpty())
        text += QStringLiteral(", options: ") + encoderOptions;
    return text + QStringLiteral(", colorRange: tv, colorMatrix: smpte170m]");
}

libav::CodecContext VideoSettings::openEncoder(ParameterSets parameterSets, QString *error) const {
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) {
        *error = QStringLiteral("no H.264 encoder (libx264) is available");
        return nullptr;
    }
    libav::CodecContext context(avcodec_alloc_context3(codec));
    if (!context) {
        *error = QStringLiteral("out of memory");
        return nullptr;
    }
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = AVRational{1, framesPerSecond};
    context->framerate = AVRational{framesPerSecond, 1};
    context->gop_size = keyframeInterval;
    context->max_b_frames = bFrames;
    context->color_range = AVCOL_RANGE_MPEG;
    context->colorspace = AVCOL_SPC_SMPTE170M;
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_IEC61966_2_1;
    context->thread_count = 0;
    if (parameterSets == ParameterSets::inContainer)
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(context->priv_data, "preset", preset.toUtf8().constData(), 0);
    if (!tune.isEmpty())
        av_opt_set(context->priv_data, "tune", tune.toUtf8().constData(), 0);
    if (constantRateFactor > 0)
        av_opt_set_double(context->priv_data, "crf", constantRateFactor, 0);
    if (!encoderOptions.isEmpty())
        av_opt_set(context->priv_data, "x264-params", encoderOptions.toUtf8().constData(), 0);
    const int status = avcodec_open2(context.get(), codec, nullptr);
    if (status < 0) {
        *error = libav::errorText(status);
        return nullptr;
    }
    return context;
}

} // namespace kestrova
