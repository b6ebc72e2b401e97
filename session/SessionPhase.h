#pragma once

#include "core/HostResponse.h"

#include <QString>

#include <optional>

/// Where the user stands with their preview. Two phases are equal when they are the same case;
/// two failures only when their texts are equal too.
class SessionPhase {
public:
    enum class Kind { Failed, Checking, Unavailable, Ready, Queued, Building, Previewing };

    /// A new session's phase: the host's state is not known yet.
    SessionPhase() = default;

    static SessionPhase failed(QString text) { return SessionPhase(Kind::Failed, std::move(text)); }
    static SessionPhase checking() { return SessionPhase(Kind::Checking); }
    static SessionPhase unavailable() { return SessionPhase(Kind::Unavailable); }
    static SessionPhase ready() { return SessionPhase(Kind::Ready); }
    static SessionPhase queued() { return SessionPhase(Kind::Queued); }
    static SessionPhase building() { return SessionPhase(Kind::Building); }
    static SessionPhase previewing() { return SessionPhase(Kind::Previewing); }

    /// The phase that an applied status reply gives, from the user's job in it (or none).
    static SessionPhase forJob(const std::optional<HostJob>& job);

    Kind kind() const { return m_kind; }
    bool is(Kind kind) const { return m_kind == kind; }
    /// The text to show for a failure; empty for every other case.
    const QString& failureText() const { return m_text; }

    bool operator==(const SessionPhase&) const = default;

private:
    explicit SessionPhase(Kind kind, QString text = {})
        : m_kind(kind)
        , m_text(std::move(text)) {}

    Kind m_kind = Kind::Checking;
    QString m_text;
};
