#include "SliderView.h"

#include "archive/CaptureBytes.h"
#include "foundation/Analytics.h"
#include "foundation/Log.h"
#include "store/PersistenceController.h"
#include "views/ActionMessage.h"
#include "views/Clock.h"
#include "views/DeletionConfirmation.h"
#include "views/DesktopOpener.h"
#include "views/ImageLoader.h"
#include "views/RelativeTime.h"
#include "views/ScreenshotArea.h"
#include "views/ScreenshotViewer.h"
#include "views/SegmentedControl.h"
#include "views/SymbolIcon.h"

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QDrag>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QResizeEvent>
#include <QShortcut>
#include <QSlider>
#include <QStandardPaths>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kestrova {

namespace {

SliderView::DragPerformer &dragPerformerOverride() {
    static SliderView::DragPerformer performer;
    return performer;
}

SliderView::SaveLocationChooser &saveLocationOverride() {
    static SliderView::SaveLocationChooser chooser;
    return chooser;
}

// Keeps the previous picture up while the next one decodes; only a slow
// load shows the loading text, so scrubbing does not flicker.
constexpr int slowLoadMs = 150;

// Below this a range reads in a few milliseconds; above it, in the background.
qint64 backgroundLoadThreshold = 50'000;

} // namespace

SliderView::SliderView(PersistenceController &store, QWidget *parent)
    : QWidget(parent)
    , m_store(store)
    , m_workingDirectoryBookmark(prefkeys::workingDirectoryBookmark, QByteArray())
    , m_spanLoader(new SliceSpanLoader(this))
    , m_loader(new ImageLoader(this))
    , m_area(new ScreenshotArea)
    , m_backButton(new QToolButton)
    , m_forwardButton(new QToolButton)
    , m_deleteButton(new QToolButton)
    , m_slider(new QSlider(Qt::Horizontal))
    , m_statusTitle(new QLabel)
    , m_statusDetail(new QLabel)
    , m_captureInfo(new QLabel)
    , m_resizeTimer(new QTimer(this))
    , m_rangePicker(new SegmentedControl(QStringLiteral("Search Range")))
    , m_relativeTimer(new QTimer(this))
    , m_slowLoadTimer(new QTimer(this)) {
    // A centred column that grows with the window.
    auto *outer = new QVBoxLayout(this);
    auto *middle = new QHBoxLayout;
    outer->addStretch(1);
    outer->addLayout(middle, 100);
    outer->addStretch(1);
    auto *frame = new QWidget(this);
    frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    middle->addStretch(1);
    middle->addWidget(frame, 100);
    middle->addStretch(1);

    auto *stack = new QVBoxLayout(frame);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);

    auto *row = new QHBoxLayout;
    m_backButton->setIcon(SymbolIcon::icon(QStringLiteral("chevron.left")));
    m_backButton->setToolTip(QStringLiteral("Previous screenshot"));
    m_backButton->setAccessibleName(QStringLiteral("Previous screenshot"));
    m_backButton->setAutoRaise(true);
    m_backButton->setIconSize(QSize(24, 24));
    m_forwardButton->setIcon(SymbolIcon::icon(QStringLiteral("chevron.right")));
    m_forwardButton->setToolTip(QStringLiteral("Next screenshot"));
    m_forwardButton->setAccessibleName(QStringLiteral("Next screenshot"));
    m_forwardButton->setAutoRaise(true);
    m_forwardButton->setIconSize(QSize(24, 24));
    row->addWidget(m_backButton, 0, Qt::AlignVCenter);
    row->addWidget(m_area, 1);
    row->addWidget(m_forwardButton, 0, Qt::AlignVCenter);
    stack->addLayout(row, 1);

    m_slider->setRange(0, 100 * sliderTicksPerPercent);
    m_slider->setSingleStep(sliderTicksPerPercent / 10);
    m_slider->setPageStep(10 * sliderTicksPerPercent);
    m_slider->setAccessibleName(QStringLiteral("Position in range"));
    m_slider->setValue(int(std::lround(m_speed * sliderTicksPerPercent)));
    stack->addWidget(m_slider);

    m_statusTitle->setAlignment(Qt::AlignHCenter);
    m_statusDetail->setAlignment(Qt::AlignHCenter);
    m_statusDetail->setForegroundRole(QPalette::PlaceholderText);
    // The second line keeps its room, so the controls below never jump.
    m_statusDetail->setMinimumHeight(m_statusDetail->fontMetrics().height());
    stack->addWidget(m_statusTitle);
    stack->addWidget(m_statusDetail);
    m_captureInfo->setObjectName(QStringLiteral("captureInfo"));
    m_captureInfo->setAlignment(Qt::AlignHCenter);
    m_captureInfo->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_captureInfo->setMinimumHeight(m_captureInfo->fontMetrics().height());
    stack->addWidget(m_captureInfo);

    auto *pickerRow = new QHBoxLayout;
    auto *pickerLabel = new QLabel(QStringLiteral("Search Range"));
    pickerLabel->setBuddy(m_rangePicker);
    pickerRow->addStretch(1);
    pickerRow->addWidget(pickerLabel);
    pickerRow->addSpacing(6);
    pickerRow->addWidget(m_rangePicker);
    pickerRow->addStretch(1);
    m_deleteButton->setText(QStringLiteral("Delete This Capture"));
    m_deleteButton->setToolTip(QStringLiteral("Delete the screenshot shown and its entry (Del)"));
    m_deleteButton->setShortcut(QKeySequence::Delete);
    m_deleteButton->setEnabled(false);
    pickerRow->addWidget(m_deleteButton);
    stack->addLayout(pickerRow);
    // Shown newest-reaching first: All Time on the left, Last Ten on the right.
    for (auto it = allPickerRanges.rbegin(); it != allPickerRanges.rend(); ++it) {
        m_rangePicker->addSegment(static_cast<int>(*it), label(*it),
                                  SymbolIcon::icon(QStringLiteral("star")));
    }
    m_rangePicker->setCurrentId(static_cast<int>(m_pickerRange));

    connect(m_slider, &QSlider::valueChanged, this, [this](int ticks) {
        if (!m_syncingSlider)
            setSpeed(double(ticks) / sliderTicksPerPercent);
    });
    connect(m_backButton, &QToolButton::clicked, this, &SliderView::stepBack);
    connect(m_forwardButton, &QToolButton::clicked, this, &SliderView::stepForward);
    connect(m_rangePicker, &SegmentedControl::segmentChosen, this,
            [this](int id) { setPickerRange(static_cast<PickerRange>(id)); });
    connect(m_area, &ScreenshotArea::dragRequested, this, &SliderView::startDrag);
    connect(m_area, &ScreenshotArea::openRequested, this, [this] {
        if (ScreenshotViewer *viewer = openFullSize())
            viewer->show();
    });
    connect(m_area, &ScreenshotArea::menuRequested, this, [this](const QPoint &at) {
        QMenu *menu = createContextMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(at);
    });
    // The arrow keys step one capture, as the arrow buttons do, wherever the
    // focus is in the scrubber (the slider's own arrow steps are finer).
    for (const auto &[key, step] : {std::pair{Qt::Key_Left, &SliderView::stepBack},
                                    std::pair{Qt::Key_Right, &SliderView::stepForward}}) {
        auto *shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, step);
    }
    setFocusPolicy(Qt::StrongFocus);
    m_area->installEventFilter(this);
    m_resizeTimer->setSingleShot(true);
    m_resizeTimer->setInterval(200);
    connect(m_resizeTimer, &QTimer::timeout, this, &SliderView::sharpenAfterResize);
    connect(m_deleteButton, &QToolButton::clicked, this, &SliderView::deleteSelectedCapture);
    connect(m_loader, &ImageLoader::loaded, this, &SliderView::onImageLoaded);
    connect(m_spanLoader, &SliceSpanLoader::loaded, this, &SliderView::onSpansLoaded);
    connect(&m_store, &PersistenceController::slicesInserted, this, &SliderView::onSlicesInserted);
    connect(&m_store, &PersistenceController::slicesDeleted, this, &SliderView::onSlicesDeleted);

    m_relativeTimer->setInterval(1000);
    connect(m_relativeTimer, &QTimer::timeout, this, &SliderView::updateStatus);
    m_slowLoadTimer->setSingleShot(true);
    m_slowLoadTimer->setInterval(slowLoadMs);
    connect(m_slowLoadTimer, &QTimer::timeout, this, [this] {
        if (m_pendingRequest != 0)
            m_area->showLoading();
    });

    if (loadRange(lowerBoundSeconds(m_pickerRange, Clock::now())))
        previewNewest();
    updateStatus();
}

