#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The rules of host/'s folders (docs/architecture.md), checked with greps:
# every source sits in a folder; a folder includes only folders of a lower
# level (or itself); the server never includes the serial line or the
# simulated radio, whose lines come from app/; nothing includes app/.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A level=([base]=1 [radio]=2 [net]=3 [run]=3 [serial]=3 [simulated]=3
                  [client]=4 [server]=4 [app]=5)
broken=0
complain() {
    echo "host/ layout: $*" >&2
    broken=1
}

for file in $(git ls-files -- 'host/*.h' 'host/*.cpp'); do
    folder=$(cut -d/ -f2 <<<"$file")
    if [ "$(tr -cd / <<<"$file")" != // ] || [ -z "${level[$folder]:-}" ]; then
        complain "$file is not in one of the folders (${!level[*]})"
        continue
    fi
    while IFS= read -r included; do
        other=${included%%/*}
        if [ "$other" = "$included" ]; then
            if compgen -G "host/*/$included" >/dev/null; then
                complain "$file: #include \"$included\" names no folder"
            fi
        elif [ -z "${level[$other]:-}" ]; then
            continue  # a header from elsewhere (the driver's, a library's)
        elif [ "$other" = app ] && [ "$folder" != app ]; then
            complain "$file includes app/: nothing includes the program"
        elif [ "$folder" = server ] && { [ "$other" = serial ] || [ "$other" = simulated ]; }; then
            complain "$file includes $other/: the server's line comes from app/"
        elif [ "$other" != "$folder" ] && [ "${level[$other]}" -ge "${level[$folder]}" ]; then
            complain "$file includes $included: $other/ is not below $folder/"
        fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done
exit $broken
