/*
 * Builds the preview panel and keeps it in step with a PreviewSession. The constructor makes the
 * fixed widgets through build() and its helpers; after that, session signals call the rebuild
 * functions, which read the session and set text, colour and visibility. User input goes the other
 * way, from fields and buttons to the session, and comes back through those signals. The job rows
 * have a rebuild of their own, and a ticker that runs while the panel is shown renews the texts
 * that depend on time. Changes of height end in fitHeight, which shortens the job list to keep a
 * limit.
 */
#include "app/PreviewMenu.h"

#include "app/ActivitySpinner.h"
#include "app/DisclosureButton.h"
#include "app/ElidedLabel.h"
#include "app/FullMessageDialog.h"
#include "app/JoinConfirmation.h"
#include "app/KeyboardButtons.h"
#include "app/PanelStyle.h"
#include "app/TabularLabel.h"
#include "app/VekSymbols.h"
#include "app/WrappingLabel.h"
#include "core/BranchName.h"
#include "core/Launch.h"
#include "session/PreviewSession.h"
#include "session/StatusTexts.h"

#include <QClipboard>
#include <QCompleter>
#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStringListModel>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace {
constexpr int symbolSize = 14;

/// A thin rule in a colour between the text and the window, so it suits light and dark.
class Divider : public QWidget {
public:
    Divider(QWidget* parent, const QString& name)
        : QWidget(parent) {
        setObjectName(name);
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The palette is read at each paint, so the rule needs no call from changeEvent. An alpha
        // of 0.16 is about 41 of 255, which lets the window colour show through strongly.
        QColor colour = palette().color(QPalette::WindowText);
        colour.setAlphaF(0.16);
        painter.fillRect(rect(), colour);
    }
};

QWidget* divider(QWidget* parent, const QString& name) {
    return new Divider(parent, name);
}

// Sets three roles because widgets differ in the one they draw text with: labels use WindowText,
// fields Text and buttons ButtonText. The colour is a fixed value in the widget's own palette from
// then on, so it does not follow a later theme switch until a caller sets it again.
void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

QPushButton* commandButton(const QString& text, const QString& name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    // In a dialog, an auto-default button can be pressed by a Return typed into a field. Turning
    // this off leaves Return to the handlers connected here.
    button->setAutoDefault(false);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return button;
}

QPushButton* menuEntryButton(const QString& text, const QString& name, QWidget* parent) {
    auto* button = commandButton(text, name, parent);
    button->setFlat(true);
    // The style sheet selects on this property, and Qt looks at it when the widget is styled. It
    // is set at creation for that reason; a change after the first show would need the widget to
    // be polished again.
    button->setProperty("menuEntry", true);
    return button;
}
} // namespace

PreviewMenu::PreviewMenu(PreviewSession& session, QWidget* parent)
    : QWidget(parent)
    , m_session(session)
    , m_clock(&StatusTexts::currentEpochSeconds)
    , m_ticker(new QTimer(this)) {
    setObjectName(QStringLiteral("previewMenu"));
    setWindowTitle(QStringLiteral("Tessik Vek"));
    setAccessibleName(QStringLiteral("Tessik Vek"));
    // The default for Escape, in force until setCloseCommand replaces it.
    m_close = [this] { hide(); };
    m_ticker->setInterval(1000);
    // Both the detail line and the expiry labels depend on the clock and not just on the session,
    // so no session signal would move them on. The timer is not started here: showEvent and
    // hideEvent run it.
    connect(m_ticker, &QTimer::timeout, this, &PreviewMenu::rebuildDetail);
    connect(m_ticker, &QTimer::timeout, this, &PreviewMenu::updateExpiry);
    // Has to come before the connections and the first rebuild, since the rebuild functions use
    // the widgets it makes without checking them for null.
    build();
    activateButtonsOnReturn(*this);

    for (auto changed :
         {&PreviewSession::phaseChanged, &PreviewSession::myJobChanged,
          &PreviewSession::branchChanged, &PreviewSession::branchesChanged,
          &PreviewSession::canStartChanged, &PreviewSession::relayURLChanged,
          &PreviewSession::pairingCodeChanged, &PreviewSession::namingChanged,
          &PreviewSession::unavailableReasonChanged, &PreviewSession::hostSlotsChanged,
          &PreviewSession::unopenedAddressChanged})
        connect(&m_session, changed, this, &PreviewMenu::rebuild);
    // Job rows are left out of rebuild() and follow these two signals instead. Typing a branch
    // name, for instance, leads to rebuild() but does not destroy and remake the list.
    connect(&m_session, &PreviewSession::jobsChanged, this, &PreviewMenu::rebuildWorkload);
    // The user's own row is marked, and the job arrives after the list.
    connect(&m_session, &PreviewSession::myJobChanged, this, &PreviewMenu::rebuildWorkload);
    // The header holds the live count, which is worked out from the job list as well as the host's
    // slots.
    connect(&m_session, &PreviewSession::jobsChanged, this, &PreviewMenu::rebuildHeader);
    connect(&m_session, &PreviewSession::relayConnectedChanged, this, &PreviewMenu::rebuildRelay);
    // rebuild() does not fill the job rows, so the first fill is asked for separately. Going
    // first, it lets the fitHeight at the end of rebuild() measure the finished list.
    rebuildWorkload();
    rebuild();
}

PreviewMenu::~PreviewMenu() = default;

// The heading becomes a child of m_workload, so buildWorkload must have run. The caller still has
// to put it into the layout and show it; rebuildWorkload later removes it together with the rows.
QLabel* PreviewMenu::sectionHeading(const QString& text, const QString& name) {
    auto* heading = new QLabel(text, m_workload);
    heading->setObjectName(name);
    QFont font = PanelStyle::extraSmallFont(this->font());
    font.setWeight(QFont::DemiBold);
    heading->setFont(font);
    setTextColour(heading, PanelStyle::secondaryText(palette()));
    return heading;
}

