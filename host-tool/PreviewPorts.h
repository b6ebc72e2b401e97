#pragma once

#include <QSet>
#include <QtGlobal>

#include <optional>

/// The ports previews may listen on.
namespace PreviewPorts {

/// The first port of `first`..`last` that no job holds (`taken`) and that no other program
/// listens on now.
std::optional<quint16> pick(int first, int last, const QSet<qint64>& taken);

} // namespace PreviewPorts
