/*
 * Keeps the panel's status line and detail line in step with the session. Session signals lead to
 * showPhase(), showCount() and showDetail(); each works out its text afresh, compares it with what
 * is on show, and only on a difference changes the widgets and emits updated(). Colours are
 * applied apart from the texts, in tint(), which runs after a new header and after a palette or
 * style change. The last header is kept for that purpose.
 */
#include "app/PanelHeader.h"

#include "app/ActivitySpinner.h"
#include "app/FullMessageDialog.h"
#include "app/PanelStyle.h"
#include "app/PanelWidgets.h"
#include "app/TabularLabel.h"
#include "app/VekSymbols.h"
#include "app/WrappingLabel.h"
#include "session/PreviewSession.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using PanelWidgets::setTextColour;
using PanelWidgets::symbolSize;

PanelHeader::PanelHeader(PreviewSession& session, QWidget* parent)
    : QWidget(parent)
    , m_session(session)
    , m_clock(&StatusTexts::currentEpochSeconds) {
    setObjectName(QStringLiteral("panelHeader"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    // buildStatusLine() adds its rows to the column through layout(), so the column has to be
    // installed by now.
    buildStatusLine();
    m_detail = new WrappingLabel(this);
    m_detail->setObjectName(QStringLiteral("detail"));
    m_detail->setFont(PanelStyle::smallFont(font()));
    column->addWidget(m_detail);

    // The signals in each of these lists must share one signature, as the loop variable has a
    // single type.
    for (auto changed : {&PreviewSession::phaseChanged, &PreviewSession::namingChanged})
        connect(&m_session, changed, this, &PanelHeader::showPhase);
    for (auto changed : {&PreviewSession::jobsChanged, &PreviewSession::hostSlotsChanged})
        connect(&m_session, changed, this, &PanelHeader::showCount);
    // phaseChanged is here as well as above, because the reason for being unavailable is shown
    // only in that phase.
    for (auto changed :
         {&PreviewSession::myJobChanged, &PreviewSession::phaseChanged,
          &PreviewSession::unavailableReasonChanged, &PreviewSession::unopenedAddressChanged})
        connect(&m_session, changed, this, &PanelHeader::showDetail);
    // No signal has arrived yet, so the first state is read directly. showPhase() calls tint(),
    // which uses the labels of both lines, so all of them must exist before this.
    showPhase();
    showCount();
    showDetail();
    tint();
}

void PanelHeader::buildStatusLine() {
    auto* status = new QHBoxLayout;
    status->setSpacing(6);
    m_spinner = new ActivitySpinner(this);
    m_spinner->setObjectName(QStringLiteral("spinner"));
    m_statusIcon = new QLabel(this);
    m_statusIcon->setObjectName(QStringLiteral("statusIcon"));
    m_statusIcon->setFixedSize(symbolSize + 2, symbolSize + 2);
    m_statusIcon->setAlignment(Qt::AlignCenter);
    m_statusTitle = new WrappingLabel(this);
    m_statusTitle->setObjectName(QStringLiteral("statusTitle"));
    m_statusTitle->setMaximumLines(maximumTitleLines);
    QFont titleFont = font();
    titleFont.setWeight(QFont::DemiBold);
    m_statusTitle->setFont(titleFont);
    m_statusTitle->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_liveCount = new TabularLabel(QString(), this);
    m_liveCount->setObjectName(QStringLiteral("liveCount"));
    m_liveCount->setFont(PanelStyle::smallFont(font()));
    m_liveCount->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // A title of several lines keeps the symbols and the count beside its first line.
    status->addWidget(m_spinner, 0, Qt::AlignTop);
    status->addWidget(m_statusIcon, 0, Qt::AlignTop);
    // The stretch gives the title the free width, which pushes the count to the right edge.
    status->addWidget(m_statusTitle, 1);
    status->addWidget(m_liveCount, 0, Qt::AlignTop);
    auto* column = static_cast<QVBoxLayout*>(layout());
    column->addLayout(status);

    // A failure longer than the status line is read in full in a window of its own.
    m_fullMessage = PanelWidgets::menuEntryButton(QStringLiteral("Show Full Message"),
                                                  QStringLiteral("fullMessageButton"), this);
    m_fullMessage->setFont(PanelStyle::smallFont(font()));
    m_fullMessage->setVisible(false);
    // Whether the title is cut off also depends on its width, so the button follows the label's
    // signal and not just the phase.
    connect(m_statusTitle, &WrappingLabel::truncationChanged, this,
            &PanelHeader::showFullMessageButton);
    connect(m_fullMessage, &QPushButton::clicked, this, &PanelHeader::showFullMessage);
    column->addWidget(m_fullMessage);
}

void PanelHeader::setClock(std::function<qint64()> clock) {
    m_clock = std::move(clock);
    // The elapsed time is worked out again at once, without waiting for a session signal.
    showDetail();
}

void PanelHeader::showPhase() {
    const StatusTexts::Header header = StatusTexts::header(m_session.phase(), m_session.naming());
    // m_header is empty before the first call, so that call always goes through.
    if (m_header == header)
        return;
    m_header = header;
    m_spinner->setVisible(header.isWorking);
    m_statusIcon->setProperty("symbol", header.symbolName);
    m_statusTitle->setText(header.title);
    tint();
    // Needed beside truncationChanged: a phase can become or stop being a failure while the title
    // stays cut off, or stays whole.
    showFullMessageButton();
    Q_EMIT updated();
}

void PanelHeader::showCount() {
    const QString count = StatusTexts::liveCount(m_session.jobs(), m_session.hostSlots());
    if (m_liveCount->text() == count)
        return;
    m_liveCount->setText(count);
    Q_EMIT updated();
}

void PanelHeader::showDetail() {
    // Later sources override earlier ones: the user's own job, then the reason for being
    // unavailable, then the address of a preview that was not opened.
    std::optional<QString> detail = StatusTexts::activityDetail(m_session.myJob(), m_clock());
    if (m_session.phase().is(SessionPhase::Kind::Unavailable) &&
        !m_session.unavailableReason().isEmpty())
        detail = m_session.unavailableReason();
    // Where to find a preview that the browser could not be asked to show.
    if (const QUrl unopened = m_session.unopenedAddress(); !unopened.isEmpty())
        detail = StatusTexts::unopenedPreviewText(unopened);
    // isHidden() tells whether the line itself was hidden; isVisible() would also be false while
    // the panel is closed. The text is compared only when there is a detail, since a hidden line
    // keeps its old text.
    if (m_detail->isHidden() == !detail.has_value() && (!detail || m_detail->text() == *detail))
        return;
    m_detail->setVisible(detail.has_value());
    if (detail)
        m_detail->setText(*detail);
    Q_EMIT updated();
}

void PanelHeader::tint() {
    if (!m_header)
        return;
    const QColor colour = PanelStyle::colour(m_header->colour, palette());
    // The symbol is drawn into a pixmap in a fixed colour, so a new colour means a new pixmap.
    m_statusIcon->setPixmap(
        VekSymbols::pixmap(m_header->symbolName, symbolSize, colour, devicePixelRatioF()));
    setTextColour(m_statusTitle, colour);
    setTextColour(m_liveCount, PanelStyle::secondaryText(palette()));
    setTextColour(m_detail, PanelStyle::secondaryText(palette()));
}

void PanelHeader::showFullMessageButton() {
    const bool failed = m_session.phase().is(SessionPhase::Kind::Failed);
    m_fullMessage->setVisible(failed && m_statusTitle->isTruncated());
}

void PanelHeader::showFullMessage() {
    if (!m_messageDialog) {
        // The dialog has no parent and deletes itself on closing. The QPointer then turns null,
        // and the next click creates a new one; while it is open, a click refreshes its text and
        // raises it.
        m_messageDialog = new FullMessageDialog(nullptr);
        m_messageDialog->setAttribute(Qt::WA_DeleteOnClose);
        // Without a parent the dialog would outlive the header, so the header's end is tied to it
        // here.
        connect(this, &QObject::destroyed, m_messageDialog, &QObject::deleteLater);
    }
    m_messageDialog->setMessage(m_statusTitle->text());
    m_messageDialog->show();
    m_messageDialog->raise();
    m_messageDialog->activateWindow();
}

void PanelHeader::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Colours follow a switch between light and dark.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        tint();
}
