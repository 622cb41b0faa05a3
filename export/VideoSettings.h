#pragma once

#include "media/LibavHandles.h"

#include <QString>

namespace kestrova {

// How the export encodes video: H.264 in 4:2:0 with limited-range BT.601
// colours, which every player opens and which is what a JPEG's YCbCr becomes
// after a range change alone.
struct VideoSettings {
    static constexpr int framesPerSecond = 30;

    int width = 0; // even: 4:2:0 needs whole chroma samples
    int height = 0;
    int keyframeInterval = 1; // 1: every frame stands alone
    QString preset;
    double constantRateFactor = 0; // 0: the preset's own rate control
    int bFrames = 0;               // -1: as many as the preset uses
    QString tune;                  // empty: none
    QString encoderOptions;        // x264's own "key=value:..." on top of the preset

    // Every frame a key frame, so identical frames give identical packets.
    static VideoSettings filmstrip(int width, int height);
    // The finished movie: a file to share, at most about the size of what
    // x264 makes of the screenshots with its defaults and at least as close
    // to them, written in well under its time.
    static VideoSettings movie(int width, int height);

    // The text form written to the log.
    QString description() const;

    // Where the stream's parameter sets go: QuickTime keeps them in the
    // container, raw streams repeat them in the key frames.
    enum class ParameterSets { inKeyFrames, inContainer };

    // An open encoder, or null with `error` set.
    libav::CodecContext openEncoder(ParameterSets parameterSets, QString *error) const;
};

// Sizes the 4:2:0 movie can carry: odd sizes grow by one pixel.
int evenCeiling(int value);

// How much a picture of `width` x `height` is shrunk, in eighths (8: not at
// all), so that the movie plays everywhere: hardware decoders and most
// players stop at 4096 pixels on a side and at H.264 level 5.1's 36,864
// macroblocks a frame (4096 x 2304). Only a capture of several displays
// together is that large. Eighths are what JPEG decodes to directly.
int playableEighths(int width, int height);
// A side of `side` pixels shrunk to `eighths`, as the JPEG decoder does it.
int scaledSide(int side, int eighths);

} // namespace kestrova
