# SPDX-License-Identifier: MIT
# What both Windows cross builds share, with Debian's MinGW-w64: the
# toolchain file of each architecture sets RADIODRIVER_MINGW_PREFIX (the
# compilers' triplet) and CMAKE_SYSTEM_PROCESSOR, then includes this.
set(CMAKE_SYSTEM_NAME Windows)

# The POSIX thread model's compilers, named outright rather than left to the
# machine's alternatives: only its C++ library has std::mutex, which the
# networking library's WebSocket needs. The program starts no thread all
# the same, and links the threads library in statically (host/).
set(CMAKE_C_COMPILER ${RADIODRIVER_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RADIODRIVER_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${RADIODRIVER_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${RADIODRIVER_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
