#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# radiohost.exe serve under Wine, with clients from both sides: this
# machine's own (bash's /dev/tcp: the protocol needs nothing more, and the
# process can be killed outright) and radiohost.exe --connect in the same
# Wine session. Each scenario starts the server on 127.0.0.1, port 0, reads
# the port from its first line, drives it, stops it with Ctrl-C and checks
# the replies, what the server said, how it ended and, with a COM port (a
# pseudo-terminal of this machine), every byte on the line.
#
#   windows_serve.sh SCENARIO PTY_CAPTURE WINE_SESSION PREFIX PROGRAM NUMBER
#
#   simulated       the radio simulated in the program: both clients'
#                   replies, the holder rule between them, the driver's mode
#                   memory kept from one client to the next
#   com_port        --port COMn: both clients' frames on the line, in order
#   killed_holder   a client of this machine keys the transmitter and is
#                   killed (SIGKILL): RX0; last on the line, and stderr says so
#   killed_windows_holder
#                   the same with radiohost.exe --connect killed under Wine
#   windows_client_ctrl_c
#                   Ctrl-C to radiohost.exe --connect while it holds the key:
#                   it stops (status 1), and the server puts the transmitter
#                   back to receive
#   ctrl_c          Ctrl-C while a client holds the key: RX0; last on the
#                   line, the client told why, status 0
#   port_in_use     a second server on the first one's port: refused, the
#                   address and the reason named; the first still answers
#   many_clients    clients at once, each sending many requests before
#                   reading: every request answered, every frame whole,
#                   each client's tunes on the line in its order
#
# NUMBER is the COM port's; tests that run at once use different ones.
set -euo pipefail
. "$(dirname "$0")/../report.sh"
. "$(dirname "$0")/wine_ctrl_c.sh"
if [ $# -ne 6 ]; then
    echo "usage: windows_serve.sh SCENARIO PTY_CAPTURE WINE_SESSION PREFIX PROGRAM NUMBER" >&2
    exit 2
fi
scenario=$1 capture=$2 session=$3 prefix=$4 program=$5 number=$6
com_port=COM$number

# Each scenario ends the server with Ctrl-C, its one clean stop, and checks
# how it ended. Where Ctrl-C cannot be tested (wine_ctrl_c.sh) the two
# scenarios about Ctrl-C skip, and the others end the server outright once
# their clients are done: all they check but the end still holds.
case "$scenario" in
    windows_client_ctrl_c | ctrl_c) skip_unless_ctrl_c_is_reliable "$program" ;;
esac
clean_stop=yes
ctrl_c_is_reliable "$program" || clean_stop=no

# Time limits: the whole server run, one wait within it, one reply, and one
# run of radiohost.exe --connect. They catch a hang, not slowness: under
# qemu-i386 on a busy machine one Windows program takes up to 40 s to start.
server_seconds=400
wait_tenths=900
reply_seconds=60
client_seconds=150

work=$(mktemp -d)
capture_pid='' holder_pid='' windows_client_pid=''

