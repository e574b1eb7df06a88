# SPDX-License-Identifier: MIT
# Cross build for 32-bit x86 Windows with Debian's MinGW-w64
# (g++-mingw-w64-i686). Test programs run under Wine (tests/windows/wine_session.sh).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(RADIODRIVER_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
