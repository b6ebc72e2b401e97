#pragma once

#include <QString>

#include <string_view>

/// A word of the wire (a command, a member name, a path) for Qt's text types; they are ASCII.
inline QLatin1StringView wireWord(std::string_view word) {
    return QLatin1StringView(word.data(), static_cast<qsizetype>(word.size()));
}
