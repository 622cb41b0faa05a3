#include "archive/ArchiveCodec.h"

namespace kestrova {

QString ArchiveCodec::describe() const {
    QString text = QStringLiteral("%1 crf %2 key %3").arg(encoder).arg(crf).arg(keyInterval);
    if (encoder == QLatin1String("libsvtav1"))
        text += QStringLiteral(" preset %1").arg(preset);
    else
        text += u' ' + speed;
    if (encoder == QLatin1String("libx264") && !x264Tuning.isEmpty())
        text += u' ' + x264Tuning;
    if (!tune.isEmpty())
        text += QStringLiteral(" tune ") + tune;
    if (!parameters.isEmpty())
        text += u' ' + parameters;
    return text;
}

} // namespace kestrova