# Nothing started here outlives the script: clients are killed, the server
# is asked to end and then killed with its process group.
stop_everything() {
    exec 4>&- 5>&-
    local pid
    for pid in $holder_pid $windows_client_pid; do
        kill_tree "$pid"
    done
    if [ -n "$capture_pid" ] && kill -0 "$capture_pid" 2>/dev/null; then
        kill -TERM "$capture_pid" 2>/dev/null || true
        local waited=0
        while kill -0 "$capture_pid" 2>/dev/null && [ $waited -lt 50 ]; do
            sleep 0.1
            waited=$((waited + 1))
        done
        for pid in $(children "$capture_pid"); do
            kill -KILL -- "-$pid" 2>/dev/null || true
        done
        kill -KILL "$capture_pid" 2>/dev/null || true
    fi
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap stop_everything EXIT

children() { ps -o pid= --ppid "$1" 2>/dev/null || true; }

# A process and everything it started, killed outright.
kill_tree() {
    local child
    [ -n "$1" ] || return 0
    for child in $(children "$1"); do
        kill_tree "$child"
    done
    kill -KILL "$1" 2>/dev/null || true
}

show() {
    local file
    for file in "$@"; do
        echo "--- $(basename "$file"):"
        tr -d '\r' <"$file" 2>/dev/null || true
    done
}

# Waits until COMMAND succeeds, a tenth of a second at a time; false after
# the wait's time limit.
wait_until() {
    local waited=0
    until "$@"; do
        if [ $waited -ge $wait_tenths ]; then
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
}

lines_in() { tr -d '\r' 2>/dev/null <"$1" | grep -c '' || true; }
has_lines() { [ "$(lines_in "$1")" -ge "$2" ]; }
server_alive() { kill -0 "$capture_pid" 2>/dev/null; }

# The server, under pty_capture: in a process group of its own, with a time
# limit, its status reported, and the pseudo-terminal behind COMn (with the
# simulated radio nothing opens it). Sets port from its first line.
start_server() {
    local link=$work/unused-port
    if [ "${1:-}" = --port ]; then
        link=$prefix/dosdevices/${2,,}
    fi
    : >"$work/server.out"
    : >"$work/server.err"
    "$capture" --timeout "$server_seconds" "$link" -- \
        "$session" "$prefix" run --output "$work/server.out" --errors "$work/server.err" \
        "$program" serve --listen 127.0.0.1:0 --http off "$@" >"$work/capture.out" 2>"$work/capture.err" &
    capture_pid=$!
    listening() { has_lines "$work/server.out" 1 || ! server_alive; }
    wait_until listening || true
    local first
    first=$(head -n 1 "$work/server.out" | tr -d '\r')
    if [[ "$first" =~ ^Listening\ on\ 127\.0\.0\.1:([0-9]+)$ ]]; then
        port=${BASH_REMATCH[1]}
        return 0
    fi
    show "$work/server.out" "$work/server.err"
    fail_now "the server's first line is not \"Listening on 127.0.0.1:PORT\": \"$first\""
}

# Ctrl-C to the server (pty_capture passes SIGINT on to its process group,
# and Wine turns it into the console's Ctrl-C event), or where that cannot be
# tested the server killed under pty_capture; sets report and errors:
# pty_capture's report and the server's standard error.
stop_server() {
    local status=0 expected=130 pid
    if [ $clean_stop = yes ]; then
        kill -INT "$capture_pid"
    else
        echo "The server is killed, not stopped with Ctrl-C, which qemu-i386 breaks here: how it ends is not checked."
        for pid in $(children "$capture_pid"); do
            kill_tree "$pid"
        done
        expected=0
    fi
    wait "$capture_pid" || status=$?
    capture_pid=''
    report=$(tr -d '\r' <"$work/capture.out")
    errors=$(tr -d '\r' <"$work/server.err")
    printf '%s\n--- the server'"'"'s standard error:\n%s\n' "$report" "$errors"
    show "$work/server.out"
    # Ended by the SIGINT it passed on, or on its own once its command was
    # killed, once the report was out.
    if [ $status -ne $expected ]; then
        show "$work/capture.err"
        fail_now "pty_capture failed (status $status)"
    fi
    if [ $clean_stop = yes ] && ! grep -qxF 'status: 0' <<<"$report"; then
        fail "the server did not exit with status 0 after Ctrl-C"
    fi
}

# Sends the request lines on descriptor 3, all before reading any reply (a
# client may), and appends the reply to each, as received, to FILE: every
# line but blank ones and comments gets one.
exchange() {
    local replies=$1 request reply
    shift
    printf '%s\n' "$@" >&3
    for request in "$@"; do
        case "$request" in "" | "#"*) continue ;; esac
        if ! IFS= read -r -t "$reply_seconds" reply <&3; then
            printf '(no reply to "%s")\n' "$request" >>"$replies"
            return 1
        fi
        printf '%s\n' "$reply" >>"$replies"
    done
}

