# SPDX-License-Identifier: MIT
# How every test script reports, sourced by each (POSIX sh and bash alike):
#
#   fail WHY       prints "FAILED: WHY"; the script checks on and fails at its end
#   fail_now WHY   prints "FAILED: WHY" and fails at once: nothing after it can be checked
#   skip WHY       prints "skipped: WHY"; CTest counts the test skipped (SKIP_RETURN_CODE 77)
#   finish WHAT    the end: "passed: WHAT" and status 0, or status 1 after any failure
#
# Usage errors are not results: they go to standard error with status 2.
report_failures=0
fail() {
    echo "FAILED: $*"
    report_failures=$((report_failures + 1))
}
fail_now() {
    echo "FAILED: $*"
    exit 1
}
skip() {
    echo "skipped: $*"
    exit 77
}
finish() {
    [ "$report_failures" -eq 0 ] || exit 1
    echo "passed: $*"
    exit 0
}
