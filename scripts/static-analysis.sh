#!/usr/bin/env bash
# clang-format and clang-tidy over the project's own sources; fails on any
# unformatted file or any tidy warning. Needs the default preset configured
# (its compile_commands.json). What only MinGW compiles (the Windows runner,
# its wrong-convention driver, radiohost's *_windows.cpp files and their
# test, the runtime-DLL program the import check refuses) is formatted
# but not tidied.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(scripts/source-files.sh)

echo "== clang-format"
if ! clang-format --dry-run --Werror "${sources[@]}"; then
    echo "Unformatted files above; fix them with: scripts/source-files.sh | xargs clang-format -i" >&2
    exit 1
fi

echo "== clang-tidy"
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep '\.cpp$' |
    grep -v -e '^tests/windows_runner\.cpp$' -e '^tests/wrong_convention_driver\.cpp$' \
        -e '_windows\.cpp$' -e '_windows_test\.cpp$' \
        -e '^tests/uses_runtime_dlls\.cpp$')
# clang-tidy counts the warnings it suppressed in system headers; only
# the project's own are shown, and they fail the check.
printf '%s\n' "${units[@]}" |
    xargs -P "$(nproc)" -n 1 clang-tidy -p build/default --quiet 2>&1 |
    { grep -v ' warnings generated\.$' || true; }
echo "clang-format and clang-tidy: ${#sources[@]} files clean"
