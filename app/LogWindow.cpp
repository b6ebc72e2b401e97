/*
 * Shows the log of the last build in a window, with a status line above the text. showLog() brings
 * the window up and asks the session to load; the answer comes back through logLoaded or
 * logFailed, which lead to loaded() and failed(). The text stays in place between loads, so an
 * earlier log can be read until a new one replaces it.
 */
#include "app/LogWindow.h"

#include "app/KeyboardButtons.h"
#include "session/PreviewSession.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

// Qt::Window gives this a frame of its own even with a parent, which still owns it.
LogWindow::LogWindow(PreviewSession& session, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_session(session) {
    setObjectName(QStringLiteral("logWindow"));
    setWindowTitle(QStringLiteral("Build Log — Tessik Vek"));
    resize(640, 420);

    auto* column = new QVBoxLayout(this);
    m_state = new QLabel(this);
    m_state->setObjectName(QStringLiteral("logState"));
    m_state->setWordWrap(true);
    m_state->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(m_state);

    m_text = new QPlainTextEdit(this);
    m_text->setObjectName(QStringLiteral("logText"));
    m_text->setReadOnly(true);
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_text->setAccessibleName(QStringLiteral("Build log"));
    column->addWidget(m_text, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_copy = new QPushButton(QStringLiteral("Copy"), this);
    m_copy->setObjectName(QStringLiteral("copyLogButton"));
    m_copy->setEnabled(false);
    connect(m_copy, &QPushButton::clicked, this,
            [this] { QGuiApplication::clipboard()->setText(m_text->toPlainText()); });
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    buttons->addWidget(m_copy);
    buttons->addWidget(close);
    column->addLayout(buttons);

    connect(&m_session, &PreviewSession::logLoaded, this, &LogWindow::loaded);
    connect(&m_session, &PreviewSession::logFailed, this, &LogWindow::failed);
    activateButtonsOnReturn(*this);
}

void LogWindow::keyPressEvent(QKeyEvent* event) {
    // A plain QWidget, unlike a QDialog, does not close on Escape by itself.
    if (event->key() == Qt::Key_Escape) {
        close();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void LogWindow::showLog() {
    // The loading text goes up before the request, so an answer that came during loadLog() would
    // not be overwritten by it.
    m_state->setText(QStringLiteral("Loading the log of your last build…"));
    m_state->show();
    show();
    raise();
    activateWindow();
    m_session.loadLog();
}

void LogWindow::loaded(const QString& log) {
    m_text->setPlainText(log);
    m_copy->setEnabled(!log.isEmpty());
    // An empty log swaps the loading text for the sentence below; any other log hides the line.
    m_state->setVisible(log.isEmpty());
    m_state->setText(QStringLiteral("The build host has no log lines for your last build."));
    // The end of a log is where a build fails.
    m_text->verticalScrollBar()->setValue(m_text->verticalScrollBar()->maximum());
}

void LogWindow::failed(const QString& description) {
    // A log loaded before stays below the message and can still be copied.
    m_state->setText(description);
    m_state->show();
}
