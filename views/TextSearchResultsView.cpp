#include "views/TextSearchResultsView.h"
#include "foundation/ThreadHandOver.h"

#include "archive/CaptureBytes.h"
#include "foundation/Analytics.h"

#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QCompleter>
#include <QDateTime>
#include <QDrag>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSplitter>
#include <QStringListModel>
#include <QVBoxLayout>

namespace kestrova {

namespace {

constexpr int resultLimit = 50;
const QSize thumbnailSize(128, 80);

// The line as rich text with the typed words in bold on a highlight.
QString highlighted(const QString &line, const textindex::TextQuery &query) {
    QString html;
    int at = 0;
    for (const auto &[start, length] : query.matchesIn(line)) {
        html += line.mid(at, start - at).toHtmlEscaped();
        html += QStringLiteral("<b style=\"background:#ffe36e\">") +
                line.mid(start, length).toHtmlEscaped() + QStringLiteral("</b>");
        at = start + length;
    }
    return html + line.mid(at).toHtmlEscaped();
}

} // namespace

TextSearchResultsView::TextSearchResultsView(QString storePath, QWidget *parent)
    : QWidget(parent)
    , m_storePath(std::move(storePath)) {
    setObjectName(QStringLiteral("textSearchResults"));
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);

    auto *filters = new QHBoxLayout;
    m_order = new QComboBox(this);
    m_order->addItems({QStringLiteral("Newest first"), QStringLiteral("Best match")});
    m_range = new QComboBox(this);
    m_range->addItems({QStringLiteral("Any time"), QStringLiteral("Today"),
                       QStringLiteral("Last 7 days"), QStringLiteral("Last 30 days")});
    m_application = new QLineEdit(this);
    m_application->setPlaceholderText(QStringLiteral("Any application"));
    m_application->setClearButtonEnabled(true);
    m_applicationNames = new QStringListModel(this);
    auto *completer = new QCompleter(m_applicationNames, m_application);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    m_application->setCompleter(completer);
    filters->addWidget(m_order);
    filters->addWidget(m_range);
    filters->addWidget(m_application);
    filters->addStretch();
    layout->addLayout(filters);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("textSearchStatus"));
    layout->addWidget(m_status);

    auto *splitter = new QSplitter(this);
    m_list = new QListWidget(splitter);
    m_list->setIconSize(thumbnailSize);
    m_list->setMinimumWidth(340);
    auto *right = new QWidget(splitter);
    auto *rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    m_preview = new CapturePreview(right);
    m_open = new QPushButton(QStringLiteral("Open in Slider"), right);
    m_open->setEnabled(false);
    rightLayout->addWidget(m_preview, 1);
    rightLayout->addWidget(m_open, 0, Qt::AlignRight);
    splitter->setStretchFactor(1, 1);
    layout->addWidget(splitter, 1);

    connect(m_order, &QComboBox::currentIndexChanged, this, &TextSearchResultsView::search);
    connect(m_range, &QComboBox::currentIndexChanged, this, &TextSearchResultsView::search);
    connect(m_application, &QLineEdit::textChanged, this, &TextSearchResultsView::search);
    connect(m_list, &QListWidget::currentRowChanged, this, &TextSearchResultsView::choose);
    connect(m_open, &QPushButton::clicked, this, [this] {
        const int row = m_list->currentRow();
        if (row >= 0 && row < int(m_results.hits.size()))
            emit openInScrubber(m_results.hits[row].sliceId, m_results.hits[row].timestamp);
    });

    m_worker = std::make_unique<LatestRequestWorker<Request>>(
        [this](quint64 id, Request request) { run(id, std::move(request)); });
}

TextSearchResultsView::~TextSearchResultsView() {
    m_worker.reset(); // ends the search in progress before the connection goes
}

void TextSearchResultsView::setQuery(const QString &text) {
    if (text == m_query)
        return;
    m_query = text;
    search();
}

void TextSearchResultsView::search() {
    Request request{textindex::TextQuery::fromUserText(m_query, true), {}};
    request.filter.limit = resultLimit;
    request.filter.order = m_order->currentIndex() == 1
                               ? textindex::SearchFilter::Order::bestMatch
                               : textindex::SearchFilter::Order::newestFirst;
    const int days[] = {0, 1, 7, 30};
    if (const int range = days[std::clamp(m_range->currentIndex(), 0, 3)]; range > 0)
        request.filter.from =
            QDate::currentDate().addDays(1 - range).startOfDay().toSecsSinceEpoch();
    if (!m_application->text().trimmed().isEmpty())
        request.filter.application = m_application->text().trimmed();
    m_lastRequest = m_worker->request(std::move(request));
}

