#include "app/PreviewMenu.h"

#include "app/BranchPicker.h"
#include "app/JobListModel.h"
#include "app/JobListView.h"
#include "app/JoinConfirmation.h"
#include "app/KeyboardButtons.h"
#include "app/PanelHeader.h"
#include "app/PanelStyle.h"
#include "app/PanelWidgets.h"
#include "app/PhaseCommands.h"
#include "app/RelayForm.h"
#include "session/PreviewSession.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

static_assert(PreviewMenu::maximumTitleLines == PanelHeader::maximumTitleLines);

PreviewMenu::PreviewMenu(PreviewSession& session, QWidget* parent)
    : QWidget(parent)
    , m_session(session)
    , m_ticker(new QTimer(this))
    , m_jobs(new JobListModel(session, this)) {
    setObjectName(QStringLiteral("previewMenu"));
    setWindowTitle(QStringLiteral("Tessik Vek"));
    setAccessibleName(QStringLiteral("Tessik Vek"));
    m_close = [this] { hide(); };
    m_ticker->setInterval(1000);
    connect(m_ticker, &QTimer::timeout, this, &PreviewMenu::tick);
    build();
    activateButtonsOnReturn(*this);
    fitHeight();
}

PreviewMenu::~PreviewMenu() = default;

namespace {
QString panelStyleSheet() {
    // Menu entries and the relay section's title have no padding before their text, so that
    // every text of the panel starts at its one left edge.
    return QStringLiteral(
        "QPushButton[prominent=\"true\"] { background-color: palette(highlight);"
        " color: palette(highlighted-text); border: none; border-radius: 5px;"
        " padding: 5px 10px; font-weight: 600; }"
        "QPushButton[prominent=\"true\"]:pressed { background-color: palette(dark); }"
        "QPushButton[prominent=\"true\"]:disabled { background-color: palette(midlight);"
        " color: palette(mid); }"
        "QPushButton[menuEntry=\"true\"] { text-align: left; padding: 3px 4px 3px 0px;"
        " border: none;"
        " border-radius: 4px; }"
        "QPushButton[menuEntry=\"true\"]:hover { background-color: palette(highlight);"
        " color: palette(highlighted-text); }"
        "QPushButton[menuEntry=\"true\"]:focus { border: 1px solid palette(highlight); }"
        "QToolButton#branchMenuButton::menu-indicator { image: none; width: 0px; }"
        "QToolButton#relayToggle { border: 1px solid transparent; border-radius: 3px;"
        " padding: 1px 2px 1px 0px; }"
        "QToolButton#relayToggle:focus { border: 1px solid palette(highlight); }"
        "QScrollArea#workloadScroll, QWidget#workload { background: transparent; }");
}
} // namespace

void PreviewMenu::build() {
    setFixedWidth(panelWidth);
    PanelStyle::applyStyleSheet(*this, panelStyleSheet());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(margin, margin, margin, margin);
    column->setSpacing(12);
    // The question of a join link, above everything while it waits.
    column->addWidget(new JoinConfirmation(m_session.joinOffer(), this));
    m_header = new PanelHeader(m_session, this);
    column->addWidget(m_header);
    m_jobList = new JobListView(*m_jobs, this);
    connect(m_jobList, &JobListView::rowsChanged, this, &PreviewMenu::fitHeight);
    column->addWidget(m_jobList);
    m_branchPicker = new BranchPicker(m_session, this);
    column->addWidget(m_branchPicker);
    m_commands = new PhaseCommands(m_session, this);
    column->addWidget(m_commands);
    column->addWidget(PanelWidgets::divider(this, QStringLiteral("relayDivider")));
    m_relayForm = new RelayForm(m_session, this);
    connect(m_relayForm, &RelayForm::expandedChanged, this, &PreviewMenu::fitHeight);
    column->addWidget(m_relayForm);
    column->addWidget(PanelWidgets::divider(this, QStringLiteral("updateDivider")));
    buildClosingCommands(*column);
}

