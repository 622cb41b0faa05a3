#include "TutorialView.h"

#include "foundation/Log.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

// The pictures live in a static library; referencing its initialiser keeps
// the linker from dropping them.
static void registerTutorialPictures() {
    static const bool registered = [] {
        Q_INIT_RESOURCE(AppResources);
        return true;
    }();
    (void)registered;
}

namespace kestrova {

// Draws one picture scaled to fit its space, keeping the aspect ratio.
class TutorialPicture : public QWidget {
public:
    explicit TutorialPicture(QWidget *parent)
        : QWidget(parent) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        setMinimumSize(160, 100);
    }

    void setPicture(const QPixmap &pixmap) {
        m_pixmap = pixmap;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        if (m_pixmap.isNull())
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QSize fitted = m_pixmap.size().scaled(size(), Qt::KeepAspectRatio);
        const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2),
                           fitted);
        painter.drawPixmap(target, m_pixmap);
    }

private:
    QPixmap m_pixmap;
};

TutorialView::TutorialView(QWidget *parent)
    : TutorialView(Preferences::standard(), parent) {}

TutorialView::TutorialView(Preferences &preferences, QWidget *parent)
    : QWidget(parent)
    , m_hasViewedTutorial(prefkeys::hasViewedTutorial, false, preferences)
    , m_imageNames(defaultImageNames())
    , m_currentName(m_imageNames.first())
    , m_previous(new QPushButton(this))
    , m_picture(new TutorialPicture(this))
    , m_next(new QPushButton(this))
    , m_slider(new QSlider(Qt::Horizontal, this)) {
    registerTutorialPictures();
    // 800 x 600 where there is room; the picture scales down so the window
    // with its menu, toolbar and status line still fits a 1280 x 720 screen.
    setMinimumSize(widthPx * 3 / 5, heightPx * 3 / 5);

    m_previous->setObjectName(QStringLiteral("previous"));
    m_previous->setIcon(QIcon::fromTheme(QStringLiteral("go-previous"),
                                         style()->standardIcon(QStyle::SP_ArrowLeft)));
    m_previous->setToolTip(tr("Previous picture"));
    m_previous->setAccessibleName(tr("Previous picture"));
    m_next->setObjectName(QStringLiteral("next"));
    m_next->setIcon(
        QIcon::fromTheme(QStringLiteral("go-next"), style()->standardIcon(QStyle::SP_ArrowRight)));
    m_next->setToolTip(tr("Next picture"));
    m_next->setAccessibleName(tr("Next picture"));
    m_picture->setObjectName(QStringLiteral("picture"));
    m_picture->setPicture(QPixmap(picturePath(m_currentName)));
    m_slider->setObjectName(QStringLiteral("slider"));
    m_slider->setRange(0, 100 * sliderStepsPerPercent);
    m_slider->setAccessibleName(tr("Tutorial page"));

    auto *row = new QHBoxLayout;
    row->addWidget(m_previous, 0, Qt::AlignVCenter);
    row->addWidget(m_picture, 1);
    row->addWidget(m_next, 0, Qt::AlignVCenter);
    auto *stack = new QVBoxLayout(this);
    stack->addLayout(row, 1);
    stack->addWidget(m_slider);

    connect(m_previous, &QPushButton::clicked, this, &TutorialView::showPrevious);
    connect(m_next, &QPushButton::clicked, this, &TutorialView::showNext);
    connect(m_slider, &QSlider::valueChanged, this,
            [this](int value) { setSpeed(double(value) / sliderStepsPerPercent); });
    connect(m_slider, &QSlider::sliderPressed, this, [] { logLine(QStringLiteral("IS EDITING")); });
    connect(m_slider, &QSlider::sliderReleased, this,
            [] { logLine(QStringLiteral("IS EDITING")); });
}

QString TutorialView::picturePath(const QString &name) {
    return QStringLiteral(":/tutorial/%1.png").arg(name);
}

QStringList TutorialView::defaultImageNames() {
    return {QStringLiteral("Welcome"), QStringLiteral("Save Screen"), QStringLiteral("Press Play")};
}

void TutorialView::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    m_hasViewedTutorial.set(true);
}

int TutorialView::pictureIndexFor(double speed) const {
    const auto n = qint64(m_imageNames.size());
    const double scaled = speed / 100.0 * double(n);
    // Truncation toward zero; anything below zero (or not a number) is the first.
    qint64 index = scaled > 0 ? qint64(std::trunc(std::min(scaled, double(n)))) : 0;
    if (index >= n)
        index = n - 1;
    return int(index);
}

void TutorialView::setSpeed(double speed) {
    if (speed == m_speed)
        return;
    m_speed = speed;
    {
        const QSignalBlocker blocker(m_slider);
        m_slider->setValue(int(std::lround(speed * sliderStepsPerPercent)));
    }
    emit speedChanged(speed);

    const int index = pictureIndexFor(speed);
    logLine(QStringLiteral("Count of objects is: %1").arg(m_imageNames.size()));
    logLine(QStringLiteral("Nearest index is: %1").arg(index));
    const QString name = m_imageNames.at(index);
    if (name != m_currentName) {
        m_currentName = name;
        m_picture->setPicture(QPixmap(picturePath(name)));
        emit currentNameChanged(name);
    }
}

void TutorialView::showPrevious() {
    const double n = double(m_imageNames.size());
    const double index = std::trunc(m_speed / 100.0 * n);
    setSpeed(std::max(index - 1.0, 0.0) * 100.0 / n);
}

void TutorialView::showNext() {
    const double n = double(m_imageNames.size());
    const double index = std::trunc(m_speed / 100.0 * n);
    setSpeed(std::min(index + 1.0, n) * 100.0 / n);
}

} // namespace kestrova