namespace {
// The selectors rely on the "prominent" and "menuEntry" properties and on object names given in
// the build functions, so renaming one there silently drops its style. Colours are written as
// palette() roles, which lets the same text serve light and dark. The toggle has a transparent
// border when not focused, so that gaining focus colours the border without shifting its contents.
QString panelStyleSheet() {
    return QStringLiteral(
        "QPushButton[prominent=\"true\"] { background-color: palette(highlight);"
        " color: palette(highlighted-text); border: none; border-radius: 5px;"
        " padding: 5px 10px; font-weight: 600; }"
        "QPushButton[prominent=\"true\"]:pressed { background-color: palette(dark); }"
        "QPushButton[prominent=\"true\"]:disabled { background-color: palette(midlight);"
        " color: palette(mid); }"
        "QPushButton[menuEntry=\"true\"] { text-align: left; padding: 3px 4px; border: none;"
        " border-radius: 4px; }"
        "QPushButton[menuEntry=\"true\"]:hover { background-color: palette(highlight);"
        " color: palette(highlighted-text); }"
        "QPushButton[menuEntry=\"true\"]:focus { border: 1px solid palette(highlight); }"
        "QToolButton#branchMenuButton::menu-indicator { image: none; width: 0px; }"
        "QToolButton#relayToggle { border: 1px solid transparent; border-radius: 3px;"
        " padding: 1px 2px; }"
        "QToolButton#relayToggle:focus { border: 1px solid palette(highlight); }"
        "QScrollArea#workloadScroll, QWidget#workload { background: transparent; }");
}
} // namespace

// The order of the calls is the order on screen from top to bottom. The width is fixed first
// because wrapped text needs a known width before a height can be worked out; the height is left
// to fitHeight. The style sheet is set while the panel has no labels yet, a case that changeEvent
// allows for.
void PreviewMenu::build() {
    setFixedWidth(panelWidth);
    PanelStyle::applyStyleSheet(*this, panelStyleSheet());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(margin, margin, margin, margin);
    column->setSpacing(12);
    // The question of a join link, above everything while it waits.
    column->addWidget(new JoinConfirmation(m_session.joinOffer(), this));
    buildStatusLine(*column);
    m_detail = new WrappingLabel(this);
    m_detail->setObjectName(QStringLiteral("detail"));
    m_detail->setFont(PanelStyle::smallFont(font()));
    column->addWidget(m_detail);
    buildWorkload(*column);
    buildBranchRow(*column);
    buildCommands(*column);
    column->addWidget(divider(this, QStringLiteral("relayDivider")));
    buildRelayForm(*column);
    m_updateDivider = divider(this, QStringLiteral("updateDivider"));
    column->addWidget(m_updateDivider);
    buildClosingCommands(*column);
}

void PreviewMenu::buildStatusLine(QVBoxLayout& column) {
    auto* status = new QHBoxLayout;
    status->setSpacing(6);
    m_spinner = new ActivitySpinner(this);
    m_spinner->setObjectName(QStringLiteral("spinner"));
    m_statusIcon = new QLabel(this);
    m_statusIcon->setObjectName(QStringLiteral("statusIcon"));
    // The box is 16 by 16 for a symbol of 14, which leaves one pixel free on each side.
    m_statusIcon->setFixedSize(symbolSize + 2, symbolSize + 2);
    m_statusIcon->setAlignment(Qt::AlignCenter);
    m_statusTitle = new WrappingLabel(this);
    m_statusTitle->setObjectName(QStringLiteral("statusTitle"));
    // This limit is what can cut a title off, and a failure that is cut off is what brings up the
    // button for the full message.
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
    // Only the title has a stretch factor, so it takes the width that the spinner, the icon and
    // the count leave over.
    status->addWidget(m_statusTitle, 1);
    status->addWidget(m_liveCount, 0, Qt::AlignTop);
    column.addLayout(status);

    // A failure longer than the status line is read in full in a window of its own.
    m_fullMessage = menuEntryButton(QStringLiteral("Show Full Message"),
                                    QStringLiteral("fullMessageButton"), this);
    m_fullMessage->setFont(PanelStyle::smallFont(font()));
    m_fullMessage->setVisible(false);
    // Whether the title fits can change after its text was set, when the layout gives it another
    // width. The signal covers that case, while rebuildHeader covers a new text or phase.
    connect(m_statusTitle, &WrappingLabel::truncationChanged, this,
            &PreviewMenu::rebuildFullMessage);
    connect(m_fullMessage, &QPushButton::clicked, this, &PreviewMenu::showFullMessage);
    column.addWidget(m_fullMessage);
}

void PreviewMenu::buildWorkload(QVBoxLayout& column) {
    // The job list scrolls where the panel would otherwise grow past the screen.
    m_workloadScroll = new QScrollArea(this);
    m_workloadScroll->setObjectName(QStringLiteral("workloadScroll"));
    m_workloadScroll->setFrameShape(QFrame::NoFrame);
    // The inner widget follows the width of the scroll area, so rows elide their texts instead of
    // running out to the right, where no scroll bar would reach them.
    m_workloadScroll->setWidgetResizable(true);
    m_workloadScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The height is not left to the layout: fitHeight sets it outright, to the full list or to
    // what the limit leaves.
    m_workloadScroll->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_workloadScroll->viewport()->setAutoFillBackground(false);
    m_workload = new QWidget(m_workloadScroll);
    m_workload->setObjectName(QStringLiteral("workload"));
    m_workload->setAutoFillBackground(false);
    m_workloadLayout = new QVBoxLayout(m_workload);
    m_workloadLayout->setContentsMargins(0, 0, 0, 0);
    m_workloadLayout->setSpacing(7);
    m_workloadScroll->setWidget(m_workload);
    column.addWidget(m_workloadScroll);
}

