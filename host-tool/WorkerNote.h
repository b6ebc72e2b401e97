#pragma once

#include <QString>

/// Writes one time-stamped line to the worker's log (its standard error).
void workerNote(const QString& line);
