# SPDX-License-Identifier: MIT
# radiohost serve on a USB serial adapter (QEMU's FTDI chip, the kernel's
# ftdi_sio); a client tunes and keys and stays; the test unplugs the
# adapter and plugs it in again through QEMU's monitor, and watches what
# the adapter gets once it is back. Every wait is bounded.
wait_for() { # CONDITION...: up to 30 s
    tries=0
    until "$@"; do
        [ $tries -ge 300 ] && return 1
        sleep 0.1
        tries=$((tries + 1))
    done
}
# The adapter's lasting name, as udev's /dev/serial/by-id/ link gives it:
# while the server still holds the old device, the kernel names the
# adapter that comes back /dev/ttyUSB1.
adapter() { ls /dev/ttyUSB* 2>/dev/null | head -n 1; }
present() { [ -n "$(adapter)" ]; }
absent() { [ -z "$(adapter)" ]; }
keep_link() {
    while true; do
        current=$(adapter)
        if [ -n "$current" ] && [ "$(readlink /dev/radio)" != "$current" ]; then
            ln -sfn "$current" /dev/radio
        fi
        sleep 0.05
    done
}

wait_for present || { echo "no /dev/ttyUSB0"; exit 1; }
keep_link &
wait_for test -e /dev/radio
radiohost serve --port /dev/radio --listen 127.0.0.1:7373 --http off &
server=$!
sleep 1
{ echo "tune 14250000 1"; echo tx; sleep 120; } | nc 127.0.0.1 7373 &
sleep 1
echo "mark: keyed"
wait_for absent || { echo "the adapter never went"; exit 1; }
echo "mark: adapter gone"
wait_for present || { echo "the adapter never came back"; exit 1; }
echo "mark: adapter back as $(adapter)"
sleep 4
{ echo status; sleep 1; } | timeout 5 nc 127.0.0.1 7373 | sed 's/^/status reply: /'
echo "mark: stopping server"
kill -TERM $server
wait $server
echo "server status: $?"
