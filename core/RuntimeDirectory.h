#pragma once

#include <QString>

/// The user's private runtime folder, where the app keeps its instance socket, its lock and
/// the records of its forwards. The first of these that is this user's alone (see
/// isPrivateFolder()): the session's own (XDG_RUNTIME_DIR), the folder of this user's in the
/// temporary folder that Qt would pick, and last "~/.cache/tessik-vek/run", made when missing.
/// A folder that another user could have made first is passed over, never shared. Empty only
/// when none of them can be had.
QString runtimeDirectory();

/// Makes `directory` (mode 0700) when it is missing; true when it is a folder of this user's
/// that nobody else may enter (mode 0700 or stricter, not a link).
bool isPrivateFolder(const QString& directory);
