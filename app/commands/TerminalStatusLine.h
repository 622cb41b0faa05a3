#pragma once

#include "foundation/Result.h"

#include <QObject>
#include <QString>

#include <cstdio>
#include <optional>
#include <vector>

namespace kestrova {

class PersistenceController;
class Surface;
struct Slice;
struct TickOutcome;

// The terminal recorder's one line of status: captures so far, the last
// capture's time and the failures, redrawn in place on a terminal
// ("\r" and erase-line) as the recorder goes. Elsewhere nothing is drawn
// until finish() writes the summary once.
class TerminalStatusLine : public QObject {
    Q_OBJECT
public:
    TerminalStatusLine(Surface &surface, PersistenceController &store, std::FILE *out, bool inPlace,
                       QObject *parent = nullptr);

    // Draws the line for the first time; before, nothing is drawn.
    void show();
    QString text() const;
    qint64 captures() const { return m_captures; }
    qint64 failures() const { return m_failures; }
    // Writes a line of its own; on a terminal the status line is erased
    // first and drawn again below it, so neither is garbled.
    void printAbove(const QString &line);
    // How many captures the text reader has still to read.
    void setTextBacklog(qint64 unread);
    // Ends the line (on a terminal) or writes the summary (elsewhere).
    void finish();

private:
    void onSaved(const std::vector<Slice> &inserted);
    void onOutcome(const TickOutcome &outcome);
    void draw();

    Surface &m_surface;
    std::FILE *m_out;
    bool m_inPlace;
    bool m_shown = false;
    bool m_finished = false;
    qint64 m_since; // when this run started, in seconds since 1970
    qint64 m_captures = 0;
    qint64 m_failures = 0;
    std::optional<qint64> m_lastCapture;
    QString m_pause; // why ticks write nothing now (screen locked, paused)
    qint64 m_textBacklog = 0;
};

} // namespace kestrova
