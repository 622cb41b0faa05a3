#pragma once

#include <QObject>

// Contract of the capture engine. The implementation lives beside this file.
//
// Surface is the recorder: while on, a timer on the main thread fires every
// `screenshotFrequency` seconds; each firing is handed to the serial
// "Surface Queue", which starts one independent tick on a worker pool. A tick
// grabs the first monitor, writes the JPEG into <working folder>/Kestrova and
// records it with PersistenceController::shared().saveScreenshot. Ticks are
// never run on the main thread, are not cancelled by stop(), and may overlap.
//
// start() and stop() must be called on the main thread and return at once.
namespace kestrova {

class Surface : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isOn READ isOn NOTIFY isOnChanged)
    Q_PROPERTY(double screenshotFrequency READ screenshotFrequency NOTIFY screenshotFrequencyChanged)
public:
    explicit Surface(QObject *parent = nullptr);
    ~Surface() override;

    bool isOn() const;
    double screenshotFrequency() const; // seconds; 0 before the first start

    void start(double frequencySeconds);
    void stop();

signals:
    void isOnChanged(bool isOn);
    void screenshotFrequencyChanged(double seconds);
};

} // namespace kestrova
