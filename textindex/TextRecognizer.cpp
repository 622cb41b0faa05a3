#include "textindex/TextRecognizer.h"

#include "textindex/SerialTeams.h"

#include <QStringList>

#include <algorithm>
#include <climits>

#include <omp.h>

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

namespace kestrova::textindex {

namespace {

struct TextDeleter {
    void operator()(char *text) const { delete[] text; }
};

bool shouldCancel(void *flag, int) {
    return static_cast<const std::atomic<bool> *>(flag)->load(std::memory_order_relaxed);
}

} // namespace

Result<std::unique_ptr<TextRecognizer>> TextRecognizer::create() {
    // The engine spreads each line over a team of OpenMP threads that spin
    // while they wait. For a background reader that only costs CPU: on a
    // busy desktop a page took about five times the CPU it takes on one
    // thread. No parallel region then gets more than its own thread (this
    // process has no other OpenMP work).
    omp_set_max_active_levels(0);
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    // Our pages are normalized to dark on light already: the engine's own
    // second pass over inverted lines would only double the work.
    const char *names[] = {"tessedit_do_invert", "debug_file"};
    const char *values[] = {"0", "/dev/null"};
    std::vector<std::string> variableNames(std::begin(names), std::end(names));
    std::vector<std::string> variableValues(std::begin(values), std::end(values));
    if (api->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &variableNames,
                  &variableValues, false) != 0)
        return Failure{QStringLiteral("The text recognition engine could not load its English "
                                      "data (package tesseract-ocr-eng)."),
                       QString::fromUtf8(api->GetDatapath() ? api->GetDatapath() : "")};
    api->SetPageSegMode(tesseract::PSM_AUTO);
    return std::unique_ptr<TextRecognizer>(new TextRecognizer(std::move(api)));
}

TextRecognizer::TextRecognizer(std::unique_ptr<tesseract::TessBaseAPI> api)
    : m_api(std::move(api)) {}

TextRecognizer::~TextRecognizer() {
    if (m_api)
        m_api->End();
}

std::vector<RecognizedLine> TextRecognizer::recognize(const GrayImage &image, const QRect &area,
                                                      const std::atomic<bool> *cancel,
                                                      QDeadlineTimer deadline) {
    // One thread reads; its parallel regions are plain calls.
    const SerialTeams serial;
    std::vector<RecognizedLine> lines;
    const QRect region = (area.isEmpty() ? image.bounds() : area).intersected(image.bounds());
    if (region.width() < 8 || region.height() < 8)
        return lines;
    m_api->SetImage(image.pixels.data(), image.width, image.height, 1, image.width);
    // Screens are about 96 pixels per inch; without it the engine guesses
    // from each region anew.
    m_api->SetSourceResolution(96);
    m_api->SetRectangle(region.x(), region.y(), region.width(), region.height());
    tesseract::ETEXT_DESC monitor;
    if (cancel) {
        monitor.cancel = shouldCancel;
        monitor.cancel_this = const_cast<std::atomic<bool> *>(cancel);
    }
    if (!deadline.isForever())
        monitor.set_deadline_msecs(int(std::clamp<qint64>(deadline.remainingTime(), 1, INT_MAX)));
    if (m_api->Recognize(&monitor) != 0) {
        m_api->Clear();
        return lines;
    }
    std::unique_ptr<tesseract::ResultIterator> it(m_api->GetIterator());
    if (it) {
        do {
            // Words one by one: the line text the engine offers keeps its
            // own spacing and line breaks.
            QStringList words;
            int left = 0, top = 0, right = 0, bottom = 0;
            if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom))
                continue;
            do {
                std::unique_ptr<char, TextDeleter> word(it->GetUTF8Text(tesseract::RIL_WORD));
                if (word) {
                    const QString text = QString::fromUtf8(word.get()).simplified();
                    if (!text.isEmpty())
                        words << text;
                }
            } while (!it->IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD) &&
                     it->Next(tesseract::RIL_WORD));
            if (!words.isEmpty())
                lines.push_back(
                    RecognizedLine{QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)),
                                   words.join(QLatin1Char(' '))});
        } while (it->Next(tesseract::RIL_WORD));
    }
    m_api->Clear();
    return lines;
}

} // namespace kestrova::textindex
