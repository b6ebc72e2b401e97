#pragma once

/// `soak [--tunnels N] [--size MiB] [--relay-service PATH]`: N tunnels, each carrying MiB both
/// ways, through the app's SSH route and its relay route at the same time, every byte checked; then
/// checks that descriptors and resident memory return to their baseline after stop(). Exit status 0
/// when all holds.
int runSoak(int argc, char** argv);