void PreviewMenu::buildBranchRow(QVBoxLayout& column) {
    m_branchRow = new QWidget(this);
    m_branchRow->setObjectName(QStringLiteral("branchRow"));
    auto* branchLayout = new QHBoxLayout(m_branchRow);
    branchLayout->setContentsMargins(0, 0, 0, 0);
    branchLayout->setSpacing(6);
    m_branchField = new QLineEdit(m_branchRow);
    m_branchField->setObjectName(QStringLiteral("branchField"));
    m_branchField->setPlaceholderText(QStringLiteral("Branch"));
    m_branchField->setAccessibleName(QStringLiteral("Branch"));
    m_branchField->setClearButtonEnabled(false);
    // textEdited is sent for the user's edits and not for setText(), so the text that
    // rebuildBranchMenu writes into the field does not travel back to the session as input.
    connect(m_branchField, &QLineEdit::textEdited, &m_session, &PreviewSession::setBranch);
    connect(m_branchField, &QLineEdit::returnPressed, this, [this] {
        // The build button is disabled when a start is not possible, but the field still takes
        // Return, so the same condition has to be tested here.
        if (m_session.canStart())
            m_session.start();
    });
    m_branchButton = new QToolButton(m_branchRow);
    m_branchButton->setObjectName(QStringLiteral("branchMenuButton"));
    m_branchButton->setToolTip(QStringLiteral("Choose a branch"));
    m_branchButton->setAccessibleName(QStringLiteral("Choose a branch"));
    m_branchButton->setAutoRaise(true);
    m_branchButton->setFixedSize(24, 22);
    m_branchButton->setIconSize(QSize(symbolSize, symbolSize));
    m_branchButton->setPopupMode(QToolButton::InstantPopup);
    // The menu is filled by rebuildBranchMenu and belongs to the button, while the chooser placed
    // in it belongs to the panel.
    m_branchMenu = new QMenu(m_branchButton);
    m_branchMenu->setObjectName(QStringLiteral("branchMenu"));
    m_branchButton->setMenu(m_branchMenu);
    branchLayout->addWidget(m_branchField, 1);
    branchLayout->addWidget(m_branchButton);
    column.addWidget(m_branchRow);

    // The field completes from the loaded branches, matching any part of the name.
    m_branchCompleter = new QCompleter(new QStringListModel(this), this);
    m_branchCompleter->setCaseSensitivity(Qt::CaseInsensitive);
    m_branchCompleter->setFilterMode(Qt::MatchContains);
    m_branchCompleter->setMaxVisibleItems(10);
    m_branchField->setCompleter(m_branchCompleter);
    // Picking a completion puts the text into the field without a textEdited signal, so without
    // this connection the session would keep the half-typed name.
    connect(m_branchCompleter, qOverload<const QString&>(&QCompleter::activated), &m_session,
            &PreviewSession::setBranch);

    m_branchProblem = new QLabel(this);
    m_branchProblem->setObjectName(QStringLiteral("branchProblem"));
    m_branchProblem->setFont(PanelStyle::smallFont(font()));
    m_branchProblem->setWordWrap(true);
    m_branchProblem->hide();
    column.addWidget(m_branchProblem);
}

// Makes the buttons for all phases at once. Which of them show is decided in rebuildControls, so a
// new button needs a line there too, or it stays visible in every phase.
void PreviewMenu::buildCommands(QVBoxLayout& column) {
    auto* commands = new QVBoxLayout;
    commands->setSpacing(6);
    m_build = commandButton(QStringLiteral("Build Preview"), QStringLiteral("buildButton"), this);
    m_build->setProperty("prominent", true);
    m_checkAgain =
        commandButton(QStringLiteral("Check Again"), QStringLiteral("checkAgainButton"), this);
    m_cancel =
        commandButton(QStringLiteral("Cancel My Build"), QStringLiteral("cancelButton"), this);
    m_open = commandButton(QStringLiteral("Open My Preview"), QStringLiteral("openButton"), this);
    m_open->setProperty("prominent", true);
    m_stop = commandButton(QStringLiteral("Stop My Preview"), QStringLiteral("stopButton"), this);
    m_showLogButton =
        commandButton(QStringLiteral("Show Log"), QStringLiteral("showLogButton"), this);
    m_copyAddress = commandButton(QStringLiteral("Copy Preview Address"),
                                  QStringLiteral("copyAddressButton"), this);
    connect(m_showLogButton, &QPushButton::clicked, this, [this] {
        // A std::function that holds nothing throws when called, so the command is tested first.
        // The other callbacks of the panel that may be unset are tested the same way.
        if (m_showLog)
            m_showLog();
    });
    connect(m_copyAddress, &QPushButton::clicked, this, [this] {
        // The address is read at the moment of the click, so the button needs no update when the
        // address changes.
        QGuiApplication::clipboard()->setText(m_session.previewAddress().toString());
    });
    connect(m_build, &QPushButton::clicked, &m_session, &PreviewSession::start);
    connect(m_checkAgain, &QPushButton::clicked, &m_session, &PreviewSession::refresh);
    connect(m_cancel, &QPushButton::clicked, &m_session, &PreviewSession::cancel);
    connect(m_open, &QPushButton::clicked, &m_session, &PreviewSession::openPreview);
    connect(m_stop, &QPushButton::clicked, &m_session, &PreviewSession::stop);
    for (QPushButton* button :
         {m_build, m_checkAgain, m_cancel, m_open, m_copyAddress, m_stop, m_showLogButton})
        commands->addWidget(button);
    column.addLayout(commands);
}

