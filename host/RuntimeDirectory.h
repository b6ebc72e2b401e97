#pragma once

#include <QString>

/// The user's private runtime folder, where the app keeps its instance socket, its lock and
/// the records of its forwards: the session's own (XDG_RUNTIME_DIR) where there is one, else
/// the same folder of this user's in the temporary folder that Qt would pick, without Qt's
/// complaint on standard error at every run of the command line. Empty when that folder is
/// not this user's alone.
QString runtimeDirectory();

/// Makes `directory` when it is missing; true when it is a folder of this user's that nobody
/// else may enter (mode 0700 or stricter, not a link).
bool isPrivateFolder(const QString& directory);
