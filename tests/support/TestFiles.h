#pragma once

#include <QString>

/// Writes `text` to `path` and makes it executable by its owner. Returns false on failure.
bool writeExecutable(const QString& path, const QString& text);
