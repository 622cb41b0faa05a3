#pragma once

#include "foundation/Preferences.h"
#include "foundation/WorkingDirectory.h"
#include "views/PickerRange.h"
#include "views/SliceIndex.h"
#include "views/SliceSpanLoader.h"

#include <QPixmap>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QMenu;
class QMimeData;
class QSlider;
class QTimer;
class QToolButton;

namespace kestrova {

class ImageLoader;
class PersistenceController;
class ScreenshotArea;
class ScreenshotViewer;
class SegmentedControl;

// The scrubber: a time range of captures, a 0-100 slider across them in
// time order, the chosen capture's screenshot and age, step buttons, and
// drag-out of the shown screenshot as a file.
//
// Positions count in ascending time: 0 is the oldest capture of the range.
// Every piece of state starts from its initial value when the view is built
// (range All, slider 100, nothing selected); the first capture is selected by
// the first slider move, step, range choice, or change in the number of
// captures in range. Reading and decoding files happens off the main thread.
// `store` must outlive the view.
class SliderView : public QWidget {
    Q_OBJECT
public:
    explicit SliderView(PersistenceController &store, QWidget *parent = nullptr);
    ~SliderView() override;

    // The user's actions.
    void setSpeed(double percent); // moves the slider; 0 to 100
    void stepBack();
    void stepForward();
    void setPickerRange(PickerRange range);
    // Runs a drag of the shown screenshot; nothing without a shown image.
    void startDrag();
    // Deletes the selected capture, file and row, after asking.
    void deleteSelectedCapture();

    double speed() const { return m_speed; }
    PickerRange pickerRange() const { return m_pickerRange; }
    std::optional<qint64> date() const { return m_date; }
    std::optional<QUrl> imageURL() const { return m_imageURL; }
    std::optional<QUrl> currentBookmarkDir() const { return m_currentBookmarkDir; }
    bool hasUpdatedOnceWithSlicesExisting() const { return m_hasUpdatedOnceWithSlicesExisting; }
    // Position of the selected capture, absent before the first selection.
    std::optional<std::size_t> currentPosition() const { return m_position; }
    std::size_t captureCount() const { return m_index.size(); }
    // A large range is read in the background; until it arrives the view
    // holds no captures and runs a frame update asked for meanwhile after.
    bool isLoadingRange() const { return m_index.isLoading(); }
    // Ranges of at least this many captures are read in the background.
    static void setBackgroundLoadThresholdForTesting(qint64 captures);
    // The status lines as shown, joined by a newline.
    QString statusText() const;
    // The review line beside them: the capture's date and clock time, the
    // application that had the focus and its position ("812 of 4,310").
    QString captureInfoText() const;

    // The shown capture's context menu: Copy Image, Save As…, Open, Show in
    // Folder. The caller owns it.
    QMenu *createContextMenu(QWidget *parent = nullptr);
    // Its actions; each answers whether it worked and otherwise says why in
    // a message over the window.
    bool copyImage();
    bool saveImageAs();
    bool openImage();
    bool showImageInFolder();
    // What a double click does: the capture at full size, zoomable.
    ScreenshotViewer *openFullSize();

    // Asks where "Save As…" writes; an empty answer cancels. Tests replace it.
    using SaveLocationChooser =
        std::function<QString(QWidget *parent, const QString &suggestedPath)>;
    static void setSaveLocationChooserForTesting(SaveLocationChooser chooser);

    ScreenshotArea *screenshotArea() const { return m_area; }
    QSlider *slider() const { return m_slider; }
    SegmentedControl *rangePicker() const { return m_rangePicker; }
    QToolButton *stepBackButton() const { return m_backButton; }
    QToolButton *stepForwardButton() const { return m_forwardButton; }
    QToolButton *deleteButton() const { return m_deleteButton; }

    // Hands a prepared drag to the platform. Tests replace it; the default
    // runs a QDrag from `source` offering copies. Takes ownership of `data`.
    using DragPerformer =
        std::function<void(QWidget *source, QMimeData *data, const QPixmap &preview)>;
    static void setDragPerformerForTesting(DragPerformer performer);

    // trunc(percent / 100 x count), raised to 0. A slider value computed as
    // k x 100 / count lands on position k even where floating point puts the
    // product a hair below k (9 captures, k = 7 gives 6.999999999999999).
    static qint64 positionFor(double percent, std::size_t count);

    // Slider positions per percent: fine enough to reach every capture of a
    // long history by dragging.
    static constexpr int sliderTicksPerPercent = 10000;

signals:
    // A loaded screenshot has been put on screen.
    void imageShown();
    // A load ended in the failure text.
    void imageFailed();
    // A range read in the background has arrived.
    void rangeLoaded();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void frameUpdate(double percent);
    // Until the user moves the slider, the area shows the range's newest
    // capture, or says there is none, without selecting anything: appearing
    // selects nothing, but a lasting "Loading image." reads as broken.
    void previewNewest();
    // The whole picture of `file`, read for the full-size window.
    QImage fullSizeImage(const QUrl &file);
    // Answers whether the range is there at once (small ranges are read
    // here; large ones in the background).
    bool loadRange(std::optional<qint64> since);
    void onSpansLoaded(quint64 requestId, const SliceSpanLoader::Result &result);
    void applySpeed(double percent);
    void startFolderAccess();
    void requestImage();
    void onImageLoaded(quint64 requestId, const QImage &image, const QString &why);
    void onSlicesInserted(const std::vector<Slice> &inserted);
    void onSlicesDeleted(const std::vector<qint64> &ids);
    void clearSelection();
    void updateStatus();
    void tell(const QString &text);
    QSize decodeSize() const;
    // Decodes the shown capture again when the area outgrew it.
    void sharpenAfterResize();

    PersistenceController &m_store;
    PreferenceField<QByteArray> m_workingDirectoryBookmark;

    SliceIndex m_index;
    PickerRange m_pickerRange = PickerRange::All;
    double m_speed = 100.0;
    std::optional<qint64> m_date;
    std::optional<QUrl> m_imageURL;
    std::optional<QUrl> m_currentBookmarkDir;
    bool m_hasUpdatedOnceWithSlicesExisting = false;
    std::optional<std::size_t> m_position;
    std::optional<QString> m_application; // focused when the capture was taken
    std::optional<qint64> m_shownSliceId;
    // Granted openings of the working folder not yet closed; all are closed
    // when a loaded image is displayed, and when the view goes away.
    std::vector<ScopedFolderAccess> m_openAccess;

    SliceSpanLoader *m_spanLoader;
    quint64 m_pendingSpans = 0;
    bool m_frameUpdateAfterLoad = false;
    bool m_previewing = false;           // the area's request is previewNewest()'s
    QPointer<ScreenshotViewer> m_viewer; // the full-size window, while open
    ImageLoader *m_loader;
    quint64 m_pendingRequest = 0;
    QUrl m_pendingFile;

    ScreenshotArea *m_area;
    QToolButton *m_backButton;
    QToolButton *m_forwardButton;
    QToolButton *m_deleteButton;
    QSlider *m_slider;
    QLabel *m_statusTitle;
    QLabel *m_statusDetail;
    QLabel *m_captureInfo;
    QTimer *m_resizeTimer;
    SegmentedControl *m_rangePicker;
    QTimer *m_relativeTimer;
    QTimer *m_slowLoadTimer;
    bool m_syncingSlider = false;
};

} // namespace kestrova
