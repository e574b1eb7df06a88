// SPDX-License-Identifier: MIT
#include "server/panel_page.h"

#include <array>
#include <cstddef>
#include <cstdint>

// PanelHtml, and the SHA-256 in hex of its inline script (ScriptSha256) and
// style (StyleSha256), which the build writes from server/panel.*.
#include "server/panel_page_text.inc"

namespace radiohost {
namespace {

// The page, style and script included; what a phone fetches on a slow link.
static_assert(PanelHtml.size() <= size_t{40} * 1024, "the front panel must stay within 40 KB");

uint8_t HexDigit(char digit) {
    return static_cast<uint8_t>(digit <= '9' ? digit - '0' : digit - 'a' + 10);
}

// A CSP source names a hash in base64; the build can only write it in hex.
std::string Base64OfHex(std::string_view hex) {
    constexpr std::string_view Alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    for (size_t index = 0; index + 1 < hex.size(); index += 2) {
        bytes.push_back(static_cast<char>(HexDigit(hex[index]) << 4 | HexDigit(hex[index + 1])));
    }
    std::string text;
    for (size_t index = 0; index < bytes.size(); index += 3) {
        const size_t left = bytes.size() - index;
        uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[index])) << 16;
        if (left > 1) {
            group |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[index + 1])) << 8;
        }
        if (left > 2) {
            group |= static_cast<uint8_t>(bytes[index + 2]);
        }
        text.push_back(Alphabet[group >> 18 & 63]);
        text.push_back(Alphabet[group >> 12 & 63]);
        text.push_back(left > 1 ? Alphabet[group >> 6 & 63] : '=');
        text.push_back(left > 2 ? Alphabet[group & 63] : '=');
    }
    return text;
}

}  // namespace

std::string_view PanelPage() {
    return PanelHtml;
}

// A mast and its waves, in the panel's green; readable at 16 pixels.
std::string_view PanelIcon() {
    return R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16">)svg"
           R"svg(<rect width="16" height="16" rx="3" fill="#1b7a3a"/>)svg"
           R"svg(<path d="M8 7v7M5 14h6" stroke="#fff" stroke-width="1.6"/>)svg"
           R"svg(<path d="M5.2 4.2a4 4 0 0 0 0 5.6M10.8 4.2a4 4 0 0 1 0 5.6" )svg"
           R"svg(stroke="#fff" stroke-width="1.3" fill="none"/>)svg"
           R"svg(<circle cx="8" cy="7" r="1.4" fill="#fff"/></svg>)svg"
           "\n";
}

const std::string &PanelContentSecurityPolicy() {
    static const std::string policy =
        "default-src 'self'; connect-src 'self'; frame-ancestors 'none'; script-src 'sha256-" +
        Base64OfHex(ScriptSha256) + "'; style-src 'sha256-" + Base64OfHex(StyleSha256) + "'";
    return policy;
}

}  // namespace radiohost