void SliderView::previewNewest() {
    if (m_hasUpdatedOnceWithSlicesExisting || m_index.isLoading() || m_pendingRequest != 0)
        return;
    const std::size_t n = m_index.size();
    if (n == 0) {
        m_area->showNoCaptures();
        return;
    }
    const std::optional<Slice> newest = m_index.at(m_store, n - 1);
    const std::optional<QUrl> url = newest ? newest->screenshotUrl() : std::nullopt;
    if (!url || url->isEmpty())
        return;
    // Only a look: it opens no folder access of its own and, when the file
    // cannot be read, stays quiet rather than report a capture nobody chose.
    m_previewing = true;
    m_imageURL = url;
    requestImage();
}

SliderView::~SliderView() = default;

void SliderView::setBackgroundLoadThresholdForTesting(qint64 captures) {
    backgroundLoadThreshold = captures;
}

bool SliderView::loadRange(std::optional<qint64> since) {
    if (m_store.countSlicesUpTo(since, backgroundLoadThreshold) < backgroundLoadThreshold) {
        m_pendingSpans = 0;
        m_index.load(m_store, since);
        return true;
    }
    m_index.beginLoad(since);
    m_pendingSpans = m_spanLoader->request(m_store.storePath(), since);
    return false;
}

void SliderView::onSpansLoaded(quint64 requestId, const SliceSpanLoader::Result &result) {
    if (requestId != m_pendingSpans)
        return; // a newer range was chosen meanwhile
    m_pendingSpans = 0;
    std::size_t added = 0;
    if (result) {
        added = m_index.adopt(*result);
    } else {
        // The file could not be read beside the store: read it here instead.
        logLine(QStringLiteral("Reading the range in the background failed: ") +
                result.failure().detail);
        m_index.load(m_store, m_index.since());
    }
    const bool runFrameUpdate =
        m_frameUpdateAfterLoad || (added > 0 && !m_hasUpdatedOnceWithSlicesExisting);
    m_frameUpdateAfterLoad = false;
    if (runFrameUpdate)
        frameUpdate(m_speed);
    else
        previewNewest();
    emit rangeLoaded();
}

