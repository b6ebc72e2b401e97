#pragma once

/// Runs the tray app (the program was started without arguments, or with `tessik-vek:` links
/// only): hands the request to a running instance and returns 0, or becomes the
/// running instance. A hand-over that fails while an instance runs ends this start with 1; it
/// never becomes a second instance. Returns the process's exit status.
int runTrayApp(int argc, char** argv);
