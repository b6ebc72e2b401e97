#pragma once

#include <QString>

/// Writes `argument` as one word for sh, bash and zsh: a non-empty word of characters that none
/// of them treats as special, and that does not start with "=", stays as it is; anything else is
/// put in single quotes, each inner quote written as '\''.
QString shellWord(const QString& argument);
