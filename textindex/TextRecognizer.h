#pragma once

#include "foundation/Result.h"
#include "textindex/GrayImage.h"

#include <QDeadlineTimer>
#include <QRect>
#include <QString>

#include <atomic>
#include <memory>
#include <vector>

namespace tesseract {
class TessBaseAPI;
}

namespace kestrova::textindex {

// One line of text on a capture: its words joined by single spaces and the
// box around them in the capture's pixels.
struct RecognizedLine {
    QRect box;
    QString text;
    bool operator==(const RecognizedLine &) const = default;
};

// One loaded recognition engine (English). Loading takes a moment and some
// memory, so a worker keeps one for its whole life. Not thread-safe.
class TextRecognizer {
public:
    static Result<std::unique_ptr<TextRecognizer>> create();
    ~TextRecognizer();
    TextRecognizer(const TextRecognizer &) = delete;
    TextRecognizer &operator=(const TextRecognizer &) = delete;

    // The lines inside `area` of `image` (already normalized for reading).
    // Stops early, answering what it has, once `cancel` becomes true or
    // `deadline` has passed.
    std::vector<RecognizedLine>
    recognize(const GrayImage &image, const QRect &area, const std::atomic<bool> *cancel = nullptr,
              QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

private:
    explicit TextRecognizer(std::unique_ptr<tesseract::TessBaseAPI> api);
    std::unique_ptr<tesseract::TessBaseAPI> m_api;
};

} // namespace kestrova::textindex
