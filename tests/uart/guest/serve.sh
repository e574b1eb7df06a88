# SPDX-License-Identifier: MIT
# radiohost serve on the 16550; a client tunes, keys and vanishes.
radiohost serve --port /dev/ttyS0 --listen 127.0.0.1:7373 --http off &
server=$!
sleep 1
{ echo "tune 14250000 1"; echo tx; sleep 60; } | nc 127.0.0.1 7373 &
client=$!
sleep 1
echo "mark: client vanishes"
kill -KILL $client
sleep 1
echo "mark: stopping server"
kill -TERM $server
wait $server
echo "server status: $?"
