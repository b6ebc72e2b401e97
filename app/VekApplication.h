#pragma once

/// Whether these arguments start the tray app rather than a command: no arguments at all, or
/// only `tessik-vek:` links (the app acts on the first).
bool startsTrayApp(int argc, char** argv);

/// Runs the tray app: hands the request to a running instance and returns 0, or becomes the
/// running instance. A hand-over that fails while an instance runs ends this start with 1; it
/// never becomes a second instance. Returns the process's exit status.
int runTrayApp(int argc, char** argv);