void SliderView::setDragPerformerForTesting(DragPerformer performer) {
    dragPerformerOverride() = std::move(performer);
}

QString SliderView::statusText() const {
    if (m_statusDetail->text().isEmpty())
        return m_statusTitle->text();
    return m_statusTitle->text() + QLatin1Char('\n') + m_statusDetail->text();
}

void SliderView::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    updateStatus();
    m_relativeTimer->start();
}

void SliderView::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    m_relativeTimer->stop();
}

void SliderView::applySpeed(double percent) {
    m_speed = percent;
    m_syncingSlider = true;
    m_slider->setValue(int(std::lround(percent * sliderTicksPerPercent)));
    m_syncingSlider = false;
}

void SliderView::setSpeed(double percent) {
    percent = std::clamp(percent, 0.0, 100.0);
    if (percent == m_speed)
        return;
    applySpeed(percent);
    if (m_index.isLoading()) {
        m_frameUpdateAfterLoad = true;
        return;
    }
    frameUpdate(percent);
}

qint64 SliderView::positionFor(double percent, std::size_t count) {
    // The rounding error of the product grows with it (a few parts in 1e16);
    // the tolerance does too, far above that error and far below the spacing
    // of positions even for a billion captures.
    const double product = percent / 100.0 * double(count);
    const double tolerance = 1e-12 * std::max(1000.0, std::abs(product));
    return std::max<qint64>(qint64(std::floor(product + tolerance)), 0);
}

void SliderView::stepBack() {
    const std::size_t n = m_index.size();
    // The formula divides by the count; an empty range (or one still being
    // read) has nowhere to go.
    if (n == 0)
        return;
    const qint64 i = positionFor(m_speed, n);
    setSpeed(double(std::max<qint64>(i - 1, 0)) * 100.0 / double(n));
}

void SliderView::stepForward() {
    const std::size_t n = m_index.size();
    if (n == 0)
        return;
    const qint64 i = positionFor(m_speed, n);
    setSpeed(double(std::min<qint64>(i + 1, qint64(n))) * 100.0 / double(n));
}

void SliderView::setPickerRange(PickerRange range) {
    m_rangePicker->setCurrentId(static_cast<int>(range));
    if (range == m_pickerRange)
        return;
    m_pickerRange = range;
    if (loadRange(lowerBoundSeconds(range, Clock::now())))
        frameUpdate(m_speed);
    else
        m_frameUpdateAfterLoad = true;
}

void SliderView::onSlicesInserted(const std::vector<Slice> &inserted) {
    if (m_index.insert(inserted) > 0 && !m_hasUpdatedOnceWithSlicesExisting)
        frameUpdate(m_speed);
}