void TextSearchResultsView::run(quint64 requestId, Request request) {
    if (!m_search) {
        auto opened = textindex::TextSearch::open(m_storePath);
        if (!opened) {
            const QString failure = opened.failure().describe();
            QMetaObject::invokeMethod(this, handover::wrap([this, requestId, failure] {
                                          showResults(requestId, {}, failure);
                                      }));
            return;
        }
        m_search.emplace(std::move(*opened));
        // Offered once, as the application filter is typed.
        if (Result<QStringList> names = m_search->applications()) {
            QMetaObject::invokeMethod(this, handover::wrap([this, list = *names] {
                                          m_applicationNames->setStringList(list);
                                      }));
        }
    }
    auto results = m_search->search(request.query, request.filter);
    if (!results) {
        const QString failure = results.failure().describe();
        QMetaObject::invokeMethod(this, handover::wrap([this, requestId, failure] {
                                      showResults(requestId, {}, failure);
                                  }));
        return;
    }
    const textindex::SearchResults found = *results;
    const textindex::TextQuery query = request.query;
    const bool best = request.filter.order == textindex::SearchFilter::Order::bestMatch;
    QMetaObject::invokeMethod(this, handover::wrap([this, requestId, found, query, best] {
                                  if (requestId != m_lastRequest)
                                      return;
                                  m_shownQuery = query;
                                  m_shownBest = best;
                                  showResults(requestId, found, QString());
                              }));
    // Thumbnails follow one by one; JPEG decoding at a fraction of the size
    // is cheap, and a newer query stops them.
    for (int row = 0; row < int(found.hits.size()); ++row) {
        if (!found.hits[row].file || !found.hits[row].file->isLocalFile())
            continue;
        Result<QByteArray> bytes = capturebytes::read(found.hits[row].file->toLocalFile());
        if (!bytes)
            continue;
        QBuffer buffer(&bytes.value());
        QImageReader reader(&buffer);
        const QSize size = reader.size();
        if (size.isValid())
            reader.setScaledSize(size.scaled(thumbnailSize, Qt::KeepAspectRatio));
        const QImage thumbnail = reader.read();
        QMetaObject::invokeMethod(this, handover::wrap([this, requestId, row, thumbnail] {
                                      showThumbnail(requestId, row, thumbnail);
                                  }));
    }
}

void TextSearchResultsView::showResults(quint64 requestId, const textindex::SearchResults &results,
                                        const QString &failure) {
    if (requestId != m_lastRequest)
        return;
    m_results = results;
    m_list->clear();
    m_preview->setCapture(QUrl(), {});
    m_open->setEnabled(false);
    QStringList status;
    if (!failure.isEmpty()) {
        status << failure;
    } else if (m_shownQuery.isEmpty()) {
        status << QStringLiteral("Type words you saw on screen.");
    } else if (results.hits.empty()) {
        status << QStringLiteral("No capture shows these words.");
    } else {
        const int count = int(results.hits.size());
        status << (results.more && m_shownBest
                       ? QStringLiteral("The %1 best of the newest captures that match").arg(count)
                   : results.more ? QStringLiteral("The newest %1 captures that match").arg(count)
                   : count == 1   ? QStringLiteral("1 capture matches")
                                  : QStringLiteral("%1 captures match").arg(count));
    }
    if (results.unreadCaptures > 1)
        status << QStringLiteral("%1 older captures are not indexed yet")
                      .arg(QLocale().toString(results.unreadCaptures));
    m_status->setText(status.join(QStringLiteral(" · ")));
    for (const textindex::SearchHit &hit : results.hits) {
        auto *item = new QListWidgetItem(m_list);
        item->setSizeHint(QSize(0, thumbnailSize.height() + 12));
        auto *row = new QWidget;
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(4, 4, 4, 4);
        auto *thumbnail = new QLabel(row);
        thumbnail->setObjectName(QStringLiteral("thumbnail"));
        thumbnail->setFixedSize(thumbnailSize);
        thumbnail->setAlignment(Qt::AlignCenter);
        auto *text = new QLabel(row);
        text->setTextFormat(Qt::RichText);
        text->setWordWrap(true);
        const QString when = hit.timestamp
                                 ? QLocale().toString(QDateTime::fromSecsSinceEpoch(*hit.timestamp),
                                                      QLocale::ShortFormat)
                                 : QStringLiteral("Unknown time");
        text->setText(QStringLiteral("<b>%1</b> · %2<br>%3")
                          .arg(when.toHtmlEscaped(), hit.application.toHtmlEscaped(),
                               highlighted(hit.lines.front().text, m_shownQuery)));
        rowLayout->addWidget(thumbnail);
        rowLayout->addWidget(text, 1);
        m_list->setItemWidget(item, row);
    }
    emit resultsShown();
}