void PreviewMenu::buildClosingCommands(QVBoxLayout& column) {
    using PanelWidgets::menuEntryButton;
    auto* closing = new QVBoxLayout;
    closing->setSpacing(2);
    // Made in the order they stand, which is the order of Tab.
    m_settingsButton =
        menuEntryButton(QStringLiteral("Settings…"), QStringLiteral("settingsButton"), this);
    m_updates = menuEntryButton(QStringLiteral("Check for Updates…"),
                                QStringLiteral("updatesButton"), this);
    m_quitButton =
        menuEntryButton(QStringLiteral("Quit Tessik Vek"), QStringLiteral("quitButton"), this);
    m_quitButton->setToolTip(QKeySequence(QKeySequence::Quit).toString(QKeySequence::NativeText));
    connect(m_updates, &QPushButton::clicked, this, [this] {
        if (m_update)
            m_update();
    });
    connect(m_settingsButton, &QPushButton::clicked, this, [this] {
        if (m_settings)
            m_settings();
    });
    connect(m_quitButton, &QPushButton::clicked, this, [this] {
        if (m_quit)
            m_quit();
    });
    auto* quitShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    connect(quitShortcut, &QShortcut::activated, m_quitButton, &QPushButton::click);
    m_updates->setVisible(false);
    m_settingsButton->setVisible(false);
    closing->addWidget(m_settingsButton);
    closing->addWidget(m_updates);
    closing->addWidget(m_quitButton);
    column.addLayout(closing);
}

void PreviewMenu::setSettingsCommand(std::function<void()> command) {
    m_settings = std::move(command);
    m_settingsButton->setVisible(bool(m_settings));
    fitHeight();
}

void PreviewMenu::setUpdateCommand(std::function<void()> command, std::function<bool()> offered) {
    m_update = std::move(command);
    m_updateOffered = std::move(offered);
    showUpdates();
}

void PreviewMenu::showUpdates() {
    const bool shown = m_update && (!m_updateOffered || m_updateOffered());
    if (m_updates->isHidden() == !shown)
        return;
    m_updates->setVisible(shown);
    fitHeight();
}

void PreviewMenu::setShowLogCommand(std::function<void()> command) {
    m_commands->setShowLogCommand(std::move(command));
}

void PreviewMenu::setQuitCommand(std::function<void()> command) {
    m_quit = std::move(command);
}

void PreviewMenu::setCloseCommand(std::function<void()> command) {
    m_close = std::move(command);
}

void PreviewMenu::setClock(std::function<qint64()> clock) {
    m_header->setClock(clock);
    m_jobList->setClock(std::move(clock));
}

void PreviewMenu::setTickInterval(std::chrono::milliseconds interval) {
    m_ticker->setInterval(interval);
}

bool PreviewMenu::isTicking() const {
    return m_ticker->isActive();
}

void PreviewMenu::tick() {
    m_header->showDetail();
    m_jobList->updateTimes();
}

void PreviewMenu::setHeightLimit(int height) {
    if (height == m_heightLimit)
        return;
    m_heightLimit = height;
    fitHeight();
}

int PreviewMenu::contentHeight() {
    QLayout* column = layout();
    column->activate();
    return column->hasHeightForWidth() ? column->totalHeightForWidth(panelWidth)
                                       : column->totalSizeHint().height();
}

void PreviewMenu::fitHeight() {
    if (!layout())
        return;
    // The job list at its full height, or shortened (it scrolls) to keep within the limit. The
    // list keeps its height while that stays right: setting it anew would move the list back
    // to its top.
    const int rows = m_jobList->fullHeight();
    const int listed = m_jobList->isHidden() ? 0 : m_jobList->minimumHeight();
    const int others = contentHeight() - listed;
    int list = rows;
    if (m_heightLimit > 0 && others + rows > m_heightLimit && rows > 0)
        list = qMax(qMin(rows, minimumListHeight), m_heightLimit - others);
    if (m_jobList->minimumHeight() != list || m_jobList->maximumHeight() != list)
        m_jobList->setFixedHeight(list);
    const int height = list == listed ? others + listed : contentHeight();
    if (height != minimumHeight() || height != maximumHeight())
        setFixedHeight(height);
}

bool PreviewMenu::event(QEvent* event) {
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
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void PreviewMenu::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_ticker->start();
    m_header->showDetail();
    showUpdates();
    m_session.refresh(); // also asks the keychain whether this computer joined a relay
    m_session.refreshBranches();
}

void PreviewMenu::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_ticker->stop();
}

void PreviewMenu::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The style sheet's colours follow a switch between light and dark.
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) &&
        layout())
        PanelStyle::applyStyleSheet(*this, panelStyleSheet());
}

void PreviewMenu::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        if (m_close)
            m_close();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}
