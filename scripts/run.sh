#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job: installs what is missing, builds the driver and radiohost,
# and runs radiohost with the given arguments. Without arguments it drives
# the simulated transceiver: tune to 14,250,000 Hz in mode 1, transmit,
# receive.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build
cmake --preset run >/dev/null
cmake --build --preset run --parallel "$(nproc)" >/dev/null

if [ $# -eq 0 ]; then
    set -- tune 14250000 1 tx rx
fi
exec build/run/bin/radiohost "$@"
