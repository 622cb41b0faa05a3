#pragma once

#include "foundation/Preferences.h"

#include <QStringList>
#include <QWidget>

class QPushButton;
class QSlider;

namespace kestrova {

class TutorialPicture;

// The tutorial: three pictures paged with two arrows and a slider. Showing it
// marks the tutorial as viewed. The slider position (`speed`, 0..100 percent)
// alone selects the picture; the arrows only move the slider.
class TutorialView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double speed READ speed WRITE setSpeed NOTIFY speedChanged)
    Q_PROPERTY(QString currentName READ currentName NOTIFY currentNameChanged)
public:
    static constexpr int widthPx = 800;
    static constexpr int heightPx = 600;
    // QSlider counts in integers; this many steps per percent keeps it
    // continuous for the eye.
    static constexpr int sliderStepsPerPercent = 100;

    explicit TutorialView(QWidget *parent = nullptr);
    explicit TutorialView(Preferences &preferences, QWidget *parent = nullptr);

    QSize sizeHint() const override { return {widthPx, heightPx}; }

    // Resource path of the tutorial picture `name` (":/tutorial/<name>.png").
    static QString picturePath(const QString &name);
    static QStringList defaultImageNames();

    double speed() const { return m_speed; }
    void setSpeed(double speed);
    QStringList imageNames() const { return m_imageNames; }
    QString currentName() const { return m_currentName; }

    // The arrow buttons' actions.
    void showPrevious();
    void showNext();

signals:
    void speedChanged(double speed);
    void currentNameChanged(const QString &name);

protected:
    void showEvent(QShowEvent *event) override;

private:
    int pictureIndexFor(double speed) const;

    PreferenceField<bool> m_hasViewedTutorial;
    double m_speed = 0;
    QStringList m_imageNames;
    QString m_currentName;

    QPushButton *m_previous;
    TutorialPicture *m_picture;
    QPushButton *m_next;
    QSlider *m_slider;
};

} // namespace kestrova
