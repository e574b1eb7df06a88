# SPDX-License-Identifier: MIT
# Makes the .deb that CPack makes from a build, in a fresh work directory,
# for the package checks; sourced after report.sh (POSIX sh and bash alike):
#
#   package_deb BUILD_DIR WORK_DIR   sets deb to the one radiodriver_*.deb made
#   made_deb WORK_DIR                sets deb to the one that package_deb made there
package_deb() {
    rm -rf "$2"
    mkdir -p "$2"
    (cd "$2" && "${CPACK:-cpack}" -G DEB --config "$1/CPackConfig.cmake" -B "$2") >"$2/cpack.log" 2>&1 ||
        { cat "$2/cpack.log"; fail_now "cpack -G DEB"; }
    made_deb "$2"
}
made_deb() {
    deb=$(find "$1" -maxdepth 1 -name 'radiodriver_*.deb')
    [ "$(echo "$deb" | wc -w)" -eq 1 ] || fail_now "expected one radiodriver_*.deb in $1, found: $deb"
}
