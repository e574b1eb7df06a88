# SPDX-License-Identifier: MIT
# What both Windows cross builds share, with Debian's MinGW-w64: the
# toolchain file of each architecture sets RADIODRIVER_MINGW_PREFIX (the
# compilers' triplet) and CMAKE_SYSTEM_PROCESSOR, then includes this.
set(CMAKE_SYSTEM_NAME Windows)

# The compilers of the POSIX thread model, whose C++ library has std::mutex,
# which the WebSocket library's headers use (the win32 model's has none in
# g++ 12). Its threads library is linked statically like the rest of the
# runtime, so that radiohost.exe still imports only the system's DLLs; the
# driver links no runtime at all.
set(CMAKE_C_COMPILER ${RADIODRIVER_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RADIODRIVER_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${RADIODRIVER_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${RADIODRIVER_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
