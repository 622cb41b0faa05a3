#include "Clock.h"

namespace kestrova {

namespace {
std::function<QDateTime()> &source() {
    static std::function<QDateTime()> function;
    return function;
}
} // namespace

QDateTime Clock::now() {
    return source() ? source()() : QDateTime::currentDateTime();
}

void Clock::setSourceForTesting(std::function<QDateTime()> source) {
    ::kestrova::source() = std::move(source);
}

} // namespace kestrova
