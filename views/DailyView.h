#pragma once

#include "store/PersistenceController.h"

#include <QWidget>

#include <optional>
#include <vector>

class QVBoxLayout;
class QLabel;
class QPushButton;

namespace kestrova {

// The day list: today's captures grouped by their day string, newest day
// first, each day with its count and an "Export Timelapse" button that asks
// for a folder and posts "Export Requested".
//
// On every appearance the list narrows to captures at or after the start of
// the current day. It then follows the store live: each inserted capture is
// counted into its day (a new day becomes a new section above) without the
// day being read again. `store` must outlive the view.
class DailyView : public QWidget {
    Q_OBJECT
public:
    using Section = PersistenceController::DaySummary;

    explicit DailyView(PersistenceController &store, QWidget *parent = nullptr);
    ~DailyView() override;

    const std::vector<Section> &sections() const { return m_sections; }
    // The text under a section's header.
    static QString convertText(qint64 count);
    // What the section's button does; `daystring` names the section.
    void requestExport(const QString &daystring);
    // The second half of the button's action, for any day: asks for a folder
    // and posts "Export Requested" for the day starting at `dayStart`.
    static void requestExportOfDay(QWidget *parent, const QDateTime &dayStart);

    QPushButton *exportButton(const QString &daystring) const;
    QLabel *countLabel(const QString &daystring) const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    struct SectionWidgets {
        QString daystring;
        QWidget *container = nullptr;
        QLabel *countLabel = nullptr;
        QPushButton *exportButton = nullptr;
    };

    void reload();
    void onSlicesInserted(const std::vector<Slice> &inserted);
    void rebuildSections();
    const SectionWidgets *widgetsFor(const QString &daystring) const;

    PersistenceController &m_store;
    std::optional<qint64> m_sinceSeconds; // absent until the first appearance
    bool m_loaded = false;
    std::vector<Section> m_sections;
    std::vector<SectionWidgets> m_widgets;
    QVBoxLayout *m_listLayout = nullptr;
};

} // namespace kestrova
