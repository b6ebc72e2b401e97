#pragma once

#include <QString>

/// Writes `argument` as one word for a POSIX shell: a non-empty word of safe characters stays
/// as it is; anything else is put in single quotes, each inner quote written as '\''.
QString shellWord(const QString& argument);
