// SPDX-License-Identifier: MIT
// The front panel: one page, built into the program, with its style and
// script inline (server/panel.html, panel.css and panel.js, put together at
// build time), and the Content-Security-Policy that lets exactly that style
// and script run, by their SHA-256, and nothing else.
#pragma once

#include <string>
#include <string_view>

namespace radiohost {

std::string_view PanelPage();

// The panel's icon, an SVG built in, at the path browsers ask for on their
// own, so that a page load logs no missing file.
inline constexpr std::string_view PanelIconPath = "/favicon.ico";
inline constexpr std::string_view PanelIconType = "image/svg+xml";
std::string_view PanelIcon();

// "default-src 'self'; connect-src 'self'; frame-ancestors 'none';
// script-src 'sha256-...'; style-src 'sha256-...'"
const std::string &PanelContentSecurityPolicy();

}  // namespace radiohost
