// SPDX-License-Identifier: MIT
// The failures that the host's parts report to the session, which turns
// each into the run's one message and exit status.
#pragma once

#include <stdexcept>

namespace radiohost {

// A failure of the line itself (the device refused a write, went away, or
// stayed blocked): what was sent may not have arrived.
class LineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A wait on the line gave way (to a stop request, or to the deadline of a
// run that is ending) before the line had taken every byte. The line itself
// has not failed.
class LineWaitEnded : public LineError {
public:
    using LineError::LineError;
};

// The device could not be opened at all (it is not there, or the system
// refused the open): nothing on it was touched.
class LineNotOpened : public LineError {
public:
    using LineError::LineError;
};

// Standard input or standard output failed.
class StreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace radiohost
