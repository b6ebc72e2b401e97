/*
 * Hands the run to the tray app or the command line, whose status becomes the process's.
 */
#include "VekApplication.h"
#include "VekCommandLine.h"

int main(int argc, char** argv) {
    if (startsTrayApp(argc, argv))
        return runTrayApp(argc, argv);
    return runCommandLine(argc, argv);
}
