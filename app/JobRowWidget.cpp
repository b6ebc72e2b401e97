/*
 * Shows one model entry as a line of labels. Symbol, teammate and branch live as long as the row;
 * the own mark, expiry and position are made and deleted by keep(), and a null pointer means that
 * the row has no such part. setEntry() fills the labels and ends with tint() and updateTime(). The
 * latter can run alone later, as it finds the expiry on the label itself, and it also writes the
 * name that the accessible interface reports for the whole row.
 */
#include "app/JobRowWidget.h"

#include "app/ElidedLabel.h"
#include "app/PanelStyle.h"
#include "app/PanelWidgets.h"
#include "app/PreviewMenu.h"
#include "app/TabularLabel.h"
#include "app/VekSymbols.h"

#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QLabel>

using PanelWidgets::symbolSize;

namespace {
/// A row is one item to assistive technology: its name says it all, and its labels are not
/// read again one by one.
class JobRowAccessible : public QAccessibleWidget {
public:
    explicit JobRowAccessible(QWidget* row)
        : QAccessibleWidget(row, QAccessible::ListItem) {}
    // Count, lookup and index must agree that there are no children.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
};

QAccessibleInterface* jobRowAccessible(const QString& key, QObject* object) {
    if (key == QLatin1String("JobRowWidget") && object && object->isWidgetType())
        return new JobRowAccessible(static_cast<QWidget*>(object));
    return nullptr;
}
} // namespace

JobRowWidget::JobRowWidget(QWidget* parent)
    : QWidget(parent)
    , m_layout(new QHBoxLayout(this))
    , m_symbol(new QLabel(this))
    , m_teammate(new ElidedLabel(Qt::ElideRight, this))
    , m_branch(new ElidedLabel(Qt::ElideMiddle, this)) {
    // installFactory() returns nothing, so the comma operator supplies the value of the static,
    // whose initialiser runs once for all rows.
    static const bool readAsOneLine = (QAccessible::installFactory(&jobRowAccessible), true);
    Q_UNUSED(readAsOneLine);
    setObjectName(QStringLiteral("jobRow"));
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(8);
    const QFont small = PanelStyle::smallFont(font());
    m_symbol->setObjectName(QStringLiteral("symbol"));
    m_symbol->setFixedWidth(symbolSize);
    m_symbol->setAlignment(Qt::AlignCenter);
    m_teammate->setObjectName(QStringLiteral("teammate"));
    QFont medium = small;
    medium.setWeight(QFont::Medium);
    m_teammate->setFont(medium);
    m_teammate->setMaximumWidth(PreviewMenu::panelWidth / 3);
    m_branch->setObjectName(QStringLiteral("branch"));
    m_branch->setFont(small);
    // Ignored makes the width of the text count for nothing. With its stretch of 1 the branch
    // takes what the other parts leave, and a long name cannot widen the row.
    m_branch->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_layout->addWidget(m_symbol, 0, Qt::AlignVCenter);
    m_layout->addWidget(m_teammate, 0, Qt::AlignVCenter);
    m_layout->addWidget(m_branch, 1, Qt::AlignVCenter);
}

void JobRowWidget::setEntry(const JobListModel::Entry& entry) {
    m_entry = entry;
    const HostJob& job = entry.job;
    const StatusTexts::JobRow texts = StatusTexts::jobRow(job);
    setProperty("jobId", job.id);
    setProperty("symbol", entry.symbolName);
    m_teammate->setFullText(texts.teammate);
    m_branch->setFullText(texts.branch);
    // Indexes are looked up each time because optional parts shift the branch. Without the mark
    // the branch stands at 2; the mark goes in there and pushes it to 3, so the expiry below goes
    // in at 4.
    keep(m_own, entry.mine, "ownMark", m_layout->indexOf(m_branch));
    if (m_own)
        m_own->setText(StatusTexts::ownRowMark());
    const bool expires =
        entry.mine && entry.group == StatusTexts::JobGroup::Kind::Ready && job.expiresAt;
    keep(m_expiry, expires, "expiry", m_layout->indexOf(m_branch) + 1);
    // The label exists only when `expires` is true, so expiresAt has a value here.
    if (m_expiry)
        m_expiry->setProperty("expiresAt", *job.expiresAt);
    keep(m_position, texts.position.has_value(), "position", m_layout->count());
    if (m_position)
        m_position->setText(*texts.position);
    tint(window()->palette());
    // Repeats the last time given, which is 0 in a new row, so JobListView calls updateTime() with
    // the clock's time right after.
    updateTime(m_now);
}

void JobRowWidget::keep(QLabel*& part, bool wanted, const char* name, int index) {
    if (!wanted) {
        // `part` is a reference to the member, so the null set here is what later checks see.
        // Deleting a null pointer does nothing.
        delete part;
        part = nullptr;
        return;
    }
    if (part)
        return;
    part = qstrcmp(name, "position") == 0 ? new TabularLabel(QString(), this) : new QLabel(this);
    part->setObjectName(QString::fromLatin1(name));
    part->setFont(PanelStyle::smallFont(font()));
    m_layout->insertWidget(index, part, 0, Qt::AlignVCenter);
}

void JobRowWidget::updateTime(qint64 now) {
    m_now = now;
    QString spoken = StatusTexts::spokenJobRow(
        m_entry.job, m_entry.mine, m_entry.group != StatusTexts::JobGroup::Kind::Ready, now);
    if (m_expiry) {
        m_expiry->setText(
            StatusTexts::expiryText(m_expiry->property("expiresAt").toLongLong(), now));
        spoken += QStringLiteral(", ") + m_expiry->text();
    }
    // An unchanged line is not set again, so a mere update of the time gives a screen reader
    // nothing to announce.
    if (accessibleName() != spoken)
        setAccessibleName(spoken);
}

void JobRowWidget::tint(const QPalette& palette) {
    const QColor secondary = PanelStyle::secondaryText(palette);
    // The colour is part of the pixmap, so a new palette needs a new one.
    m_symbol->setPixmap(VekSymbols::pixmap(m_entry.symbolName, symbolSize - 2,
                                           PanelStyle::colour(m_entry.colour, palette),
                                           devicePixelRatioF()));
    for (QLabel* label : {static_cast<QLabel*>(m_branch), m_own, m_expiry})
        if (label)
            PanelWidgets::setTextColour(label, secondary);
}
