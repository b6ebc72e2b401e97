#pragma once

#include <QWidget>

class DisclosureButton;
class PreviewSession;
class QLineEdit;
class QPushButton;

/// The relay section: a title that opens the form ("Connect to Ondrel" or "Connected to
/// Ondrel"), the relay's address, the invitation code and "Connect".
class RelayForm : public QWidget {
    Q_OBJECT
public:
    explicit RelayForm(PreviewSession& session, QWidget* parent = nullptr);

Q_SIGNALS:
    /// The form opened or closed.
    void expandedChanged(bool expanded);

private:
    void showTitle();
    void showFields();

    PreviewSession& m_session;
    DisclosureButton* m_toggle;
    QWidget* m_body;
    QLineEdit* m_relayField;
    QLineEdit* m_codeField;
    QPushButton* m_connect;
};
