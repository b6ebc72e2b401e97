#pragma once

/// Whether these arguments start the tray app rather than a command: no arguments at all, or
/// one `tessik-vek:` link.
bool startsTrayApp(int argc, char** argv);

/// Runs the tray app: hands the request to a running instance and returns 0, or becomes the
/// running instance. Returns the process's exit status.
int runTrayApp(int argc, char** argv);
