/*
 * Filters the session's branches into a list and reports the picked name through a signal, leaving
 * the session unchanged. A change of the filter text rebuilds the whole list through fill(), which
 * also marks the current branch and selects the first row. Return in the filter, a click and an
 * activation all end in choose(). prepareToOpen() belongs before the chooser appears, since it
 * drops the old filter and moves the selection to the current branch.
 */
#include "app/BranchChooser.h"

#include "app/PanelWidgets.h"
#include "app/VekSymbols.h"
#include "session/PreviewSession.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QVBoxLayout>

BranchChooser::BranchChooser(PreviewSession& session, int width, QWidget* parent)
    : QWidget(parent)
    , m_session(session)
    , m_filter(new QLineEdit(this))
    , m_list(new QListWidget(this))
    , m_noMatch(new QLabel(QStringLiteral("No branch matches"), m_list->viewport())) {
    setObjectName(QStringLiteral("branchChooser"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(4);
    m_filter->setObjectName(QStringLiteral("branchFilter"));
    m_filter->setPlaceholderText(QStringLiteral("Filter branches"));
    m_filter->setAccessibleName(QStringLiteral("Filter branches"));
    m_list->setObjectName(QStringLiteral("branchList"));
    m_list->setAccessibleName(QStringLiteral("Branches"));
    m_list->setFixedSize(width, 260);
    m_list->setUniformItemSizes(true);
    // Rows as tall as the panel's own, the check mark whole inside them, and a long name
    // shortened in its middle, as everywhere in the panel.
    m_list->setIconSize(QSize(PanelWidgets::symbolSize, PanelWidgets::symbolSize));
    m_list->setTextElideMode(Qt::ElideMiddle);
    m_noMatch->setObjectName(QStringLiteral("noBranchMatches"));
    m_noMatch->setAlignment(Qt::AlignCenter);
    // The label is a child of the viewport and in no layout, so its place has to be set by hand,
    // here and again in fill().
    m_noMatch->setGeometry(m_list->viewport()->rect());
    m_noMatch->hide();
    // Down in the filter goes on into the list.
    m_filter->installEventFilter(this);
    layout->addWidget(m_filter);
    layout->addWidget(m_list);
    connect(m_filter, &QLineEdit::textChanged, this, &BranchChooser::fill);
    connect(m_list, &QListWidget::itemActivated, this, &BranchChooser::choose);
    connect(m_list, &QListWidget::itemClicked, this, &BranchChooser::choose);
    // With no match there is no current item; choose() ignores the null, so Return then does
    // nothing.
    connect(m_filter, &QLineEdit::returnPressed, this, [this] { choose(m_list->currentItem()); });
}

void BranchChooser::fill() {
    const QStringList choices = StatusTexts::branchChoices(
        m_session.branches(), m_session.recentBranches(), m_filter->text());
    m_list->clear();
    // The width of 0 is of no account in a vertical list; the height is what counts.
    const QSize row(0, rowHeight());
    for (const QString& name : choices)
        (new QListWidgetItem(name, m_list))->setSizeHint(row);
    markCurrent();
    // A selected first row lets Return in the filter pick the top match at once.
    if (m_list->count() > 0)
        m_list->setCurrentRow(0);
    m_noMatch->setGeometry(m_list->viewport()->rect());
    m_noMatch->setVisible(m_list->count() == 0);
}

int BranchChooser::rowHeight() const {
    // The taller of text and mark, plus 10: a font 20 high, if the mark is no taller, gives rows
    // of 30.
    return qMax(fontMetrics().height(), PanelWidgets::symbolSize) + 10;
}

void BranchChooser::markCurrent() {
    const QIcon check = VekSymbols::icon(QStringLiteral("checkmark"));
    // The other rows keep the mark's room, so that every name starts at the same place.
    QPixmap room(m_list->iconSize());
    room.fill(Qt::transparent);
    const QIcon none(room);
    for (int row = 0; row < m_list->count(); ++row) {
        QListWidgetItem* item = m_list->item(row);
        // The item holds the whole name, since eliding happens only in drawing; the comparison
        // here and the name sent by choose() rely on that.
        item->setIcon(item->text() == m_session.branch() ? check : none);
    }
}

void BranchChooser::prepareToOpen() {
    // Clearing a filter that has text emits textChanged, which runs fill(). An empty one would
    // emit nothing, so the list is filled directly; either way it is filled once.
    if (m_filter->text().isEmpty())
        fill();
    else
        m_filter->clear();
    const QList<QListWidgetItem*> current =
        m_list->findItems(m_session.branch(), Qt::MatchExactly | Qt::MatchCaseSensitive);
    // A current branch that the list does not hold leaves the first row selected, as fill() set
    // it.
    if (!current.isEmpty()) {
        m_list->setCurrentItem(current.first());
        m_list->scrollToItem(current.first());
    }
    m_filter->setFocus();
}

bool BranchChooser::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_filter && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Down && m_list->count() > 0) {
        m_list->setFocus();
        if (!m_list->currentItem())
            m_list->setCurrentRow(0);
        // Consumed here, so the filter does not handle the key as well.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void BranchChooser::choose(QListWidgetItem* item) {
    if (item)
        Q_EMIT chosen(item->text());
}
