#pragma once

#include "session/StatusTexts.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class ActivitySpinner;
class FullMessageDialog;
class PreviewSession;
class QLabel;
class QPushButton;
class TabularLabel;
class WrappingLabel;

/// The top of the panel: the status line (spinner, symbol, title, live count), "Show Full
/// Message" under a failure too long for it, and the detail line about the user's own job.
/// Each part follows only the session's properties that it shows.
class PanelHeader : public QWidget {
    Q_OBJECT
public:
    /// The most lines of the status title; a longer failure is read with "Show Full Message".
    static constexpr int maximumTitleLines = 6;

    explicit PanelHeader(PreviewSession& session, QWidget* parent = nullptr);

    /// The clock of the elapsed time, as whole seconds since the Unix epoch.
    void setClock(std::function<qint64()> clock);
    /// Shows the detail line for the clock's time.
    void showDetail();

Q_SIGNALS:
    /// Something the header shows changed.
    void updated();

protected:
    void changeEvent(QEvent* event) override;

private:
    void buildStatusLine();
    void showPhase();
    void showCount();
    void showFullMessageButton();
    void showFullMessage();
    /// Colours the texts for the current palette.
    void tint();

    PreviewSession& m_session;
    std::function<qint64()> m_clock;
    std::optional<StatusTexts::Header> m_header;
    ActivitySpinner* m_spinner = nullptr;
    QLabel* m_statusIcon = nullptr;
    WrappingLabel* m_statusTitle = nullptr;
    TabularLabel* m_liveCount = nullptr;
    QPushButton* m_fullMessage = nullptr;
    QPointer<FullMessageDialog> m_messageDialog;
    WrappingLabel* m_detail = nullptr;
};
