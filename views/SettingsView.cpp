#include "SettingsView.h"

#include "BuildConfig.h"
#include "capture/RecordingGate.h"
#include "capture/Surface.h"
#include "views/AutostartCheckBox.h"
#include "views/DisplayChoiceBox.h"
#include "views/PrivacySettingsView.h"
#include "views/StorageSettingsView.h"
#include "views/WheelGuard.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace kestrova {

namespace {

QLabel *makeLink(const QString &text, const QUrl &url, QWidget *parent) {
    auto *label = new QLabel(parent);
    label->setText(
        QStringLiteral("<a href=\"%1\">%2</a>")
            .arg(url.toString(QUrl::FullyEncoded).toHtmlEscaped(), text.toHtmlEscaped()));
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    label->setOpenExternalLinks(false);
    label->setAlignment(Qt::AlignHCenter);
    label->setToolTip(url.toString());
    QObject::connect(label, &QLabel::linkActivated, label,
                     [](const QString &link) { QDesktopServices::openUrl(QUrl(link)); });
    return label;
}

QUrl websitePath(const char *path) {
    return QUrl(QString::fromUtf8(build::website) + QString::fromLatin1(path));
}

} // namespace

const std::array<SettingsView::RateChoice, 6> &SettingsView::rateChoices() {
    static const std::array<RateChoice, 6> choices{{
        {QStringLiteral("1 Frame every 10 Seconds"), 10},
        {QStringLiteral("1 Frame every 5 Seconds"), 5},
        {QStringLiteral("1 Frame every 4 Seconds"), 4},
        {QStringLiteral("1 Frame every 3 Seconds"), 3},
        {QStringLiteral("1 Frame every 2 Seconds"), 2},
        {QStringLiteral("1 Frame every 1 Seconds"), 1},
    }};
    return choices;
}

QString SettingsView::currentRateText(double intervalSeconds) {
    return QString::asprintf("Current Rate: 1 Frame every %lf Seconds", intervalSeconds);
}

QUrl SettingsView::termsOfServiceUrl() {
    return websitePath("/terms-of-use");
}

QUrl SettingsView::privacyPolicyUrl() {
    return websitePath("/privacy-policy");
}

SettingsView::SettingsView(Surface &surface, PersistenceController &store, QWidget *parent)
    : SettingsView(surface, parent) {
    m_privacySettings = new PrivacySettingsView(surface.gate(), store);
    auto *stack = static_cast<QVBoxLayout *>(m_privacyLink->parentWidget()->layout());
    stack->insertSpacing(stack->count() - 1, 12);
    stack->insertWidget(stack->count() - 1, m_privacySettings);
    m_storageSettings = new StorageSettingsView(store, surface.gate().preferences());
    stack->insertWidget(stack->count() - 1,
                        m_storageSettings); // Every field of the page, the interval's as well: the
                                            // wheel scrolls it.
    WheelGuard::holdFocusFromWheel(this);
}

SettingsView::SettingsView(Surface &surface, QWidget *parent)
    : QWidget(parent)
    , m_surface(surface) {
    // The privacy settings make the column taller than a small window.
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *page = new QWidget;
    scroll->setWidget(page);
    auto *frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->addWidget(scroll);
    auto *outer = new QHBoxLayout(page);
    outer->addStretch(1);
    auto *column = new QWidget(page);
    column->setMaximumWidth(800);
    column->setMinimumWidth(360);
    outer->addWidget(column, 4);
    outer->addStretch(1);

    auto *stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 24, 0, 0);
    stack->setSpacing(12);

    m_rateLabel = new QLabel(column);
    m_rateLabel->setAlignment(Qt::AlignHCenter);
    m_rateLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont rateFont = m_rateLabel->font();
    rateFont.setPointSizeF(rateFont.pointSizeF() * 1.15);
    m_rateLabel->setFont(rateFont);
    stack->addWidget(m_rateLabel);

    m_changeRateButton = new QPushButton(QStringLiteral("Change Rate"), column);
    m_rateMenu = new QMenu(m_changeRateButton);
    for (const RateChoice &choice : rateChoices()) {
        const double seconds = choice.intervalSeconds;
        m_rateMenu->addAction(choice.text, this, [this, seconds] {
            // Always a fresh start: the new interval applies from this moment.
            m_surface.stop();
            m_surface.start(seconds);
        });
    }
    m_changeRateButton->setMenu(m_rateMenu);
    stack->addWidget(m_changeRateButton, 0, Qt::AlignHCenter);

    auto *displaysRow = new QHBoxLayout;
    auto *displaysLabel = new QLabel(DisplayChoiceBox::label(), column);
    m_displayChoice = new DisplayChoiceBox(surface.preferences(), column);
    displaysLabel->setBuddy(m_displayChoice);
    displaysRow->addStretch(1);
    displaysRow->addWidget(displaysLabel);
    displaysRow->addWidget(m_displayChoice);
    displaysRow->addStretch(1);
    stack->addLayout(displaysRow);

    stack->addWidget(new AutostartCheckBox(column), 0, Qt::AlignHCenter);

    stack->addSpacing(12);
    m_termsLink =
        makeLink(QStringLiteral("View Our Terms of Service"), termsOfServiceUrl(), column);
    stack->addWidget(m_termsLink);
    m_privacyLink = makeLink(QStringLiteral("View Our Privacy Policy"), privacyPolicyUrl(), column);
    stack->addWidget(m_privacyLink);
    stack->addStretch(1);

    connect(&m_surface, &Surface::screenshotFrequencyChanged, this, &SettingsView::updateRate);
    connect(&m_surface, &Surface::isOnChanged, this, &SettingsView::updateRate);
    updateRate();
}

void SettingsView::updateRate() {
    m_rateLabel->setText(currentRateText(m_surface.screenshotFrequency()));
}

} // namespace kestrova
