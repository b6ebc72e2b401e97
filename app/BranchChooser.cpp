#include "app/BranchChooser.h"

#include "app/VekSymbols.h"
#include "session/PreviewSession.h"

#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>

BranchChooser::BranchChooser(PreviewSession& session, int width, QWidget* parent)
    : QWidget(parent)
    , m_session(session)
    , m_filter(new QLineEdit(this))
    , m_list(new QListWidget(this)) {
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
    layout->addWidget(m_filter);
    layout->addWidget(m_list);
    connect(m_filter, &QLineEdit::textChanged, this, &BranchChooser::fill);
    connect(m_list, &QListWidget::itemActivated, this, &BranchChooser::choose);
    connect(m_list, &QListWidget::itemClicked, this, &BranchChooser::choose);
    connect(m_filter, &QLineEdit::returnPressed, this, [this] { choose(m_list->currentItem()); });
}

void BranchChooser::fill() {
    const QStringList choices = StatusTexts::branchChoices(
        m_session.branches(), m_session.recentBranches(), m_filter->text());
    m_list->clear();
    m_list->addItems(choices);
    markCurrent();
    if (m_list->count() > 0)
        m_list->setCurrentRow(0);
}

void BranchChooser::markCurrent() {
    const QIcon check = VekSymbols::icon(QStringLiteral("checkmark"));
    for (int row = 0; row < m_list->count(); ++row) {
        QListWidgetItem* item = m_list->item(row);
        item->setIcon(item->text() == m_session.branch() ? check : QIcon());
    }
}

void BranchChooser::focusFilter() {
    m_filter->setFocus();
}

void BranchChooser::choose(QListWidgetItem* item) {
    if (item)
        Q_EMIT chosen(item->text());
}
