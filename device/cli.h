// The tiderun-remote command line: parses the arguments, runs one command and
// returns the exit status (0 done, 1 failed, 2 usage).
#pragma once

namespace tiderun::device {

int RunCli(int argc, char** argv);

}  // namespace tiderun::device