# A client of this machine that sends the requests, reads their replies
# into NAME.replies and closes.
linux_client() {
    local name=$1
    shift
    connected_client "$work/$name.replies" "$@" ||
        fail "client $name: cannot connect to 127.0.0.1:$port, or no reply"
}

# The holder's descriptors are closed in every other process, so that the
# end of its input is ours alone to give.
connected_client() {
    (
        exec 3<>"/dev/tcp/127.0.0.1/$port" 4>&- 5>&-
        exchange "$@"
    )
}

# A client of this machine that stays connected, its replies in
# holder.replies: it sends the requests given, then each line written to
# descriptor 4 here; once that closes it records what the server still
# sends until it closes the connection.
start_holder() {
    mkfifo "$work/holder.more"
    (
        exec 3<>"/dev/tcp/127.0.0.1/$port"
        exchange "$work/holder.replies" "$@"
        while IFS= read -r request; do
            exchange "$work/holder.replies" "$request"
        done <"$work/holder.more"
        while IFS= read -r -t 30 reply <&3; do
            printf '%s\n' "$reply" >>"$work/holder.replies"
        done
    ) &
    holder_pid=$!
    # Opened after the fork, so that the holder's end of file is ours alone.
    exec 4<>"$work/holder.more"
    local answered=0 request
    for request in "$@"; do
        case "$request" in "" | "#"*) ;; *) answered=$((answered + 1)) ;; esac
    done
    wait_until has_lines "$work/holder.replies" $answered ||
        fail_now "the holder got $(lines_in "$work/holder.replies") of $answered replies"
}

# One more request from the holder, and its reply awaited.
holder_sends() {
    local before
    before=$(lines_in "$work/holder.replies")
    printf '%s\n' "$1" >&4
    wait_until has_lines "$work/holder.replies" $((before + 1)) ||
        fail_now "no reply to the holder's \"$1\""
}

# radiohost.exe --connect ARGS... in the session, bounded in time with all
# it starts; NAME.out, NAME.err (carriage returns dropped) and NAME.status.
windows_client() {
    local name=$1
    shift
    local input=()
    if [ "$1" = --input ]; then
        input=(--input "$2")
        shift 2
    fi
    local status=0
    timeout -k 5 "$client_seconds" "$session" "$prefix" run "${input[@]}" "$program" --connect "$@" \
        >"$work/$name.raw" 2>"$work/$name.rawerr" 4>&- 5>&- || status=$?
    tr -d '\r' <"$work/$name.raw" >"$work/$name.out"
    tr -d '\r' <"$work/$name.rawerr" >"$work/$name.err"
    echo $status >"$work/$name.status"
}

# FILE holds exactly the lines given.
expect_lines() {
    local file=$1 what=$2
    shift 2
    local expected actual
    expected=$(printf '%s\n' "$@")
    actual=$(cat "$file" 2>/dev/null || true)
    if [ "$actual" != "$expected" ]; then
        printf -- '--- expected %s:\n%s\n--- actual:\n%s\n' "$what" "$expected" "$actual"
        fail "$what differ"
    fi
}

expect_windows_client() {
    local name=$1 status=$2
    shift 2
    expect_lines "$work/$name.out" "radiohost.exe --connect's replies ($name)" "$@"
    if [ "$(cat "$work/$name.status")" != "$status" ]; then
        show "$work/$name.err"
        fail "radiohost.exe --connect ($name) exited with status $(cat "$work/$name.status"), not $status"
    fi
}

expect_report_line() {
    if ! grep -qxF -- "$1" <<<"$report"; then
        fail "pty_capture's report has no line \"$1\""
    fi
}

# How the server said it stopped; not checked where it was killed.
expect_stop_line() {
    if [ $clean_stop = yes ]; then
        expect_error_line "$1"
    fi
}

start_note='radiohost: the transmitter was put back to receive before serving, in case the last server ended with it keyed'

