#pragma once

#include <QWidget>

class PreviewSession;
class QCheckBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class VekSettings;

/// The small window where the user sets the build host, the teammate name, the local port,
/// notifications and the team's names, and leaves the relay. Saving checks every field first:
/// a field that cannot be stored says why under it, and nothing is stored. What is saved takes
/// effect at once.
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    /// Edits `settings`; what is saved the session takes up at once.
    SettingsWindow(PreviewSession& session, VekSettings& settings, QWidget* parent = nullptr);

    /// Fills the fields from the settings and brings the window forward.
    void showSettings();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    /// A text field with its label, placeholder and the line under it for its problem.
    QLineEdit* addField(const QString& label, const QString& name, const QString& placeholder);
    void save();
    void showRelay();
    /// Asks before the relay is left, saying what goes with it.
    void confirmLeaving();

    PreviewSession& m_session;
    VekSettings& m_settings;
    QLineEdit* m_host = nullptr;
    QLineEdit* m_teammate = nullptr;
    QLineEdit* m_localPort = nullptr;
    QLineEdit* m_appName = nullptr;
    QLineEdit* m_hostLabel = nullptr;
    QCheckBox* m_notifications = nullptr;
    /// Why the teammate name cannot be edited while joined to a relay.
    QLabel* m_teammateNote = nullptr;
    QLabel* m_relayState = nullptr;
    QPushButton* m_leaveRelay = nullptr;
};