void SliderView::deleteSelectedCapture() {
    if (!m_shownSliceId)
        return;
    const qint64 id = *m_shownSliceId;
    if (!confirmDeletion(this, QStringLiteral("Delete this capture?")))
        return;
    Result<DeletionReport> report = m_store.deleteSlices(SliceSelection::one(id));
    if (!report)
        logLine(report.failure().describe());
}

void SliderView::clearSelection() {
    m_position.reset();
    m_shownSliceId.reset();
    m_imageURL.reset();
    m_date.reset();
    m_pendingRequest = 0;
    m_area->showLoading();
    m_deleteButton->setEnabled(false);
    updateStatus();
}

void SliderView::onSlicesDeleted(const std::vector<qint64> &ids) {
    const bool shownDeleted =
        m_shownSliceId && std::find(ids.begin(), ids.end(), *m_shownSliceId) != ids.end();
    // A deleted screenshot leaves the screen now, not when the next decodes.
    if (shownDeleted)
        m_area->showLoading();
    const bool selected = m_position.has_value();
    // The per-hour counts changed: read them again (a few numbers).
    if (!loadRange(m_index.since())) {
        clearSelection();
        m_frameUpdateAfterLoad = selected;
        return;
    }
    if (!selected)
        return;
    if (m_index.isEmpty()) {
        // Nothing left in the range: nothing may stay on screen either.
        clearSelection();
        return;
    }
    // The same place on the slider now shows what is left there.
    frameUpdate(m_speed);
}

void SliderView::frameUpdate(double percent) {
    const auto n = qint64(m_index.size());
    qint64 i = positionFor(percent, m_index.size());
    if (i == n)
        --i;
    logLine(QStringLiteral("Count of objects is: %1").arg(n));
    logLine(QStringLiteral("Nearest index is: %1").arg(i));
    if (n < 1)
        return;
    i = std::min(i, n - 1);

    m_hasUpdatedOnceWithSlicesExisting = true;
    m_previewing = false;
    m_position = std::size_t(i);
    m_deleteButton->setEnabled(true);
    const std::optional<Slice> slice = m_index.at(m_store, std::size_t(i));
    m_shownSliceId = slice ? std::optional<qint64>(slice->id) : std::nullopt;
    startFolderAccess();
    m_imageURL = slice ? slice->screenshotUrl() : std::nullopt;
    if (m_imageURL && m_imageURL->isEmpty())
        m_imageURL.reset();
    m_date = slice ? slice->timestamp : std::nullopt;
    m_application = slice && slice->metadata ? slice->metadata->activeApplication : std::nullopt;
    updateStatus();
    requestImage();
}

void SliderView::startFolderAccess() {
    const std::optional<QUrl> folder = resolveWorkingDirectory(m_workingDirectoryBookmark.value());
    if (!folder) {
        logLine(QStringLiteral("Unable to restore file access at this time..."));
        return;
    }
    if (startFolderAccessLogged(*folder))
        m_openAccess.emplace_back(*folder);
    m_currentBookmarkDir = folder;
}

QSize SliderView::decodeSize() const {
    // The area grows with the window; a larger area decodes again (see
    // sharpenAfterResize).
    const QSize area = m_area->size().expandedTo(QSize(720, 450));
    return area * m_area->devicePixelRatioF();
}

bool SliderView::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_area && event->type() == QEvent::Resize)
        m_resizeTimer->start();
    return QWidget::eventFilter(watched, event);
}

void SliderView::sharpenAfterResize() {
    if (m_area->state() != ScreenshotArea::State::loaded || m_pendingRequest != 0)
        return;
    const QSize shown = m_area->image().size();
    const QSize wanted = decodeSize();
    // Only when the picture would be drawn noticeably larger than decoded.
    if (shown.isEmpty() ||
        shown.width() * 11 / 10 >= shown.scaled(wanted, Qt::KeepAspectRatio).width())
        return;
    const QUrl file = m_area->shownFile();
    m_pendingFile = file;
    m_pendingRequest = m_loader->request(file.toLocalFile(), wanted);
}

void SliderView::requestImage() {
    if (!m_imageURL) {
        m_pendingRequest = 0;
        m_slowLoadTimer->stop();
        m_area->showLoading();
        return;
    }
    const QUrl file = *m_imageURL;
    if (m_pendingRequest == 0 && m_area->state() == ScreenshotArea::State::loaded &&
        m_area->shownFile() == file) {
        // Already on screen: it has been displayed again.
        m_openAccess.clear();
        emit imageShown();
        return;
    }
    m_pendingFile = file;
    m_pendingRequest =
        m_loader->request(file.isLocalFile() ? file.toLocalFile() : QString(), decodeSize());
    if (m_area->state() == ScreenshotArea::State::loaded)
        m_slowLoadTimer->start();
    else
        m_area->showLoading();
}