void PreviewMenu::buildRelayForm(QVBoxLayout& column) {
    auto* relay = new QVBoxLayout;
    relay->setSpacing(0);
    m_relayToggle = new DisclosureButton(this);
    m_relayToggle->setObjectName(QStringLiteral("relayToggle"));
    m_relayToggle->setIconSize(QSize(10, 10));
    m_relayToggle->setFont(PanelStyle::smallFont(font()));
    m_relayBody = new QWidget(this);
    m_relayBody->setObjectName(QStringLiteral("relayBody"));
    auto* relayForm = new QVBoxLayout(m_relayBody);
    // The gap of 6 above the form lies inside the body and the outer layout has no spacing, so the
    // gap disappears together with the form when it is folded away.
    relayForm->setContentsMargins(0, 6, 0, 0);
    relayForm->setSpacing(8);
    m_relayField = new QLineEdit(m_relayBody);
    m_relayField->setObjectName(QStringLiteral("relayField"));
    m_relayField->setPlaceholderText(QStringLiteral("https://relay.example.com"));
    m_relayField->setAccessibleName(QStringLiteral("Relay address"));
    m_codeField = new QLineEdit(m_relayBody);
    m_codeField->setObjectName(QStringLiteral("codeField"));
    m_codeField->setPlaceholderText(QStringLiteral("Invitation code"));
    m_codeField->setAccessibleName(QStringLiteral("Invitation code"));
    m_connect =
        commandButton(QStringLiteral("Connect"), QStringLiteral("connectButton"), m_relayBody);
    // The casts give the list one element type; a braced list of QLineEdit and QPushButton
    // pointers would not compile in this loop.
    for (QWidget* widget : {static_cast<QWidget*>(m_relayField), static_cast<QWidget*>(m_codeField),
                            static_cast<QWidget*>(m_connect)}) {
        widget->setFont(PanelStyle::smallFont(font()));
        relayForm->addWidget(widget);
    }
    // Both fields hand over their text while it is typed, so saveRelay needs no arguments: the
    // session already has the address and the code when Connect is clicked.
    connect(m_relayField, &QLineEdit::textEdited, &m_session, &PreviewSession::setRelayURL);
    connect(m_codeField, &QLineEdit::textEdited, &m_session, &PreviewSession::setPairingCode);
    connect(m_connect, &QPushButton::clicked, &m_session, &PreviewSession::saveRelay);
    m_relayBody->setVisible(false);
    connect(m_relayToggle, &DisclosureButton::expandedChanged, this, [this](bool expanded) {
        m_relayBody->setVisible(expanded);
        // Showing or hiding the form changes the height of the content, and the panel has a fixed
        // height that would not follow by itself.
        fitHeight();
    });
    relay->addWidget(m_relayToggle, 0, Qt::AlignLeft);
    relay->addWidget(m_relayBody);
    column.addLayout(relay);
}

void PreviewMenu::buildClosingCommands(QVBoxLayout& column) {
    auto* closing = new QVBoxLayout;
    closing->setSpacing(2);
    m_updates = menuEntryButton(QStringLiteral("Check for Updates…"),
                                QStringLiteral("updatesButton"), this);
    m_quitButton =
        menuEntryButton(QStringLiteral("Quit Tessik Vek"), QStringLiteral("quitButton"), this);
    m_quitButton->setToolTip(QKeySequence(QKeySequence::Quit).toString(QKeySequence::NativeText));
    connect(m_updates, &QPushButton::clicked, this, [this] {
        if (m_update)
            m_update();
    });
    connect(m_quitButton, &QPushButton::clicked, this, [this] {
        if (m_quit)
            m_quit();
    });
    auto* quitShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    // The shortcut goes through the button's click(), so keyboard and mouse share one path,
    // including the test for an unset command.
    connect(quitShortcut, &QShortcut::activated, m_quitButton, &QPushButton::click);
    // Hidden until setUpdateCommand supplies something to run; the settings button below waits for
    // setSettingsCommand in the same way.
    m_updates->setVisible(false);
    m_settingsButton =
        menuEntryButton(QStringLiteral("Settings…"), QStringLiteral("settingsButton"), this);
    connect(m_settingsButton, &QPushButton::clicked, this, [this] {
        if (m_settings)
            m_settings();
    });
    m_settingsButton->setVisible(false);
    closing->addWidget(m_settingsButton);
    closing->addWidget(m_updates);
    closing->addWidget(m_quitButton);
    column.addLayout(closing);
}

// An empty command is allowed and hides the button again. The height is fitted at once because one
// row more or less changes what the column needs.
void PreviewMenu::setSettingsCommand(std::function<void()> command) {
    m_settings = std::move(command);
    m_settingsButton->setVisible(bool(m_settings));
    fitHeight();
}

void PreviewMenu::setUpdateCommand(std::function<void()> command) {
    m_update = std::move(command);
    m_updates->setVisible(bool(m_update));
    fitHeight();
}

void PreviewMenu::setShowLogCommand(std::function<void()> command) {
    m_showLog = std::move(command);
    // No button appears by this alone: the phase must be Failed and the host must have extras as
    // well, which rebuildControls tests together.
    rebuildControls();
}

void PreviewMenu::setQuitCommand(std::function<void()> command) {
    m_quit = std::move(command);
}

void PreviewMenu::setCloseCommand(std::function<void()> command) {
    m_close = std::move(command);
}

