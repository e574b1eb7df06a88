# Warnings for every target of the project, linked as an interface target so
# that nothing is set globally.
add_library(radiodriver_warnings INTERFACE)
target_compile_options(radiodriver_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    $<$<BOOL:${RADIODRIVER_WERROR}>:-Werror>)

# Sanitizers for the test build, on the library and everything that loads it.
add_library(radiodriver_sanitizers INTERFACE)
if(RADIODRIVER_SANITIZE)
    target_compile_options(radiodriver_sanitizers INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(radiodriver_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
if(RADIODRIVER_FUZZ)
    # Coverage for libFuzzer in every library the fuzz targets link.
    target_compile_options(radiodriver_sanitizers INTERFACE -fsanitize=fuzzer-no-link)
endif()
