// SPDX-License-Identifier: MIT
// The system's own text for a Windows error code, for messages that name
// the thing and the reason ("cannot open COM3: Access is denied").
#pragma once

#include <string>

namespace radiohost {

// The message without its line end and final full stop; "error N" where the
// system has no text for the code.
std::string WindowsErrorText(unsigned long code);

}  // namespace radiohost
