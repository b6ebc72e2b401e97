#pragma once

#include <QByteArray>
#include <QUrl>

#include <optional>

/// What a second start of the app asks the running instance to do: show its panel, or open a
/// link. Travels as one line of UTF-8 over the instance socket.
struct InstanceMessage {
    enum class Kind { Show, OpenLink };

    Kind kind = Kind::Show;
    QUrl link;

    /// The most bytes a message may take on the wire, newline included.
    static constexpr qsizetype maximumSize = 4096;

    static InstanceMessage show() { return {}; }
    static InstanceMessage open(const QUrl& link) { return {Kind::OpenLink, link}; }

    /// The line that carries this message, ending in a newline.
    QByteArray encode() const;
    /// The message in `line` (without its newline), or nullopt when the line is malformed.
    static std::optional<InstanceMessage> decode(const QByteArray& line);
};