// The clock returns seconds since the epoch and is called without a test for being empty, so an
// empty function must not be passed. A clock of one's own makes elapsed and remaining times
// repeatable.
void PreviewMenu::setClock(std::function<qint64()> clock) {
    m_clock = std::move(clock);
    rebuildDetail();
}

void PreviewMenu::setTickInterval(std::chrono::milliseconds interval) {
    // On a running timer this also begins the current wait anew, with the new interval.
    m_ticker->setInterval(interval);
}

bool PreviewMenu::isTicking() const {
    return m_ticker->isActive();
}

// Brings everything but the job rows up to date. It may run often, even for one typed letter, so
// the parts it calls compare before they touch a field the user may be editing. fitHeight comes
// last because the earlier steps show and hide widgets.
void PreviewMenu::rebuild() {
    rebuildHeader();
    rebuildDetail();
    rebuildBranchMenu();
    rebuildControls();
    rebuildRelay();
    fitHeight();
}

void PreviewMenu::rebuildHeader() {
    const StatusTexts::Header header = StatusTexts::header(m_session.phase(), m_session.naming());
    const QColor colour = PanelStyle::colour(header.colour, palette());
    m_spinner->setVisible(header.isWorking);
    // The symbol is painted in the colour and for the pixel ratio of this moment, so a theme
    // switch needs a new pixmap and not just a new palette.
    m_statusIcon->setPixmap(
        VekSymbols::pixmap(header.symbolName, symbolSize, colour, devicePixelRatioF()));
    m_statusIcon->setProperty("symbol", header.symbolName);
    m_statusTitle->setText(header.title);
    setTextColour(m_statusTitle, colour);
    // Has to follow setText, as the answer depends on whether the new title is cut off.
    rebuildFullMessage();
    m_liveCount->setText(StatusTexts::liveCount(m_session.jobs(), m_session.hostSlots()));
    setTextColour(m_liveCount, PanelStyle::secondaryText(palette()));
}

void PreviewMenu::rebuildDetail() {
    // Three sources in rising order of precedence, each replacing the one before: the activity of
    // the user's job, the reason why the host is unavailable, and the address of an unopened
    // preview. With both a reason and an unopened address present, the address is shown.
    std::optional<QString> detail = StatusTexts::activityDetail(m_session.myJob(), m_clock());
    if (m_session.phase().is(SessionPhase::Kind::Unavailable) &&
        !m_session.unavailableReason().isEmpty())
        detail = m_session.unavailableReason();
    // Where to find a preview that the browser could not be asked to show.
    if (const QUrl unopened = m_session.unopenedAddress(); !unopened.isEmpty())
        detail = StatusTexts::unopenedPreviewText(unopened);
    m_detail->setVisible(detail.has_value());
    // This runs with every tick, so the text is set only when it differs, which spares the label
    // needless layout work. Without a detail the label is hidden and its old text stays in place
    // unseen.
    if (detail && m_detail->text() != *detail)
        m_detail->setText(*detail);
    setTextColour(m_detail, PanelStyle::secondaryText(palette()));
}

