// SPDX-License-Identifier: MIT
// radiohost's exit statuses, the same for every way it runs: a run of
// commands, the server, the client.
#pragma once

namespace radiohost {

enum ExitStatus : int {
    ExitSuccess = 0,  // every command ran
    ExitFailure = 1,  // a failure while running, or a stop request
    ExitUsage = 2,    // a wrong command line: nothing was run
};

}  // namespace radiohost