void SliderView::onImageLoaded(quint64 requestId, const QImage &image, const QString &why) {
    if (requestId != m_pendingRequest)
        return; // superseded by a newer selection
    m_pendingRequest = 0;
    m_slowLoadTimer->stop();
    if (image.isNull() && m_previewing) {
        m_previewing = false;
        m_area->showLoading();
        return;
    }
    m_previewing = false;
    if (image.isNull()) {
        m_area->showFailure(why);
        emit imageFailed();
        return;
    }
    m_area->showImage(image, m_pendingFile);
    m_openAccess.clear();
    if (m_viewer && m_viewer->isVisible()) {
        const QImage full = fullSizeImage(m_pendingFile);
        if (!full.isNull())
            m_viewer->setImage(full, captureInfoText());
    }
    emit imageShown();
}

QString SliderView::captureInfoText() const {
    return m_captureInfo->text();
}

void SliderView::updateStatus() {
    if (!m_date) {
        m_statusTitle->setText(QStringLiteral("Use slider to find screenshots..."));
        m_statusDetail->clear();
        m_captureInfo->clear();
        return;
    }
    const QLocale locale;
    const QDateTime taken = QDateTime::fromSecsSinceEpoch(*m_date);
    QStringList info{locale.toString(taken.date(), QLocale::LongFormat) + QStringLiteral(" at ") +
                     taken.time().toString(QStringLiteral("HH:mm:ss"))};
    // The index says "None Found" when no application had the focus.
    if (m_application && !m_application->isEmpty() && *m_application != QLatin1String("None Found"))
        info << *m_application;
    if (m_position) {
        info << QStringLiteral("%1 of %2")
                    .arg(locale.toString(qint64(*m_position) + 1),
                         locale.toString(qint64(m_index.size())));
    }
    m_captureInfo->setText(info.join(QStringLiteral(" · ")));
    m_statusTitle->setText(QStringLiteral("Current Frame"));
    m_statusDetail->setText(relativeTimeText(*m_date, Clock::now().toSecsSinceEpoch()));
    m_statusDetail->setToolTip(QDateTime::fromSecsSinceEpoch(*m_date).toString(Qt::TextDate));
}

void SliderView::startDrag() {
    const QUrl file = m_area->shownFile();
    if (file.isEmpty())
        return;
    startFolderAccess();
    Analytics::track(events::draggedScreenshot);
    // A compacted capture leaves as a JPEG made on demand, named as it was.
    Result<QString> shareable = capturebytes::shareableFile(file.toLocalFile());
    if (!shareable) {
        tell(shareable.failure().message);
        return;
    }
    auto *data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(*shareable)});
    const QPixmap preview = m_area->preview(160);
    if (dragPerformerOverride()) {
        dragPerformerOverride()(m_area, data, preview);
        return;
    }
    auto *drag = new QDrag(m_area);
    drag->setMimeData(data);
    drag->setPixmap(preview);
    drag->setHotSpot(QPoint(preview.width() / 2, preview.height() / 2));
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

void SliderView::setSaveLocationChooserForTesting(SaveLocationChooser chooser) {
    saveLocationOverride() = std::move(chooser);
}

void SliderView::tell(const QString &text) {
    showActionMessage(this, text);
}

QMenu *SliderView::createContextMenu(QWidget *parent) {
    auto *menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("screenshotMenu"));
    const bool shown = !m_area->shownFile().isEmpty();
    const std::pair<QString, bool (SliderView::*)()> entries[] = {
        {tr("Copy Image"), &SliderView::copyImage},
        {tr("Save As…"), &SliderView::saveImageAs},
        {tr("Open"), &SliderView::openImage},
        {tr("Show in Folder"), &SliderView::showImageInFolder},
    };
    for (const auto &[text, run] : entries) {
        QAction *action = menu->addAction(text, this, [this, run = run] { (this->*run)(); });
        action->setEnabled(shown);
    }
    return menu;
}

