#pragma once

/// `tessik-vek-relay [--config FILE] serve | invite NAME [--expires D] | devices | revoke ID`.
/// Returns the exit status: 0 done, 1 failed, 2 usage error.
int runRelayCommandLine(int argc, char** argv);
