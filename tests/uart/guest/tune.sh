# SPDX-License-Identifier: MIT
# A tune, transmit and receive on the 16550, as a user runs it.
radiohost --port /dev/ttyS0 tune 14250000 1 tx rx
echo "radiohost status: $?"
