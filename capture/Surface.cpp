#include "Surface.h"

// Placeholder until the engine lands: keeps state, captures nothing.
namespace kestrova {

namespace {
bool on = false;
double frequency = 0;
} // namespace

Surface::Surface(QObject *parent) : QObject(parent) {}
Surface::~Surface() = default;
bool Surface::isOn() const { return on; }
double Surface::screenshotFrequency() const { return frequency; }
void Surface::start(double seconds)
{
    frequency = seconds;
    on = true;
    emit screenshotFrequencyChanged(seconds);
    emit isOnChanged(true);
}
void Surface::stop()
{
    on = false;
    emit isOnChanged(false);
}

} // namespace kestrova
