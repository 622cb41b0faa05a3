#include "TerminalStatusLine.h"

#include "capture/Surface.h"
#include "store/PersistenceController.h"

#include <QDateTime>

namespace kestrova {

TerminalStatusLine::TerminalStatusLine(Surface &surface, PersistenceController &store,
                                       std::FILE *out, bool inPlace, QObject *parent)
    : QObject(parent)
    , m_surface(surface)
    , m_out(out)
    , m_inPlace(inPlace)
    , m_since(QDateTime::currentSecsSinceEpoch()) {
    connect(&store, &PersistenceController::slicesInserted, this, &TerminalStatusLine::onSaved);
    connect(&surface, &Surface::tickOutcome, this, &TerminalStatusLine::onOutcome);
}

void TerminalStatusLine::show() {
    m_shown = true;
    draw();
}

QString TerminalStatusLine::text() const {
    QString line = m_captures == 1 ? QStringLiteral("1 capture")
                                   : QStringLiteral("%1 captures").arg(m_captures);
    if (m_lastCapture) {
        line += QStringLiteral(", last at ") +
                QDateTime::fromSecsSinceEpoch(*m_lastCapture).toString(QStringLiteral("HH:mm:ss"));
    }
    if (!m_pause.isEmpty())
        line += QStringLiteral(", paused: ") + m_pause;
    // The capture just saved is always waiting a moment; more is a backlog.
    if (m_textBacklog > 1)
        line += QStringLiteral(", Reading text: %1 captures behind").arg(m_textBacklog);
    if (m_failures == 0)
        return line + QStringLiteral(", no failures");
    // Each reason is told once on a line of its own; the count is enough here.
    return line + (m_failures == 1 ? QStringLiteral(", 1 failure")
                                   : QStringLiteral(", %1 failures").arg(m_failures));
}

void TerminalStatusLine::setTextBacklog(qint64 unread) {
    if (unread == m_textBacklog)
        return;
    m_textBacklog = unread;
    draw();
}

void TerminalStatusLine::onSaved(const std::vector<Slice> &inserted) {
    m_pause.clear();
    for (const Slice &slice : inserted) {
        // Files an earlier run left without a row are indexed too; they are
        // not this run's captures.
        if (!slice.timestamp || *slice.timestamp < m_since)
            continue;
        ++m_captures;
        if (slice.timestamp)
            m_lastCapture = std::max(m_lastCapture.value_or(*slice.timestamp), *slice.timestamp);
    }
    draw();
}

void TerminalStatusLine::onOutcome(const TickOutcome &outcome) {
    if (outcome.kind == TickOutcome::Kind::skipped) {
        m_pause = outcome.failure.message;
        draw();
        return;
    }
    if (outcome.kind != TickOutcome::Kind::failed)
        return;
    // A tick that tried and failed was not paused: the pause is over.
    m_pause.clear();
    ++m_failures;
    draw();
}

void TerminalStatusLine::draw() {
    if (!m_inPlace || !m_shown || m_finished)
        return;
    // Back to the start of the line and erase it: one line, always current.
    std::fprintf(m_out, "\r\033[K%s", text().toLocal8Bit().constData());
    std::fflush(m_out);
}

void TerminalStatusLine::printAbove(const QString &line) {
    const bool drawn = m_inPlace && m_shown && !m_finished;
    std::fprintf(m_out, "%s%s\n", drawn ? "\r\033[K" : "", line.toLocal8Bit().constData());
    if (drawn)
        draw();
    else
        std::fflush(m_out);
}

void TerminalStatusLine::finish() {
    if (m_finished)
        return;
    m_finished = true;
    if (m_inPlace)
        std::fputs("\n", m_out);
    else
        std::fprintf(m_out, "Recorded %s.\n", text().toLocal8Bit().constData());
    std::fflush(m_out);
}

} // namespace kestrova
