#pragma once

#include "foundation/Log.h"

#include <QStringList>

#include <mutex>

namespace kestrova::test {

// Collects every log line written while it lives, from any thread.
class LogRecorder {
public:
    LogRecorder() {
        m_id = addLogListener([this](const QString &line) {
            std::lock_guard lock(m_mutex);
            m_lines.append(line);
        });
    }
    ~LogRecorder() { removeLogListener(m_id); }
    LogRecorder(const LogRecorder &) = delete;
    LogRecorder &operator=(const LogRecorder &) = delete;

    QStringList lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }
    bool contains(const QString &line) const { return lines().contains(line); }
    int count(const QString &line) const { return int(lines().count(line)); }
    // Lines that start with `prefix`.
    QStringList startingWith(const QString &prefix) const {
        QStringList found;
        for (const QString &line : lines()) {
            if (line.startsWith(prefix))
                found.append(line);
        }
        return found;
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_lines;
    int m_id = 0;
};

} // namespace kestrova::test
