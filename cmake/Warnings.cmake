# SPDX-License-Identifier: MIT
# Warnings for every target of the project, linked as an interface target so
# that nothing is set globally.
# The flags alone serve programs built outside the targets (the Windows
# tests' helpers, built for this machine).
set(RADIODRIVER_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion)
if(RADIODRIVER_WERROR)
    list(APPEND RADIODRIVER_WARNING_FLAGS -Werror)
endif()
add_library(radiodriver_warnings INTERFACE)
target_compile_options(radiodriver_warnings INTERFACE ${RADIODRIVER_WARNING_FLAGS})

# Sanitizers for the test build, on the library and everything that loads it.
add_library(radiodriver_sanitizers INTERFACE)
if(RADIODRIVER_SANITIZE)
    target_compile_options(radiodriver_sanitizers INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
        # After the build type's -O2 -g, so these win: -O1, as the
        # sanitizers advise, and line tables only, which still name every
        # frame of a report; the build takes about two thirds of the time.
        -O1 -g1)
    target_link_options(radiodriver_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
if(RADIODRIVER_FUZZ)
    # Coverage for libFuzzer in every library the fuzz targets link.
    target_compile_options(radiodriver_sanitizers INTERFACE -fsanitize=fuzzer-no-link)
endif()
