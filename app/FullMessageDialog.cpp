/*
 * Shows a message in a read-only text box with Copy and Close. The box is the only store of the
 * text: setMessage() writes to it, and message() and the Copy button read from it.
 */
#include "app/FullMessageDialog.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

FullMessageDialog::FullMessageDialog(QWidget* parent)
    : QDialog(parent)
    , m_text(new QPlainTextEdit(this)) {
    setObjectName(QStringLiteral("fullMessageDialog"));
    setWindowTitle(QStringLiteral("Tessik Vek"));
    m_text->setObjectName(QStringLiteral("fullMessage"));
    m_text->setReadOnly(true);
    // Comes after setReadOnly(), which sets interaction flags of its own and would replace these.
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_text->setAccessibleName(QStringLiteral("Message"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // A button with ActionRole neither accepts nor rejects the box, so the dialog stays open after
    // a copy.
    QPushButton* copy = buttons->addButton(QStringLiteral("Copy"), QDialogButtonBox::ActionRole);
    copy->setObjectName(QStringLiteral("copyMessageButton"));
    connect(copy, &QPushButton::clicked, this,
            [this] { QGuiApplication::clipboard()->setText(message()); });
    // Close has the reject role, so it arrives as rejected().
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_text);
    layout->addWidget(buttons);
    resize(560, 360);
}

void FullMessageDialog::setMessage(const QString& message) {
    m_text->setPlainText(message);
}

QString FullMessageDialog::message() const {
    return m_text->toPlainText();
}
