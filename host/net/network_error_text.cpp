// SPDX-License-Identifier: MIT
#include "net/network_error_text.h"

#include <boost/asio/error.hpp>

#include "net/asio.h"

#include <string>
#include <utility>

namespace radiohost {

namespace {

// Asio's errors, which it numbers as each system does.
constexpr std::pair<asio::error::basic_errors, std::string_view> FallbackTexts[] = {
    {asio::error::address_in_use, "Address already in use"},
    {asio::error::access_denied, "Permission denied"},
    {asio::error::connection_refused, "Connection refused"},
    {asio::error::connection_reset, "Connection reset by peer"},
    {asio::error::connection_aborted, "Software caused connection abort"},
    {asio::error::network_unreachable, "Network is unreachable"},
    {asio::error::host_unreachable, "No route to host"},
    {asio::error::timed_out, "Connection timed out"},
};

// What Boost says where the system has no text, as under Wine: "Unknown
// error (10048)", or without the number.
bool IsPlaceholder(const ErrorCode &error, std::string_view text) {
    // The bare placeholder matches first; otherwise the text must be the placeholder followed by
    // this error's own number in parentheses, so "Unknown error (10048)" counts only when
    // error.value() is 10048.
    constexpr std::string_view Placeholder = "Unknown error";
    if (text == Placeholder) {
        return true;
    }
    return text == std::string(Placeholder) + " (" + std::to_string(error.value()) + ")";
}

}  // namespace

std::string NetworkErrorText(const ErrorCode &error) {
    return NetworkErrorText(error, error.message());
}

std::string NetworkErrorText(const ErrorCode &error, std::string_view systemText) {
    // Trailing full stops, blanks, CRs and LFs come off one at a time, so "Connection
    // refused.\r\n" becomes "Connection refused"; a text made only of these ends empty and falls
    // through to the fallback.
    while (!systemText.empty() && (systemText.back() == '.' || systemText.back() == ' ' ||
                                   systemText.back() == '\r' || systemText.back() == '\n')) {
        systemText.remove_suffix(1);
    }
    if (!systemText.empty() && !IsPlaceholder(error, systemText)) {
        return std::string(systemText);
    }
    // With no usable system text, a listed error gets its fixed text and number, as in "Connection
    // timed out (error N)", and any other error gets only "error N".
    std::string number = "error " + std::to_string(error.value());
    for (const auto &[known, text] : FallbackTexts) {
        if (error == known) {
            return std::string(text) + " (" + number + ")";
        }
    }
    return number;
}

}  // namespace radiohost