# Once: a message said twice reads as two events.
expect_error_line() {
    local count
    count=$(grep -cxF -- "$1" <<<"$errors" || true)
    if [ "$count" -ne 1 ]; then
        fail "the server's standard error has $count lines \"$1\", not one"
    fi
}

# The holder's end, as the server reports it on standard error.
holder_went_back_to_receive() {
    tr -d '\r' <"$work/server.err" |
        grep -qE "^radiohost: client [0-9]+ \(127\.0\.0\.1:[0-9]+\) .+ while holding the transmitter; it was put back to receive$"
}

# The transmitter as the server's status shows it, to a client of this
# machine.
transmitting() {
    rm -f "$work/probe.replies"
    connected_client "$work/probe.replies" status 2>/dev/null &&
        grep -q "transmitting=$1\$" "$work/probe.replies"
}

keyed_status='ok frequency=14250000 mode=1 transmitting=yes'
unkeyed_status='ok frequency=14250000 mode=1 transmitting=no'
refused='error the transmitter is keyed by another client; nothing was sent'

case "$scenario" in
    simulated)
        start_server
        start_holder 'tune 14250000 1' '# a comment gets no reply' '' tx status
        windows_client refused "$port" status rx
        holder_sends rx
        holder_sends quit
        exec 4>&-
        wait "$holder_pid" || true
        holder_pid=''
        printf 'tune 7074000 1\r\nsettings\r\nstatus\r\n' >"$work/script.txt"
        windows_client script --input "$work/script.txt" "127.0.0.1:$port"
        stop_server
        expect_lines "$work/holder.replies" "the holder's replies" \
            ok ok "$keyed_status" ok ok
        expect_windows_client refused 1 "$keyed_status" "$refused"
        expect_windows_client script 0 ok 'ok settings=4800,N,8,2 terminator=59' \
            'ok frequency=7074000 mode=1 transmitting=no'
        # The simulated radio's lines follow the first, a frame at the start
        # of each: one driver for both clients, so no second mode frame.
        tr -d '\r' <"$work/server.out" | tail -n +2 | cut -d ' ' -f 1 >"$work/frames"
        expect_lines "$work/frames" "the simulated radio's frames" \
            'RX0;' 'FA00014250000;' 'MD2;' 'TX0;' 'RX0;' 'FA00007074000;'
        expect_error_line "$start_note"
        expect_stop_line 'radiohost: stopped by Ctrl-C'
        finish "the simulated radio served both clients, one holder, one mode memory"
        ;;
    com_port)
        start_server --port "$com_port"
        linux_client linux 'tune 14250000 1' tx rx
        windows_client windows "$port" tune 7074000 1 tx rx
        stop_server
        expect_lines "$work/linux.replies" "the Linux client's replies" ok ok ok
        expect_windows_client windows 0 ok ok ok
        expect_report_line 'bytes: RX0;FA00014250000;MD2;TX0;RX0;FA00007074000;TX0;RX0;'
        expect_report_line 'line: 4800 8N2, raw, no flow control'
        expect_stop_line 'radiohost: stopped by Ctrl-C'
        finish "both clients' frames on $com_port, whole and in order"
        ;;
    killed_holder)
        start_server --port "$com_port"
        start_holder 'tune 14250000 1' tx
        kill -KILL "$holder_pid"
        wait "$holder_pid" 2>/dev/null || true
        holder_pid=''
        wait_until holder_went_back_to_receive ||
            fail "the server did not say that the killed holder's transmitter was put back to receive"
        windows_client after "$port" status
        stop_server
        expect_lines "$work/holder.replies" "the holder's replies" ok ok
        expect_windows_client after 0 "$unkeyed_status"
        expect_report_line 'bytes: RX0;FA00014250000;MD2;TX0;RX0;'
        expect_stop_line 'radiohost: stopped by Ctrl-C'
        finish "the killed holder's transmitter put back to receive: RX0; last on $com_port"
        ;;
    killed_windows_holder)
        start_server --port "$com_port"
        # Its standard input stays open, with no end, until it is killed.
        mkfifo "$work/holder.input"
        exec 5<>"$work/holder.input"
        printf 'tune 14250000 1\ntx\n' >&5
        # It writes straight into the files, so that its replies can be seen
        # as they come: the radio may be keyed before the reply to tx is
        # printed, and the kill must come after.
        "$session" "$prefix" run --input "$work/holder.input" \
            --output "$work/windows_holder.raw" --errors "$work/windows_holder.err" \
            "$program" --connect "$port" 5>&- &
        windows_client_pid=$!
        wait_until transmitting yes || fail_now "radiohost.exe --connect did not key the transmitter"
        wait_until has_lines "$work/windows_holder.raw" 2 ||
            fail_now "radiohost.exe --connect did not print its two replies"
        # The Windows program is the session runner's child.
        for pid in $(children "$windows_client_pid"); do
            kill_tree "$pid"
        done
        wait "$windows_client_pid" || true
        windows_client_pid=''
        exec 5>&-
        tr -d '\r' <"$work/windows_holder.raw" >"$work/windows_holder.out"
        expect_lines "$work/windows_holder.out" "the killed radiohost.exe's replies, each printed as it came" ok ok
        wait_until holder_went_back_to_receive ||
            fail "the server did not say that the killed holder's transmitter was put back to receive"
        transmitting no || fail "the transmitter is still keyed after its holder was killed"
        stop_server
        expect_report_line 'bytes: RX0;FA00014250000;MD2;TX0;RX0;'
        expect_stop_line 'radiohost: stopped by Ctrl-C'
        finish "the killed radiohost.exe's transmitter put back to receive: RX0; last on $com_port"
        ;;
    windows_client_ctrl_c)
        start_server --port "$com_port"
        # Its standard input stays open, with no end: it waits for more.
        mkfifo "$work/client.input"
        exec 5<>"$work/client.input"
        printf 'tune 14250000 1\ntx\n' >&5
        # pty_capture gives the client a process group of its own for the
        # SIGINT, which Wine turns into Ctrl-C; its terminal is not used.
        "$capture" --timeout "$client_seconds" "$work/unused-client-port" -- \
            "$session" "$prefix" run --input "$work/client.input" "$program" --connect "$port" \
            >"$work/client.report" 2>"$work/client.err" 5>&- &
        windows_client_pid=$!
        wait_until transmitting yes || fail_now "radiohost.exe --connect did not key the transmitter"
        kill -INT "$windows_client_pid"
        wait "$windows_client_pid" || true
        windows_client_pid=''
        exec 5>&-
        wait_until holder_went_back_to_receive ||
            fail "the server did not say that the stopped client's transmitter was put back to receive"
        stop_server
        show "$work/client.report" "$work/client.err"
        if ! tr -d '\r' <"$work/client.report" | grep -qxF 'status: 1'; then
            fail "radiohost.exe --connect did not exit with status 1 after Ctrl-C"
        fi
        if ! tr -d '\r' <"$work/client.err" | grep -qxF 'radiohost: stopped by Ctrl-C'; then
            fail "radiohost.exe --connect did not say: radiohost: stopped by Ctrl-C"
        fi
        expect_report_line 'bytes: RX0;FA00014250000;MD2;TX0;RX0;'
        expect_stop_line 'radiohost: stopped by Ctrl-C'
        finish "Ctrl-C to the client that held the key: it stopped, RX0; last on $com_port"
        ;;
    ctrl_c)
        start_server --port "$com_port"
        start_holder 'tune 14250000 1' tx
        # The holder now reads what the server sends it, and closes its end
        # once the server has closed its own, as a client does.
        exec 4>&-
        stop_server
        wait "$holder_pid" || true
        holder_pid=''
        expect_lines "$work/holder.replies" "the holder's replies" ok ok \
            'error the server is stopping (stopped by Ctrl-C)'
        expect_report_line 'bytes: RX0;FA00014250000;MD2;TX0;RX0;'
        expect_error_line 'radiohost: stopped by Ctrl-C; the transmitter was put back to receive'
        finish "Ctrl-C while keyed: RX0; last on $com_port, the client told, status 0"
        ;;
    port_in_use)
        start_server
        status=0
        timeout -k 5 "$client_seconds" "$session" "$prefix" run "$program" serve --listen "127.0.0.1:$port" --http off \
            >"$work/second.out" 2>"$work/second.err" || status=$?
        linux_client first status
        stop_server
        show "$work/second.out" "$work/second.err"
        [ $status -eq 1 ] || fail "the second server exited with status $status, not 1"
        second=$(tr -d '\r' <"$work/second.err")
        if ! [[ "$second" =~ ^"radiohost: cannot listen on 127.0.0.1:$port: "(.+)$ ]]; then
            fail "the second server's standard error is not one line \"radiohost: cannot listen on 127.0.0.1:$port: REASON\""
        elif [[ "${BASH_REMATCH[1]}" == *asio* ]]; then
            fail "the reason is a placeholder, not the system's: ${BASH_REMATCH[1]}"
        fi
        expect_lines "$work/first.replies" "the first server's reply" \
            'ok frequency=none mode=none transmitting=no'
        expect_stop_line 'radiohost: stopped by Ctrl-C'
        finish "a second server on 127.0.0.1:$port refused, the first kept it"
        ;;
    many_clients)
        clients=8 tunes=40
        start_server --port "$com_port"
        # Client C's Jth tune is to C MHz plus J kHz: its frames say whose
        # they are and in which order they came.
        pids=()
        for ((client = 1; client <= clients; client++)); do
            requests=()
            for ((tune = 1; tune <= tunes; tune++)); do
                requests+=("tune $((client * 1000000 + tune * 1000)) 1" status)
            done
            connected_client "$work/client$client.replies" "${requests[@]}" settings &
            pids+=($!)
        done
        for pid in "${pids[@]}"; do
            wait "$pid" || true
        done
        stop_server
        for ((client = 1; client <= clients; client++)); do
            replies=$work/client$client.replies
            if [ "$(lines_in "$replies")" -ne $((2 * tunes + 1)) ] ||
                grep -qv '^ok' "$replies" ||
                [ "$(tail -n 1 "$replies")" != 'ok settings=4800,N,8,2 terminator=59' ]; then
                show "$replies"
                fail "client $client: not $((2 * tunes + 1)) replies, each ok"
            fi
        done
        bytes=$(sed -n 's/^bytes: //p' <<<"$report")
        # The start's Receive first, then whole frames only, the one mode
        # frame after the first tune.
        if [ "${bytes:0:4}" != 'RX0;' ]; then
            fail "the line does not start with the start's RX0;"
        fi
        bytes=${bytes#RX0;}
        frames=$(tr ';' '\n' <<<"$bytes")
        if [ "${bytes: -1}" != ';' ] || grep -qvE '^(FA[0-9]{11}|MD2)$' <<<"$frames" ||
            [ "$(grep -c '^MD2$' <<<"$frames")" -ne 1 ] ||
            [ "$(sed -n 2p <<<"$frames")" != MD2 ]; then
            fail "the line holds a frame that is cut, mixed or not asked for"
        fi
        for ((client = 1; client <= clients; client++)); do
            expected=$(for ((tune = 1; tune <= tunes; tune++)); do
                printf 'FA%011d\n' $((client * 1000000 + tune * 1000))
            done)
            actual=$(grep -E "^FA0*${client}[0-9]{6}\$" <<<"$frames" || true)
            if [ "$actual" != "$expected" ]; then
                fail "client $client's tunes are not on the line once each, in its order"
            fi
        done
        expect_stop_line 'radiohost: stopped by Ctrl-C'
        finish "$clients clients at once, $tunes tunes each: all answered, frames whole and in order"
        ;;
    *)
        echo "windows_serve.sh: unknown scenario $scenario" >&2
        exit 2
        ;;
esac
