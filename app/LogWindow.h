#pragma once

#include <QWidget>

class PreviewSession;
class QKeyEvent;
class QLabel;
class QPlainTextEdit;
class QPushButton;

/// A small window with the log of the user's last build: monospace, selectable, with a button
/// that copies it. It asks the session for the log each time it is shown.
class LogWindow : public QWidget {
    Q_OBJECT
public:
    explicit LogWindow(PreviewSession& session, QWidget* parent = nullptr);

    /// Shows the window (or raises it) and loads the log afresh.
    void showLog();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void loaded(const QString& log);
    void failed(const QString& description);

    PreviewSession& m_session;
    QLabel* m_state = nullptr;
    QPlainTextEdit* m_text = nullptr;
    QPushButton* m_copy = nullptr;
};
