# SPDX-License-Identifier: MIT
# The modem lines at open and close: radiohost twice (the first after boot,
# when the port has the kernel's own settings; the second after radiohost
# left it), then a program that only opens the port and reads its settings.
# The pauses set each program apart in the trace.
sleep 0.3
echo "mark: first radiohost"
radiohost --port /dev/ttyS0 rx
echo "radiohost status: $?"
sleep 0.3
echo "mark: second radiohost"
radiohost --port /dev/ttyS0 rx
echo "radiohost status: $?"
sleep 0.3
echo "mark: next opener"
stty -F /dev/ttyS0 >/dev/null
echo "stty status: $?"
sleep 0.3
echo "mark: end"
