/*
 * Builds the failures that operations end with and the sentences users read for them. The named
 * functions of VekError pair a kind with its text, and the constructor turns both into a message
 * once, using the default host label. Kind and payload are kept beside it, so messageFor() can
 * word the same error again with another label.
 */
#include "core/VekError.h"

// The UTF-8 copy is made from the member, as the parameter has been moved from by then; this
// relies on m_description being declared first. what() points into that copy.
VekFailure::VekFailure(QString description)
    : m_description(std::move(description))
    , m_utf8(m_description.toUtf8()) {}

// The base is initialised first, so messageFor() still reads the payload before it is moved away.
VekError::VekError(Kind kind, QString payload)
    : VekFailure(messageFor(kind, payload))
    , m_kind(kind)
    , m_payload(std::move(payload)) {}

QString atSentenceStart(const QString& name) {
    // Two lower-case letters in a row mark an ordinary word: "mac mini" becomes "Mac mini", while
    // "iMac" fails on its second letter.
    if (name.size() < 2 || !name.at(0).isLower() || !name.at(1).isLower())
        return name;
    return name.at(0).toUpper() + name.mid(1);
}

QString thisComputer() {
#ifdef Q_OS_MACOS
    return QStringLiteral("this Mac");
#else
    return QStringLiteral("this computer");
#endif
}

QString VekError::messageFor(Kind kind, const QString& payload, const QString& hostLabel) {
    switch (kind) {
    case Kind::Connection:
        // Only an empty payload falls back to the label; a given text is shown unchanged.
        return payload.isEmpty() ? QStringLiteral("%1 unavailable.").arg(atSentenceStart(hostLabel))
                                 : payload;
    case Kind::Host:
    case Kind::Configuration:
        return payload;
    case Kind::InvalidBranch:
        return QStringLiteral("Enter a valid Git branch.");
    case Kind::InvalidResponse:
        return QStringLiteral("The %1 returned an unreadable response.").arg(hostLabel);
    case Kind::TimedOut:
        return QStringLiteral("The %1 did not answer in time.").arg(hostLabel);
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
VekError VekError::timedOut() {
    return {Kind::TimedOut, {}};
}

// Derives from VekFailure directly, so a handler for VekError does not catch a cancel.
CancelledError::CancelledError()
    : VekFailure(QStringLiteral("The operation was cancelled.")) {}

DeadlineError::DeadlineError()
    : VekFailure(QStringLiteral("The operation did not finish in time.")) {}
