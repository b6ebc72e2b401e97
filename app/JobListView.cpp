/*
 * Mirrors the job model as a column of widgets: m_rows holds one widget per model row, at the same
 * index. Each model signal edits m_rows and then calls arrange(), which orders the layout, decides
 * what is visible and emits rowsChanged(). Times are read from m_clock when a row is filled and
 * when updateTimes() is called. Colours come from the palette of the window.
 */
#include "app/JobListView.h"

#include "app/JobListModel.h"
#include "app/JobRowWidget.h"
#include "app/PanelStyle.h"
#include "app/PanelWidgets.h"

#include <QEvent>
#include <QLabel>
#include <QScrollBar>
#include <QVBoxLayout>

using Group = StatusTexts::JobGroup::Kind;

JobListView::JobListView(JobListModel& model, QWidget* parent)
    : QScrollArea(parent)
    , m_model(model)
    , m_clock(&StatusTexts::currentEpochSeconds)
    , m_block(new QWidget(this))
    , m_layout(new QVBoxLayout(m_block)) {
    setObjectName(QStringLiteral("workloadScroll"));
    setFrameShape(QFrame::NoFrame);
    // The block takes the width of the viewport, so long texts are shortened in their labels and
    // nothing needs to scroll sideways.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    viewport()->setAutoFillBackground(false);
    m_block->setObjectName(QStringLiteral("workload"));
    m_block->setAutoFillBackground(false);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(7);
    m_simulators = PanelWidgets::sectionHeading(QStringLiteral("SIMULATORS"),
                                                QStringLiteral("simulatorsHeading"), m_block);
    m_queueDivider = PanelWidgets::divider(m_block, QStringLiteral("queueDivider"));
    m_queueHeading = PanelWidgets::sectionHeading(QStringLiteral("BUILD QUEUE"),
                                                  QStringLiteral("queueHeading"), m_block);
    for (QWidget* item : {static_cast<QWidget*>(m_simulators), m_queueDivider,
                          static_cast<QWidget*>(m_queueHeading)})
        m_layout->addWidget(item);
    setWidget(m_block);
    tint();
    // A stop of Tab only where the keyboard has something to scroll.
    setFocusPolicy(Qt::NoFocus);
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int maximum) {
        // The maximum is 0 as long as the whole block fits into the viewport.
        setFocusPolicy(maximum > 0 ? Qt::StrongFocus : Qt::NoFocus);
    });

    connect(&m_model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { insertRows(first, last); });
    connect(&m_model, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex&, int first, int last) { removeRows(first, last); });
    // The end of the moved range is ignored, because the model moves one row at a time.
    connect(&m_model, &QAbstractItemModel::rowsMoved, this,
            [this](const QModelIndex&, int from, int, const QModelIndex&, int to) {
                moveRow(from, to);
            });
    connect(&m_model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& from, const QModelIndex& to) {
                changeRows(from.row(), to.row());
            });
    connect(&m_model, &QAbstractItemModel::modelReset, this, &JobListView::resetRows);
    // The model filled itself before this view was connected, so the rows it already has are built
    // here.
    resetRows();
}

int JobListView::fullHeight() const {
    // isHidden() tells only what arrange() decided for the block. isVisible() would also be false
    // while the panel is closed, and the height would come out as 0.
    return m_block->isHidden() ? 0 : m_layout->totalSizeHint().height();
}

void JobListView::setClock(std::function<qint64()> clock) {
    m_clock = std::move(clock);
    updateTimes();
}

void JobListView::updateTimes() {
    // Read once, so that all rows show times for the same moment.
    const qint64 now = m_clock();
    for (JobRowWidget* row : m_rows)
        row->updateTime(now);
}

void JobListView::insertRows(int first, int last) {
    for (int row = first; row <= last; ++row) {
        auto* widget = new JobRowWidget(m_block);
        widget->setEntry(m_model.entry(row));
        widget->updateTime(m_clock());
        // The numbers are final positions in the model, so inserting in rising order puts each
        // widget at the index of its row.
        m_rows.insert(row, widget);
    }
    arrange();
    // The layout gives no room to a hidden widget, and a new child of a visible parent starts
    // hidden.
    for (int row = first; row <= last; ++row)
        m_rows.at(row)->show();
}

void JobListView::removeRows(int first, int last) {
    // From the bottom up, so that the indexes still to be removed stay right. Deleting a widget
    // also takes it out of the layout.
    for (int row = last; row >= first; --row)
        delete m_rows.takeAt(row);
    arrange();
}

void JobListView::moveRow(int from, int to) {
    // The model's destination counts the rows before the move.
    m_rows.move(from, to > from ? to - 1 : to);
    arrange();
}

void JobListView::changeRows(int first, int last) {
    for (int row = first; row <= last; ++row) {
        m_rows.at(row)->setEntry(m_model.entry(row));
        m_rows.at(row)->updateTime(m_clock());
    }
    // A job that leaves the queue may keep its row number, yet the queue heading then has to move
    // below it.
    arrange();
}

void JobListView::resetRows() {
    qDeleteAll(m_rows);
    m_rows.clear();
    if (m_model.rowCount() > 0)
        insertRows(0, m_model.rowCount() - 1);
    else
        arrange();
}

// Lists the wanted order first, then changes only the places of the layout that differ. One ready
// row R and one queued row Q give SIMULATORS, R, divider, BUILD QUEUE, Q. The heading goes before
// the first queued row, which is right only while the queued rows come last.
void JobListView::arrange() {
    QList<QWidget*> order{m_simulators};
    bool simulators = false;
    bool queued = false;
    for (JobRowWidget* row : m_rows) {
        if (row->entry().group == Group::Queued && !queued) {
            order << m_queueDivider << m_queueHeading;
            queued = true;
        }
        simulators = simulators || row->entry().group != Group::Queued;
        order << row;
    }
    // Without a queue the two are hidden below, but they stay in the layout and so need a place in
    // the order.
    if (!queued)
        order << m_queueDivider << m_queueHeading;
    for (int index = 0; index < order.size(); ++index) {
        QLayoutItem* item = m_layout->itemAt(index);
        if (item && item->widget() == order.at(index))
            continue;
        // Drops only the layout's item, not the widget, and does nothing for a new row that is not
        // in the layout yet.
        m_layout->removeWidget(order.at(index));
        m_layout->insertWidget(index, order.at(index));
    }
    // A heading stands only over rows of its own, and the divider only between two sections.
    m_simulators->setVisible(simulators);
    m_queueDivider->setVisible(simulators && queued);
    m_queueHeading->setVisible(queued);
    m_block->setVisible(!m_rows.isEmpty());
    setVisible(!m_rows.isEmpty());
    // Also sent when only the content of a row changed, since a heading may have appeared or gone.
    Q_EMIT rowsChanged();
}

void JobListView::changeEvent(QEvent* event) {
    QScrollArea::changeEvent(event);
    // Colours follow a switch between light and dark.
    if (event->type() == QEvent::PaletteChange)
        tint();
}

void JobListView::tint() {
    // The list itself is transparent: its colours come from the panel's.
    const QPalette& panel = window()->palette();
    const QColor secondary = PanelStyle::secondaryText(panel);
    PanelWidgets::setTextColour(m_simulators, secondary);
    PanelWidgets::setTextColour(m_queueHeading, secondary);
    for (JobRowWidget* row : m_rows)
        row->tint(panel);
}
