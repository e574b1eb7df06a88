# SPDX-License-Identifier: MIT
# Cross build for 64-bit x86 (x64) Windows with Debian's MinGW-w64
# (g++-mingw-w64-x86-64). Test programs run under 64-bit Wine
# (tests/windows/wine_session.sh).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(RADIODRIVER_MINGW_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
