// SPDX-License-Identifier: MIT
// The system's text for a network error, to go inside a message of ours
// ("cannot listen on 127.0.0.1:7373: Address already in use"), for the
// server and the client alike.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "net/asio.h"

namespace radiohost {

// Without the full stop that Windows ends its texts with. Where the system
// has no text for the error (Wine has none for some of Windows' socket
// errors, and Asio then gives only its category's name, "asio.system
// error"), the text of a common socket error, else the error's number.
std::string NetworkErrorText(const ErrorCode &error);

// The same from the system's text for the error (what error.message()
// gives): a test cannot make the system lack one.
std::string NetworkErrorText(const ErrorCode &error, std::string_view systemText);

}  // namespace radiohost
