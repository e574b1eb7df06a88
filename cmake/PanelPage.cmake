# SPDX-License-Identifier: MIT
# Puts the front panel together: panel.html with panel.css and panel.js
# inline, written as a C++ raw string with the SHA-256 of the inline script
# and style, which the page's Content-Security-Policy names. Run at
# configure time; a change to any of the three files configures again.
function(radiohost_panel_page source_dir output)
    set(parts ${source_dir}/panel.html ${source_dir}/panel.css ${source_dir}/panel.js)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${parts})
    file(READ ${source_dir}/panel.html html)
    file(READ ${source_dir}/panel.css style)
    file(READ ${source_dir}/panel.js script)
    foreach(marker "<style>/*PANEL_CSS*/</style>" "<script>/*PANEL_JS*/</script>")
        string(FIND "${html}" "${marker}" at)
        if(at EQUAL -1)
            message(FATAL_ERROR "${source_dir}/panel.html lacks ${marker}")
        endif()
    endforeach()
    string(REPLACE "<style>/*PANEL_CSS*/</style>" "<style>${style}</style>" html "${html}")
    string(REPLACE "<script>/*PANEL_JS*/</script>" "<script>${script}</script>" html "${html}")
    set(delimiter "panel_page")
    string(FIND "${html}" ")${delimiter}\"" clash)
    if(NOT clash EQUAL -1)
        message(FATAL_ERROR "the front panel holds )${delimiter}\", which ends its C++ string")
    endif()
    string(SHA256 script_hash "${script}")
    string(SHA256 style_hash "${style}")
    file(CONFIGURE OUTPUT ${output} CONTENT
"// Written by the build from server/panel.html, panel.css and panel.js.
#include <string_view>
namespace radiohost {
namespace {
constexpr std::string_view PanelHtml = R\"${delimiter}(@html@)${delimiter}\";
constexpr std::string_view ScriptSha256 = \"@script_hash@\";
constexpr std::string_view StyleSha256 = \"@style_hash@\";
}  // namespace
}  // namespace radiohost
" @ONLY)
endfunction()
