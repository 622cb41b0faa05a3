// Replays a recorded session's captures (as the text reader benchmark keeps
// them) through the page reader in time order, as the live reader takes
// them on an idle machine, and tells where its time goes and which words the
// `tesseract` command read that it did not. Arguments: the captures folder,
// and the folder of the command's outputs (NAME.tsv or NAME.txt per capture,
// optional). Prints one line per capture, the totals, and every missed word
// with its capture and, from a TSV output, its box.
#include "foundation/JpegWindowNote.h"
#include "textindex/GrayImage.h"
#include "textindex/PageReader.h"
#include "textindex/TextRecognizer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTextStream>

#include <ctime>
#include <map>
#include <set>

using namespace kestrova;
using namespace kestrova::textindex;

namespace {

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Words as the benchmark counts them: lower case letters and digits, three
// or more.
std::set<QString> wordsOf(const QString &text) {
    static const QRegularExpression word(QStringLiteral("[a-z0-9]+"));
    std::set<QString> words;
    auto it = word.globalMatch(text.toLower());
    while (it.hasNext()) {
        const QString found = it.next().captured();
        if (found.size() >= 3)
            words.insert(found);
    }
    return words;
}

struct Tag {
    QString text;
    QRect box;
    qint64 first = 0;
    qint64 last = 0;
};

// The command's words on one capture, each with a box when it wrote TSV.
std::map<QString, QRect> commandWords(const QString &base) {
    std::map<QString, QRect> words;
    QFile tsv(base + QStringLiteral(".tsv"));
    if (tsv.open(QIODevice::ReadOnly)) {
        QTextStream in(&tsv);
        in.readLine();
        while (!in.atEnd()) {
            const QStringList fields = in.readLine().split(QLatin1Char('\t'));
            if (fields.size() < 12 || fields[0] != QStringLiteral("5"))
                continue;
            const QRect box(fields[6].toInt(), fields[7].toInt(), fields[8].toInt(),
                            fields[9].toInt());
            for (const QString &word : wordsOf(fields[11]))
                words.emplace(word, box);
        }
        return words;
    }
    QFile txt(base + QStringLiteral(".txt"));
    if (txt.open(QIODevice::ReadOnly)) {
        for (const QString &word : wordsOf(QString::fromUtf8(txt.readAll())))
            words.emplace(word, QRect());
    }
    return words;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        fprintf(stderr, "usage: %s CAPTURES [COMMAND-OUTPUTS]\n", argv[0]);
        return 2;
    }
    const QDir captures(QString::fromLocal8Bit(argv[1]));
    const QString outputs = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    QStringList files = captures.entryList({QStringLiteral("*.jpg")}, QDir::Files, QDir::Name);
    auto recognizer = TextRecognizer::create();
    if (!recognizer) {
        fprintf(stderr, "%s\n", qPrintable(recognizer.failure().describe()));
        return 1;
    }
    PageReader reader(**recognizer);
    std::optional<PageState> previous;
    std::vector<Tag> tags;
    qint64 nextTag = 1;
    double decodeTime = 0, readTime = 0;
    const double started = threadSeconds();
    QTextStream out(stdout);
    for (int index = 0; index < files.size(); ++index) {
        const QString name = files[index];
        const qint64 second = name.section(QLatin1Char('_'), 0, 0).toLongLong();
        QFile file(captures.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = file.readAll();
        const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha1);
        GrayImage image;
        double at = threadSeconds();
        if (!previous || previous->digest != digest) {
            auto decoded = decodeJpegGray(bytes);
            if (!decoded)
                continue;
            image = std::move(*decoded);
        }
        decodeTime += threadSeconds() - at;
        PageReader::Context context;
        if (auto windows = JpegWindowNote::read(bytes))
            context.windows = std::move(*windows);
        context.last = index + 1 == files.size();
        at = threadSeconds();
        PageReading reading =
            reader.read(digest, image, second, previous ? &*previous : nullptr, context);
        const double spent = threadSeconds() - at;
        readTime += spent;
        // Lines of the page before that this one replaced unread.
        for (PageLine &line : reading.before) {
            const qint64 then = previous && previous->timestamp ? *previous->timestamp : second;
            if (line.tagId != 0) {
                Tag &tag = tags[std::size_t(line.tagId - 1)];
                tag.first = std::min(tag.first, then);
                tag.last = std::max(tag.last, then);
                continue;
            }
            tags.push_back(Tag{line.line.text, line.line.box, then, then});
            line.tagId = nextTag++;
        }
        int fresh = 0;
        for (PageLine &line : reading.lines) {
            if (line.tagId != 0) {
                Tag &tag = tags[std::size_t(line.tagId - 1)];
                tag.first = std::min(tag.first, second);
                tag.last = std::max(tag.last, second);
                continue;
            }
            ++fresh;
            Tag tag{line.line.text, line.line.box, second, second};
            if (line.alsoSeenAt) {
                tag.first = std::min(second, *line.alsoSeenAt);
                tag.last = std::max(second, *line.alsoSeenAt);
            }
            tags.push_back(tag);
            line.tagId = nextTag++;
        }
        out << name << " kind " << int(reading.kind) << " read " << qRound(spent * 1000) << " ms, "
            << reading.pixelsRead / 1000 << " kpx in " << reading.readAreas.size() << " areas ("
            << reading.pixelsLaidOut / 1000 << " kpx laid out), " << reading.lines.size()
            << " lines, " << fresh << " new, " << reading.before.size() << " before, "
            << reading.unsettledTiles << " tiles waiting\n";
        PageState state{0,
                        second,
                        digest,
                        reading.kind == PageReading::Kind::identical && previous ? previous->image
                                                                                 : std::move(image),
                        std::move(reading.lines),
                        std::move(reading.unsettledSince),
                        std::move(context.windows),
                        std::move(reading.earlier),
                        std::move(reading.before)};
        previous = std::move(state);
    }
    out << "total CPU " << threadSeconds() - started << " s: decode " << decodeTime << " s, read "
        << readTime << " s, " << files.size() << " captures, " << tags.size() << " lines\n";
    // Every line with its box and span, to compare two readers' work.
    for (const Tag &tag : tags) {
        out << "line " << tag.first << ".." << tag.last << " " << tag.box.x() << "," << tag.box.y()
            << " " << tag.box.width() << "x" << tag.box.height() << " " << tag.text << "\n";
    }
    if (outputs.isEmpty())
        return 0;
    // Recall on every capture the command read, as the benchmark counts it.
    qint64 total = 0, hit = 0;
    QStringList missed;
    const QStringList read =
        QDir(outputs).entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name);
    for (const QString &name : read) {
        const QString base = QDir(outputs).filePath(name.chopped(4));
        const qint64 second = name.section(QLatin1Char('_'), 0, 0).toLongLong();
        std::set<QString> ours;
        for (const Tag &tag : tags) {
            if (tag.first <= second && second <= tag.last) {
                const auto words = wordsOf(tag.text);
                ours.insert(words.begin(), words.end());
            }
        }
        for (const auto &[word, box] : commandWords(base)) {
            ++total;
            if (ours.count(word)) {
                ++hit;
                continue;
            }
            // Where we had it, if anywhere: read at another time, or never.
            QString elsewhere = QStringLiteral("never read");
            for (const Tag &tag : tags) {
                if (wordsOf(tag.text).count(word)) {
                    elsewhere = QStringLiteral("read for %1..%2").arg(tag.first).arg(tag.last);
                    if (box.isNull() || tag.box.intersects(box.adjusted(-4, -4, 4, 4)))
                        break;
                }
            }
            missed << QStringLiteral("%1 %2 at %3,%4 %5x%6: %7")
                          .arg(name.chopped(4), word)
                          .arg(box.x())
                          .arg(box.y())
                          .arg(box.width())
                          .arg(box.height())
                          .arg(elsewhere);
        }
    }
    out << "recall " << hit << "/" << total << " = " << (total ? double(hit) / total : 0.0) << "\n";
    for (const QString &line : missed)
        out << "missed " << line << "\n";
    return 0;
}
