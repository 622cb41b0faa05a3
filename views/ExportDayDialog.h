#pragma once

#include <QCalendarWidget>
#include <QDate>
#include <QDialog>

#include <map>

class QLabel;
class QPushButton;

namespace kestrova {

class PersistenceController;

// A month calendar whose days with captures carry their count.
class CaptureCalendar : public QCalendarWidget {
    Q_OBJECT
public:
    explicit CaptureCalendar(QWidget *parent = nullptr);

    void setCounts(std::map<QDate, qint64> counts);
    qint64 countOn(const QDate &date) const;
    const std::map<QDate, qint64> &counts() const { return m_counts; }

protected:
    void paintCell(QPainter *painter, const QRect &rect, QDate date) const override;

private:
    std::map<QDate, qint64> m_counts;
};

// "Export a Day…": pick any day in a calendar (days with captures are marked
// with their count) and export it through the same request as the day list:
// a folder is asked for and "Export Requested" is posted, so the export, its
// progress sheet and its alerts are the ones the day list uses.
class ExportDayDialog : public QDialog {
    Q_OBJECT
public:
    explicit ExportDayDialog(PersistenceController &store, QWidget *parent = nullptr);

    // Captures per local calendar day, from the index.
    static std::map<QDate, qint64> countsPerDay(PersistenceController &store);

    CaptureCalendar *calendar() const { return m_calendar; }
    QPushButton *exportButton() const { return m_export; }
    QString summaryText() const;
    void selectDay(const QDate &date);
    // The export button's action.
    void exportSelectedDay();

private:
    void updateSelection();

    CaptureCalendar *m_calendar;
    QLabel *m_summary;
    QPushButton *m_export;
};

} // namespace kestrova
