// SPDX-License-Identifier: MIT
#include "base/error_text_windows.h"

#include <windows.h>

namespace radiohost {

std::string WindowsErrorText(unsigned long code) {
    // FormatMessageA returns 0 when the system has no text for the code or the text does not fit
    // in 512 bytes. That leaves an empty message and the "error N" fallback.
    char text[512];
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    std::string message(text, length);
    // Trims line ends, spaces and full stops from the end, so "Access is denied.\r\n" becomes
    // "Access is denied".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    if (message.empty()) {
        return "error " + std::to_string(code);
    }
    return message;
}

}  // namespace radiohost
