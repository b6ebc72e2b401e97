#pragma once

#include "session/VekDeepLink.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <exception>
#include <optional>

class RelayCredentials;

/// A join link that waits for the user's answer. A link alone changes nothing: only confirm()
/// trades its invitation at its relay, and with it points the app at that relay.
class JoinOffer : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::optional<JoinInvitation> invitation READ invitation NOTIFY invitationChanged)
    Q_PROPERTY(QString teammate READ teammate NOTIFY invitationChanged)
    Q_PROPERTY(bool joining READ joining NOTIFY joiningChanged)

public:
    explicit JoinOffer(RelayCredentials& credentials, QObject* parent = nullptr);

    /// The invitation waiting for an answer, if any.
    std::optional<JoinInvitation> invitation() const { return m_invitation; }
    /// The name shown with it: the one the link gives, else the one this computer goes by.
    QString teammate() const { return m_teammate; }
    /// Whether the confirmed invitation is being redeemed.
    bool joining() const { return m_joining; }

    /// Puts `invitation` to the user, in place of one that waits; `currentTeammate` is shown
    /// when the link names nobody. Ignored while a join is under way.
    void offer(const JoinInvitation& invitation, const QString& currentTeammate);

public Q_SLOTS:
    /// Redeems the waiting invitation at its relay, held to its pin.
    void confirm();
    /// Drops the waiting invitation.
    void decline();

Q_SIGNALS:
    void invitationChanged();
    void joiningChanged();
    /// The relay took the invitation; it is the configured relay from now on.
    void joined();
    /// The invitation could not be redeemed.
    void failed(std::exception_ptr failure);

private:
    QCoro::Task<> redeem(JoinInvitation invitation);
    void setJoining(bool joining);
    void clear();

    QPointer<RelayCredentials> m_credentials;
    std::optional<JoinInvitation> m_invitation;
    QString m_teammate;
    bool m_joining = false;
};
