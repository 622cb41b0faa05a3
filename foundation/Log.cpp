#include "Log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <syslog.h>

namespace kestrova {

namespace {
std::mutex &outputMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<int, LogListener> &listeners() {
    static std::map<int, LogListener> map;
    return map;
}
int nextListenerId = 1;
std::atomic<bool> linesToStandardOutput{true};
std::atomic<bool> linesToSystemLog{false};

void openSystemLog() {
    static std::once_flag once;
    std::call_once(once, [] { openlog("kestrova", LOG_PID, LOG_USER); });
}

void writeSystemLog(int priority, const char *format, const QString &argument) {
    openSystemLog();
    const QByteArray text = argument.toUtf8();
    // The format is always one of our literals; the argument never becomes a format.
    QByteArray message = QByteArray(format).replace("%s", text);
    syslog(priority, "%s", message.constData());
}
} // namespace

void logLine(const QString &line) {
    const QByteArray bytes = line.toUtf8();
    std::lock_guard lock(outputMutex());
    if (linesToStandardOutput.load()) {
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    if (linesToSystemLog.load()) {
        openSystemLog();
        syslog(LOG_INFO, "%s", bytes.constData());
    }
    for (const auto &[id, listener] : listeners())
        listener(line);
}

void setLogLinesToStandardOutput(bool on) {
    linesToStandardOutput.store(on);
}

void setLogLinesToSystemLog(bool on) {
    linesToSystemLog.store(on);
}

int addLogListener(LogListener listener) {
    std::lock_guard lock(outputMutex());
    const int id = nextListenerId++;
    listeners().emplace(id, std::move(listener));
    return id;
}

void removeLogListener(int id) {
    std::lock_guard lock(outputMutex());
    listeners().erase(id);
}

namespace systemlog {
void info(const char *format, const QString &argument) {
    writeSystemLog(LOG_INFO, format, argument);
}

void error(const char *format, const QString &argument) {
    writeSystemLog(LOG_ERR, format, argument);
}
} // namespace systemlog

void fatalError(const QString &message) {
    {
        std::lock_guard lock(outputMutex());
        std::fflush(stdout);
        std::fprintf(stderr, "Fatal error: %s\n", message.toUtf8().constData());
        std::fflush(stderr);
    }
    openSystemLog();
    syslog(LOG_CRIT, "Fatal error: %s", message.toUtf8().constData());
    std::_Exit(EXIT_FAILURE);
}

} // namespace kestrova
