// SPDX-License-Identifier: MIT
#include "server/failure_ending.h"

#include <boost/asio/error.hpp>

#include "net/network_error_text.h"

namespace radiohost {

ClientEnding FailureEnding(const ErrorCode &error) {
    // An orderly end of stream: a plain close with no error text.
    if (error == asio::error::eof) {
        return {ClientEnd::Closed, {}, {}};
    }
    if (error == asio::error::connection_reset || error == asio::error::broken_pipe ||
        error == asio::error::connection_aborted) {
        return {ClientEnd::Reset, {}, {}};
    }
    // Any other failure ends the client with the network's own words for it.
    return {ClientEnd::Failed, NetworkErrorText(error), {}};
}

}  // namespace radiohost