void TextSearchResultsView::showThumbnail(quint64 requestId, int row, const QImage &thumbnail) {
    if (requestId != m_lastRequest || row >= m_list->count() || thumbnail.isNull())
        return;
    if (auto *label = m_list->itemWidget(m_list->item(row))->findChild<QLabel *>("thumbnail"))
        label->setPixmap(QPixmap::fromImage(thumbnail));
}

void TextSearchResultsView::choose(int row) {
    if (row < 0 || row >= int(m_results.hits.size()))
        return;
    if (m_list->currentRow() != row)
        m_list->setCurrentRow(row);
    const textindex::SearchHit &hit = m_results.hits[row];
    std::vector<QRect> boxes;
    for (const textindex::MatchedLine &line : hit.lines) {
        if (line.box)
            boxes.push_back(*line.box);
    }
    m_preview->setCapture(hit.file.value_or(QUrl()), boxes);
    m_open->setEnabled(true);
}

CapturePreview::CapturePreview(QWidget *parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("capturePreview"));
    setMinimumSize(320, 200);
}

void CapturePreview::setCapture(const QUrl &file, const std::vector<QRect> &boxes) {
    m_file = file;
    m_boxes = boxes;
    Result<QByteArray> bytes =
        file.isLocalFile() ? capturebytes::read(file.toLocalFile()) : Result<QByteArray>(Failure{});
    m_image = bytes ? QImage::fromData(*bytes) : QImage();
    update();
}

QRectF CapturePreview::imageArea() const {
    if (m_image.isNull())
        return {};
    const QSizeF size = QSizeF(m_image.size()).scaled(QSizeF(this->size()), Qt::KeepAspectRatio);
    return QRectF(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
}

void CapturePreview::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    if (m_image.isNull()) {
        painter.drawText(rect(), Qt::AlignCenter,
                         m_file.isEmpty() ? QStringLiteral("Choose a capture to see it here.")
                                          : QStringLiteral("Unable to load this image :/ Contact "
                                                           "developer."));
        return;
    }
    const QRectF area = imageArea();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(area, m_image);
    const double scale = area.width() / m_image.width();
    painter.setPen(QPen(QColor(230, 40, 40), 2));
    for (const QRect &box : m_boxes) {
        painter.drawRect(QRectF(area.left() + box.x() * scale, area.top() + box.y() * scale,
                                box.width() * scale, box.height() * scale)
                             .adjusted(-3, -3, 3, 3));
    }
}

void CapturePreview::mousePressEvent(QMouseEvent *event) {
    m_pressAt = event->position().toPoint();
}

void CapturePreview::mouseMoveEvent(QMouseEvent *event) {
    if ((event->buttons() & Qt::LeftButton) &&
        (event->position().toPoint() - m_pressAt).manhattanLength() >=
            QApplication::startDragDistance())
        startDrag();
}

void CapturePreview::startDrag() {
    if (m_image.isNull() || !m_file.isLocalFile())
        return;
    Analytics::track(events::draggedScreenshot);
    auto *data = new QMimeData;
    data->setUrls({m_file});
    auto *drag = new QDrag(this);
    drag->setMimeData(data);
    const QPixmap preview =
        QPixmap::fromImage(m_image.scaled(160, 160, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    drag->setPixmap(preview);
    drag->setHotSpot(QPoint(preview.width() / 2, preview.height() / 2));
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

} // namespace kestrova
