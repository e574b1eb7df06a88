// SPDX-License-Identifier: MIT
// The networking library, Boost's Asio, under the short name the host uses
// for it, and the error code its calls report. Header-only, like Boost's
// HTTP and WebSocket library that runs on it (server/web_*).
#pragma once

#include <boost/system/error_code.hpp>

namespace boost::asio {}

namespace radiohost {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

}  // namespace radiohost
