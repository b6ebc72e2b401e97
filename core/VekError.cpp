#include "core/VekError.h"

VekFailure::VekFailure(QString description)
    : m_description(std::move(description))
    , m_utf8(m_description.toUtf8()) {}

VekError::VekError(Kind kind, QString payload)
    : VekFailure(messageFor(kind, payload))
    , m_kind(kind)
    , m_payload(std::move(payload)) {}

QString VekError::messageFor(Kind kind, const QString& payload) {
    switch (kind) {
    case Kind::Connection:
        return payload.isEmpty() ? QStringLiteral("Mac mini unavailable.") : payload;
    case Kind::Host:
    case Kind::Configuration:
        return payload;
    case Kind::InvalidBranch:
        return QStringLiteral("Enter a valid Git branch.");
    case Kind::InvalidResponse:
        return QStringLiteral("The Mac mini returned an unreadable response.");
    }
    return payload;
}

VekError VekError::connection(const QString& text) {
    return {Kind::Connection, text};
}
VekError VekError::host(const QString& text) {
    return {Kind::Host, text};
}
VekError VekError::configuration(const QString& text) {
    return {Kind::Configuration, text};
}
VekError VekError::invalidBranch() {
    return {Kind::InvalidBranch, {}};
}
VekError VekError::invalidResponse() {
    return {Kind::InvalidResponse, {}};
}

CancelledError::CancelledError()
    : VekFailure(QStringLiteral("The operation was cancelled.")) {}

DeadlineError::DeadlineError()
    : VekFailure(QStringLiteral("The operation did not finish in time.")) {}