bool SliderView::copyImage() {
    const QUrl file = m_area->shownFile();
    if (file.isEmpty())
        return false;
    const std::size_t openBefore = m_openAccess.size();
    startFolderAccess();
    Result<QByteArray> bytes = capturebytes::read(file.toLocalFile());
    const QImage image = bytes ? QImage::fromData(*bytes) : QImage();
    Result<QString> shareable = capturebytes::shareableFile(file.toLocalFile());
    // Closes only this action's opening; a load under way keeps its own.
    m_openAccess.erase(m_openAccess.begin() + std::ptrdiff_t(openBefore), m_openAccess.end());
    if (image.isNull() || !shareable) {
        tell(bytes ? tr("The screenshot “%1” can't be read.").arg(file.toLocalFile())
                   : bytes.failure().message);
        return false;
    }
    // The picture for image editors, the file for file managers.
    auto *data = new QMimeData;
    data->setImageData(image);
    data->setUrls({QUrl::fromLocalFile(*shareable)});
    QGuiApplication::clipboard()->setMimeData(data);
    return true;
}

bool SliderView::saveImageAs() {
    const QUrl file = m_area->shownFile();
    if (file.isEmpty())
        return false;
    const QString source = file.toLocalFile();
    QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (folder.isEmpty())
        folder = QDir::homePath();
    const QString suggested = QDir(folder).filePath(QFileInfo(source).fileName());
    QString target;
    if (saveLocationOverride()) {
        target = saveLocationOverride()(this, suggested);
    } else {
        target = QFileDialog::getSaveFileName(this, tr("Save Screenshot"), suggested,
                                              tr("Images (*.jpg *.jpeg *.png)"));
    }
    if (target.isEmpty())
        return false;
    const std::size_t openBefore = m_openAccess.size();
    startFolderAccess();
    bool saved = false;
    const QString suffix = QFileInfo(target).suffix().toLower();
    // The very bytes that were captured, or a JPEG made from the archive.
    Result<QByteArray> bytes = capturebytes::read(source);
    if (!bytes) {
        saved = false;
    } else if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg") ||
               suffix.isEmpty()) {
        QFile::remove(target);
        QFile out(target);
        saved = out.open(QIODevice::WriteOnly) && out.write(*bytes) == bytes->size() && out.flush();
    } else {
        saved = QImage::fromData(*bytes).save(target);
    }
    // Closes only this action's opening; a load under way keeps its own.
    m_openAccess.erase(m_openAccess.begin() + std::ptrdiff_t(openBefore), m_openAccess.end());
    if (!saved)
        tell(tr("The screenshot could not be saved as “%1”.").arg(target));
    return saved;
}

bool SliderView::openImage() {
    const QUrl file = m_area->shownFile();
    if (file.isEmpty())
        return false;
    Result<QString> shareable = capturebytes::shareableFile(file.toLocalFile());
    if (shareable && DesktopOpener::open(QUrl::fromLocalFile(*shareable)))
        return true;
    tell(tr("No program could open “%1”.").arg(file.toLocalFile()));
    return false;
}

bool SliderView::showImageInFolder() {
    const QUrl file = m_area->shownFile();
    if (file.isEmpty())
        return false;
    if (DesktopOpener::showInFolder(file))
        return true;
    tell(tr("No program could show the folder of “%1”.").arg(file.toLocalFile()));
    return false;
}

QImage SliderView::fullSizeImage(const QUrl &file) {
    const std::size_t openBefore = m_openAccess.size();
    startFolderAccess();
    Result<QByteArray> bytes = capturebytes::read(file.toLocalFile());
    QImage image;
    if (bytes) {
        QBuffer buffer(&bytes.value());
        QImageReader reader(&buffer);
        reader.setAutoTransform(true);
        image = reader.read();
    }
    // Closes only this action's opening; a load under way keeps its own.
    m_openAccess.erase(m_openAccess.begin() + std::ptrdiff_t(openBefore), m_openAccess.end());
    return image;
}

ScreenshotViewer *SliderView::openFullSize() {
    const QUrl file = m_area->shownFile();
    if (file.isEmpty())
        return nullptr;
    const QImage image = fullSizeImage(file);
    if (image.isNull()) {
        tell(tr("The screenshot “%1” can't be read.").arg(file.toLocalFile()));
        return nullptr;
    }
    auto *viewer = new ScreenshotViewer(image, captureInfoText(), this);
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    // The viewer's arrows step the scrubber, which then shows the new
    // capture in it (see onImageLoaded).
    connect(viewer, &ScreenshotViewer::stepRequested, this,
            [this](int direction) { direction < 0 ? stepBack() : stepForward(); });
    m_viewer = viewer;
    return viewer;
}

} // namespace kestrova
