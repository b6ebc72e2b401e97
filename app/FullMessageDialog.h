#pragma once

#include <QDialog>

class QPlainTextEdit;

/// The whole text of a message that the panel shows shortened, to read, select and copy.
class FullMessageDialog : public QDialog {
    Q_OBJECT
public:
    explicit FullMessageDialog(QWidget* parent = nullptr);

    void setMessage(const QString& message);
    QString message() const;

private:
    QPlainTextEdit* m_text;
};