// Throws away the rows and headings and makes them again from the session's jobs: first the ready
// and active jobs, then the queue under a heading of its own. It ends in fitHeight in both the
// filled and the empty case, as the number of rows decides the height.
void PreviewMenu::rebuildWorkload() {
    // takeAt() hands the layout item to the caller, so it is deleted here, but that does not
    // delete its widget. The widget is hidden at once so that old and new rows are not seen
    // together, and deleted later, when control is back in the event loop and no handler of it is
    // still running.
    while (QLayoutItem* item = m_workloadLayout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    const StatusTexts::Workload workload = StatusTexts::workload(m_session.jobs());
    m_workload->setVisible(workload.shown);
    m_workloadScroll->setVisible(workload.shown);
    if (!workload.shown) {
        // The old rows are gone from the layout, so the panel has to shrink even though nothing
        // new is added.
        fitHeight();
        return;
    }
    const QFont small = PanelStyle::smallFont(font());
    const QColor secondary = PanelStyle::secondaryText(palette());
    auto addRows = [&](const StatusTexts::JobGroup& group) {
        const QColor tint = PanelStyle::colour(group.colour, palette());
        for (const HostJob& job : group.jobs) {
            const StatusTexts::JobRow texts = StatusTexts::jobRow(job);
            auto* row = new QWidget(m_workload);
            row->setObjectName(QStringLiteral("jobRow"));
            row->setProperty("jobId", job.id);
            row->setProperty("symbol", group.symbolName);
            auto* layout = new QHBoxLayout(row);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(8);
            auto* symbol = new QLabel(row);
            symbol->setObjectName(QStringLiteral("symbol"));
            symbol->setFixedWidth(symbolSize);
            symbol->setAlignment(Qt::AlignCenter);
            symbol->setPixmap(
                VekSymbols::pixmap(group.symbolName, symbolSize - 2, tint, devicePixelRatioF()));
            auto* teammate = new ElidedLabel(Qt::ElideRight, row);
            teammate->setObjectName(QStringLiteral("teammate"));
            QFont medium = small;
            medium.setWeight(QFont::Medium);
            teammate->setFont(medium);
            teammate->setFullText(texts.teammate);
            // A long name gets at most a third of the panel, so that room is left for the branch.
            teammate->setMaximumWidth(panelWidth / 3);
            auto* branch = new ElidedLabel(Qt::ElideMiddle, row);
            branch->setObjectName(QStringLiteral("branch"));
            branch->setFont(small);
            branch->setFullText(texts.branch);
            // With the Ignored policy the length of the branch name has no say in the row's width.
            // Together with the stretch of 1 below, the label takes whatever width is left and
            // elides the name in its middle.
            branch->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
            setTextColour(branch, secondary);
            layout->addWidget(symbol, 0, Qt::AlignVCenter);
            layout->addWidget(teammate, 0, Qt::AlignVCenter);
            // The tests are ordered so that the user's job is known to exist before its id is
            // read. The comparison is by id, since the session's own job and the list entry are
            // separate values.
            const bool mine =
                m_session.hostHasExtras() && m_session.myJob() && m_session.myJob()->id == job.id;
            if (mine) {
                auto* own = new QLabel(StatusTexts::ownRowMark(), row);
                own->setObjectName(QStringLiteral("ownMark"));
                own->setFont(small);
                setTextColour(own, secondary);
                layout->addWidget(own, 0, Qt::AlignVCenter);
            }
            layout->addWidget(branch, 1, Qt::AlignVCenter);
            // Only the user's own ready job with a known end gets this label. It is made empty,
            // with the end time kept as a property, so that updateExpiry can write the text now
            // and with each tick without remaking the row.
            if (mine && job.state.is(JobState::Kind::Ready) && job.expiresAt) {
                auto* expiry = new QLabel(row);
                expiry->setObjectName(QStringLiteral("expiry"));
                expiry->setProperty("expiresAt", *job.expiresAt);
                expiry->setFont(small);
                setTextColour(expiry, secondary);
                layout->addWidget(expiry, 0, Qt::AlignVCenter);
            }
            if (texts.position) {
                auto* position = new TabularLabel(*texts.position, row);
                position->setObjectName(QStringLiteral("position"));
                position->setFont(small);
                layout->addWidget(position, 0, Qt::AlignVCenter);
            }
            m_workloadLayout->addWidget(row);
            // A child added to a parent that is already visible stays hidden at first, and hidden
            // widgets count for nothing in a layout's size. Showing the row here lets fitHeight
            // below measure it.
            row->show();
        }
    };
    auto add = [this](QWidget* item) {
        m_workloadLayout->addWidget(item);
        item->show();
    };
    add(sectionHeading(QStringLiteral("SIMULATORS"), QStringLiteral("simulatorsHeading")));
    addRows(workload.ready);
    // Fills the expiry labels just made, which would otherwise stay blank until the next tick and
    // be measured without text.
    updateExpiry();
    addRows(workload.active);
    if (workload.hasBuildQueue()) {
        add(divider(m_workload, QStringLiteral("queueDivider")));
        add(sectionHeading(QStringLiteral("BUILD QUEUE"), QStringLiteral("queueHeading")));
        addRows(workload.queued);
    }
    fitHeight();
}

void PreviewMenu::updateExpiry() {
    // Labels are found by object name, so no list of pointers has to be kept in step with the
    // rows. Rows that still wait for their deletion may be found as well; they are hidden children
    // and carry their own end time.
    for (QLabel* expiry : m_workload->findChildren<QLabel*>(QStringLiteral("expiry")))
        expiry->setText(
            StatusTexts::expiryText(expiry->property("expiresAt").toLongLong(), m_clock()));
}

void PreviewMenu::rebuildBranchMenu() {
    // Only a real change reaches the field, so typing keeps its cursor and selection.
    if (m_branchField->text() != m_session.branch()) {
        m_branchField->setText(m_session.branch());
        // Show a long name from its start while nobody is typing in it.
        if (!m_branchField->hasFocus())
            m_branchField->setCursorPosition(0);
    }
    const PreviewSession::Phase phase = m_session.phase();
    // The branch cannot be changed while a build waits or runs. Disabling the row disables the
    // field and the menu button inside it.
    m_branchRow->setEnabled(!phase.is(SessionPhase::Kind::Queued) &&
                            !phase.is(SessionPhase::Kind::Building));
    m_branchButton->setIcon(
        VekSymbols::icon(QStringLiteral("chevron.down"), palette().color(QPalette::ButtonText)));

    const QStringList branches = m_session.branches();
    auto* completions = qobject_cast<QStringListModel*>(m_branchCompleter->model());
    // Replacing the strings resets the model and with it the completions on offer, so an equal
    // list is left alone while the user types.
    if (completions->stringList() != branches)
        completions->setStringList(branches);
    // Without the host's extras no name is checked, so the problem label stays hidden whatever is
    // typed.
    const std::optional<QString> problem =
        m_session.hostHasExtras() ? BranchName::problem(m_session.branch()) : std::nullopt;
    m_branchProblem->setVisible(problem.has_value());
    m_branchProblem->setText(problem.value_or(QString()));
    setTextColour(m_branchProblem, PanelStyle::colour(StatusTexts::ColourRole::Red, palette()));

    // Removes the entries, including the separator and "Refresh Branches", which both ways of
    // filling the menu add again. What follows is either the filterable list, for a host with
    // extras and at least one branch, or plain entries, or a single disabled note when there are
    // no branches.
    m_branchMenu->clear();
    if (m_session.hostHasExtras() && !branches.isEmpty()) {
        rebuildBranchList();
        return;
    }
    if (branches.isEmpty()) {
        m_branchMenu->addAction(QStringLiteral("No branches loaded"))->setEnabled(false);
    } else {
        const QIcon check = VekSymbols::icon(QStringLiteral("checkmark"));
        for (const QString& name : branches) {
            QAction* entry = m_branchMenu->addAction(name);
            entry->setData(name);
            if (name == m_session.branch())
                entry->setIcon(check);
            // The name is captured by value because the loop's reference ends long before the
            // entry is clicked.
            connect(entry, &QAction::triggered, &m_session,
                    [this, name] { m_session.setBranch(name); });
        }
    }
    m_branchMenu->addSeparator();
    connect(m_branchMenu->addAction(QStringLiteral("Refresh Branches")), &QAction::triggered,
            &m_session, &PreviewSession::refreshBranches);
}

void PreviewMenu::rebuildBranchList() {
    // Built once and refilled: the menu's clear() leaves it alone (it belongs to the panel),
    // so a choice made from inside it never deletes what is handling the choice.
    if (!m_branchChooser) {
        auto* chooser = new QWidget(this);
        chooser->setObjectName(QStringLiteral("branchChooser"));
        auto* layout = new QVBoxLayout(chooser);
        layout->setContentsMargins(6, 6, 6, 6);
        layout->setSpacing(4);
        m_branchFilter = new QLineEdit(chooser);
        m_branchFilter->setObjectName(QStringLiteral("branchFilter"));
        m_branchFilter->setPlaceholderText(QStringLiteral("Filter branches"));
        m_branchFilter->setAccessibleName(QStringLiteral("Filter branches"));
        m_branchList = new QListWidget(chooser);
        m_branchList->setObjectName(QStringLiteral("branchList"));
        m_branchList->setAccessibleName(QStringLiteral("Branches"));
        // The list is as wide as the panel's content between its two margins, and its fixed height
        // keeps the menu the same size while the filter shortens the list.
        m_branchList->setFixedSize(panelWidth - 2 * margin, 260);
        m_branchList->setUniformItemSizes(true);
        layout->addWidget(m_branchFilter);
        layout->addWidget(m_branchList);
        // These connections stand inside the block that runs once. Outside it, each rebuild would
        // add another set and one choice would be handled several times.
        connect(m_branchFilter, &QLineEdit::textChanged, this, &PreviewMenu::fillBranchList);
        connect(m_branchList, &QListWidget::itemActivated, this, &PreviewMenu::chooseBranch);
        connect(m_branchList, &QListWidget::itemClicked, this, &PreviewMenu::chooseBranch);
        // Return in the filter takes the current row, which fillBranchList sets to the first
        // match. With no match there is no current item, and chooseBranch does nothing with null.
        connect(m_branchFilter, &QLineEdit::returnPressed, this,
                [this] { chooseBranch(m_branchList->currentItem()); });
        m_branchChooser = new QWidgetAction(this);
        m_branchChooser->setDefaultWidget(chooser);
        // The same menu can also be filled with plain entries later, when the branches are gone
        // for example. The filter takes the focus only if the chooser is among the menu's actions
        // at that moment.
        connect(m_branchMenu, &QMenu::aboutToShow, this, [this] {
            if (m_branchChooser && m_branchMenu->actions().contains(m_branchChooser))
                m_branchFilter->setFocus();
        });
    }
    // The filter's text is kept over a refill, so a list that arrives while the menu is open is
    // narrowed by what was already typed.
    fillBranchList();
    m_branchMenu->addAction(m_branchChooser);
    m_branchMenu->addSeparator();
    connect(m_branchMenu->addAction(QStringLiteral("Refresh Branches")), &QAction::triggered,
            &m_session, &PreviewSession::refreshBranches);
}

void PreviewMenu::fillBranchList() {
    m_branchList->clear();
    const QStringList choices = StatusTexts::branchChoices(
        m_session.branches(), m_session.recentBranches(), m_branchFilter->text());
    for (const QString& name : choices) {
        // Passing the list to the constructor appends the item and makes the list its owner; the
        // clear() above deletes it again.
        auto* item = new QListWidgetItem(name, m_branchList);
        if (name == m_session.branch())
            item->setIcon(VekSymbols::icon(QStringLiteral("checkmark")));
    }
    if (m_branchList->count() > 0)
        m_branchList->setCurrentRow(0);
}

void PreviewMenu::chooseBranch(QListWidgetItem* item) {
    if (!item)
        return;
    // The name is copied out first. Setting the branch leads through branchChanged to a refill
    // that deletes the items, so the queued call must not hold on to this one.
    const QString name = item->text();
    m_branchMenu->close();
    // After the list's own handling is over: choosing refills the list.
    QMetaObject::invokeMethod(
        &m_session,
        [session = QPointer<PreviewSession>(&m_session), name] {
            if (session)
                session->setBranch(name);
        },
        Qt::QueuedConnection);
}

// Two phases are read on purpose: the offered one decides on build, cancel, open, copy and stop,
// the shown one on "Check Again" and "Show Log". With Failed shown and Previewing offered, Open
// and Stop appear and Build does not, while Show Log appears too if a command is set and the host
// has extras.
void PreviewMenu::rebuildControls() {
    using Kind = SessionPhase::Kind;
    const Kind kind = m_session.phase().kind();
    const Kind offered = m_session.commandPhase().kind();
    const bool working = offered == Kind::Queued || offered == Kind::Building;
    const bool previewing = offered == Kind::Previewing;
    m_cancel->setVisible(working);
    m_open->setVisible(previewing);
    m_stop->setVisible(previewing);
    m_build->setVisible(!working && !previewing);
    m_build->setEnabled(m_session.canStart());
    m_checkAgain->setVisible(kind == Kind::Unavailable);
    m_copyAddress->setVisible(previewing && m_session.hostHasExtras());
    m_showLogButton->setVisible(kind == Kind::Failed && m_showLog && m_session.hostHasExtras());
    // Set again here because changeEvent calls this function after a theme switch, and the earlier
    // red was chosen for the old palette.
    setTextColour(m_stop, PanelStyle::colour(StatusTexts::ColourRole::Red, palette()));
}

void PreviewMenu::rebuildRelay() {
    const bool connected = m_session.relayConnected();
    m_relayToggle->setText(
        StatusTexts::relayTitle(m_session.joinedRelayURL(), connected, m_session.naming()));
    // setText() moves the cursor to the end. When the user's own typing comes back through
    // relayURLChanged the texts are equal, so the cursor stays where it was; the code field is
    // treated alike.
    if (m_relayField->text() != m_session.relayURL())
        m_relayField->setText(m_session.relayURL());
    if (m_codeField->text() != m_session.pairingCode())
        m_codeField->setText(m_session.pairingCode());
    m_connect->setEnabled(!m_session.relayURL().isEmpty() && !m_session.pairingCode().isEmpty());
}

// A limit of 0 or less means no limit, as fitHeight tests for a value above zero.
void PreviewMenu::setHeightLimit(int height) {
    if (height == m_heightLimit)
        return;
    m_heightLimit = height;
    fitHeight();
}

// Activating the layout first makes pending changes count, so the result is right directly after a
// widget was shown or hidden. Wrapping labels make the height depend on the width, hence the
// question for the fixed panel width; the size hint serves when nothing in the column wraps.
int PreviewMenu::contentHeight() {
    QLayout* column = layout();
    column->activate();
    return column->hasHeightForWidth() ? column->totalHeightForWidth(panelWidth)
                                       : column->totalSizeHint().height();
}

// Works in two passes: it measures the panel with the list at full height, and if that is over the
// limit, takes the excess from the list and measures again. Only the list gives way, so the panel
// can still end up taller than a very small limit.
void PreviewMenu::fitHeight() {
    if (!layout())
        return;
    // The job list at its full height, then shortened (it scrolls) to keep within the limit.
    const int rows = m_workload->isHidden() ? 0 : m_workloadLayout->totalSizeHint().height();
    if (m_workloadScroll->height() != rows || m_workloadScroll->minimumHeight() != rows)
        m_workloadScroll->setFixedHeight(rows);
    int height = contentHeight();
    if (m_heightLimit > 0 && height > m_heightLimit && rows > 0) {
        const int lowest = qMin(rows, minimumListHeight);
        // With 400 of rows, a content of 900 and a limit of 700, the excess is 200 and the list
        // gets 200, if minimumListHeight is no more than that. With a limit of 400 the sum is
        // -100, so the lowest height is used. A list shorter than the minimum keeps its own
        // height, as lowest is then equal to rows.
        m_workloadScroll->setFixedHeight(qMax(lowest, rows - (height - m_heightLimit)));
        height = contentHeight();
    }
    // Both bounds are compared because setFixedHeight sets both; an unchanged height is not set
    // again.
    if (height != minimumHeight() || height != maximumHeight())
        setFixedHeight(height);
}

void PreviewMenu::rebuildFullMessage() {
    const bool failed = m_session.phase().is(SessionPhase::Kind::Failed);
    // A cut-off title in another phase gets no button, and neither does a failure that fits the
    // line.
    m_fullMessage->setVisible(failed && m_statusTitle->isTruncated());
}

void PreviewMenu::showFullMessage() {
    if (!m_messageDialog) {
        // The dialog has no parent, so it is a window of its own and does not close with the
        // panel. The connection below has it deleted when the panel is destroyed, a task a parent
        // would otherwise do.
        m_messageDialog = new FullMessageDialog(nullptr);
        m_messageDialog->setAttribute(Qt::WA_DeleteOnClose);
        connect(this, &QObject::destroyed, m_messageDialog, &QObject::deleteLater);
    }
    // The label keeps the whole text even where it draws only part of it. A dialog that is still
    // open gets the present message and is brought to the front.
    m_messageDialog->setMessage(m_statusTitle->text());
    m_messageDialog->show();
    m_messageDialog->raise();
    m_messageDialog->activateWindow();
}

bool PreviewMenu::event(QEvent* event) {
    // The base class handles the event first, so the layout has taken in the change before the
    // height is measured.
    const bool handled = QWidget::event(event);
    // Rows shown or hidden later change the height the content needs.
    if (event->type() == QEvent::LayoutRequest)
        fitHeight();
    return handled;
}

void PreviewMenu::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (!windowFlags().testFlag(Qt::FramelessWindowHint))
        return;
    // A frameless panel needs an edge of its own against a panel or window of the same colour.
    QPainter painter(this);
    QColor edge = palette().color(QPalette::WindowText);
    edge.setAlphaF(0.25);
    painter.setPen(edge);
    // A one-pixel outline is drawn one pixel beyond the rectangle's width and height. For a panel
    // 300 wide the rectangle becomes 299, and the right edge falls on column 299, the last one
    // inside.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void PreviewMenu::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_ticker->start();
    // The ticker was stopped while the panel was hidden, so the detail may be out of date, and the
    // first tick comes a full interval after the start.
    rebuildDetail();
    m_session.refresh(); // also asks the keychain whether this computer joined a relay
    m_session.refreshBranches();
}

void PreviewMenu::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Nothing that depends on time can be seen while the panel is hidden, so it does not wake up
    // each second for it.
    m_ticker->stop();
}

void PreviewMenu::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        if (m_close)
            m_close();
        // Escape counts as handled even with no close command set, so it does not travel on to a
        // parent widget.
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PreviewMenu::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        // Colours follow a switch between light and dark.
        if (m_statusTitle) {
            // Style and palette changes can arrive before buildStatusLine has made the title,
            // hence the test above. The sheet is applied again for its palette() roles, and the
            // three rebuilds replace colours and pixmaps that were fixed under the old palette.
            PanelStyle::applyStyleSheet(*this, panelStyleSheet());
            rebuildHeader();
            rebuildDetail();
            rebuildControls();
        }
    }
}
