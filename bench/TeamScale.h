#pragma once

/// `vek-bench team HOST_TOOL RELAY_SERVICE [--devices 5,50,200] [--seconds S] [--tunnels N]
/// [--tunnel-rate MBPS]`: devices redeemed through the relay's own invitations poll `status`
/// every 2 s through the real host tool while tunnels stream, and the relay's cost is printed
/// for each team size.
int runTeamScale(int argc, char** argv);
