# SPDX-License-Identifier: MIT
# A keyed transmitter on a line whose far end stopped reading, then a stop.
# /proc/tty/driver/serial counts the bytes the UART sent: twice the same
# count while radiohost still writes shows the line full.
mkfifo /tmp/commands
radiohost --port /dev/ttyS0 </tmp/commands &
radiohost=$!
exec 3>/tmp/commands
echo "tune 14250000 1" >&3
echo tx >&3
i=0
while [ $i -lt 2000 ] && kill -0 $radiohost 2>/dev/null; do
    echo "tune $((14000000 + i)) 1" >&3
    i=$((i + 1))
done &
sleep 3
grep '^0:' /proc/tty/driver/serial | sed 's/^/sent before: /'
sleep 1
grep '^0:' /proc/tty/driver/serial | sed 's/^/sent after: /'
echo "mark: stopping"
kill -TERM $radiohost
wait $radiohost
echo "radiohost status: $?"
