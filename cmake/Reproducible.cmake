# SPDX-License-Identifier: MIT
# The driver's bytes do not depend on where the sources or the build are:
# no directory reaches the objects, and nothing else in them (a build id is
# a hash of the content, the DLL has no timestamp) varies between builds.
add_library(radiodriver_reproducible INTERFACE)
target_compile_options(radiodriver_reproducible INTERFACE
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
    -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
