#include "relay-service/RelayCommandLine.h"

int main(int argc, char** argv) {
    return runRelayCommandLine(argc, argv);
}
