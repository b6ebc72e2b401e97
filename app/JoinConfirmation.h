#pragma once

#include <QWidget>

class JoinOffer;
class QLabel;
class QPushButton;

/// The panel's question for a join link: the relay's address and the teammate name, with
/// "Join" and "Not Now". Hidden while no link waits. A view over the session's join offer.
class JoinConfirmation : public QWidget {
    Q_OBJECT
public:
    explicit JoinConfirmation(JoinOffer& offer, QWidget* parent = nullptr);

private:
    void rebuild();

    JoinOffer& m_offer;
    QLabel* m_relay;
    QLabel* m_teammate;
    QPushButton* m_join;
    QPushButton* m_decline;
    /// Whether an invitation was shown at the last rebuild.
    bool m_asking = false;
};
