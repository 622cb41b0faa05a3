#include "export/VideoSettings.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace kestrova {

int evenCeiling(int value) {
    return value + (value & 1);
}

VideoSettings VideoSettings::filmstrip(int width, int height) {
    // The one frame is encoded once, so a thorough preset costs nothing and
    // keeps a flat frame at a few hundred bytes.
    return VideoSettings{evenCeiling(width), evenCeiling(height), 1, QStringLiteral("medium"), 0};
}

VideoSettings VideoSettings::movie(int width, int height) {
    return VideoSettings{evenCeiling(width), evenCeiling(height), 250, QStringLiteral("ultrafast"),
                         18};
}

QString VideoSettings::description() const {
    return QStringLiteral("[codec: h264 (libx264), width: %1, height: %2, pixelFormat: yuv420p, "
                          "framesPerSecond: %3, keyframeInterval: %4, preset: %5, crf: %6, "
                          "colorRange: tv, colorMatrix: smpte170m]")
        .arg(width)
        .arg(height)
        .arg(framesPerSecond)
        .arg(keyframeInterval)
        .arg(preset)
        .arg(constantRateFactor);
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
    context->max_b_frames = 0;
    context->color_range = AVCOL_RANGE_MPEG;
    context->colorspace = AVCOL_SPC_SMPTE170M;
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_IEC61966_2_1;
    context->thread_count = 0;
    if (parameterSets == ParameterSets::inContainer)
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(context->priv_data, "preset", preset.toUtf8().constData(), 0);
    if (constantRateFactor > 0)
        av_opt_set_double(context->priv_data, "crf", constantRateFactor, 0);
    const int status = avcodec_open2(context.get(), codec, nullptr);
    if (status < 0) {
        *error = libav::errorText(status);
        return nullptr;
    }
    return context;
}

} // namespace kestrova
