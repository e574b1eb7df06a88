// SPDX-License-Identifier: MIT
#include "net/network_error_text.h"

#include <asio/error.hpp>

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

// What Asio says where the system has no text: "asio.system error".
bool IsPlaceholder(const std::error_code &error, std::string_view text) {
    const std::string_view category = error.category().name();
    constexpr std::string_view Ending = " error";
    return text.size() == category.size() + Ending.size() && text.starts_with(category) &&
           text.ends_with(Ending);
}

}  // namespace

std::string NetworkErrorText(const std::error_code &error) {
    return NetworkErrorText(error, error.message());
}

std::string NetworkErrorText(const std::error_code &error, std::string_view systemText) {
    while (!systemText.empty() && (systemText.back() == '.' || systemText.back() == ' ' ||
                                   systemText.back() == '\r' || systemText.back() == '\n')) {
        systemText.remove_suffix(1);
    }
    if (!systemText.empty() && !IsPlaceholder(error, systemText)) {
        return std::string(systemText);
    }
    std::string number = "error " + std::to_string(error.value());
    for (const auto &[known, text] : FallbackTexts) {
        if (error == known) {
            return std::string(text) + " (" + number + ")";
        }
    }
    return number;
}

}  // namespace radiohost
