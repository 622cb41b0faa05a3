#pragma once

#include "foundation/Result.h"

#include <QByteArray>
#include <QDBusArgument>
#include <QMetaType>

namespace kestrova::launcher {

// A small picture as the desktop's launchers take it inline (GNOME Shell's
// and KRunner's "icon-data", D-Bus type (iiibiiay)): rows of 8-bit RGB.
struct IconData {
    int width = 0;
    int height = 0;
    int rowStride = 0;
    bool hasAlpha = false;
    int bitsPerSample = 8;
    int channels = 3;
    QByteArray pixels;

    bool isNull() const { return width <= 0 || height <= 0; }
};
QDBusArgument &operator<<(QDBusArgument &argument, const IconData &icon);
const QDBusArgument &operator>>(const QDBusArgument &argument, IconData &icon);

// The capture in `jpeg`, shrunk to fit a square of `box` pixels (its shape
// kept). Decoded at the smallest size the JPEG itself can give above the box
// and averaged down from there, so a whole screen costs a fraction of a full
// decode.
Result<IconData> thumbnailOf(const QByteArray &jpeg, int box);

} // namespace kestrova::launcher

Q_DECLARE_METATYPE(kestrova::launcher::IconData)
