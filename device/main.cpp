// tiderun-remote: reach the sessions of a paired computer through its relay.
#include "device/cli.h"

int main(int argc, char** argv) { return tiderun::device::RunCli(argc, argv); }
