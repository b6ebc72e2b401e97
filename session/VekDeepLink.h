#pragma once

#include <QString>
#include <QUrl>

#include <optional>

/// Preview links: `tessik-vek://preview?branch=NAME`.
namespace VekDeepLink {
/// The branch that `url` asks to build, or nothing when the link is not a preview link or
/// names no valid branch. Only the first `branch` item counts, after percent-decoding.
std::optional<QString> branch(const QUrl& from);
} // namespace VekDeepLink
