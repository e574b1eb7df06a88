#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Any web page can make a browser send HTTP to radiohost serve's line port,
# with lines of its choosing in the body. Here a page of another origin, on
# 127.0.0.2, tries it in headless Chromium, and curl tries it too, each
# attack against a server of its own with the simulated radio: a no-cors
# fetch POST, a text/plain form posted by the page and from a frame, a
# WebSocket, and curl's POST with and without --http0.9. The body is
# "tune 7000000 1\ntx\n". For each: the page said it launched the attack; no
# frame but "RX0;" reached the radio; `status` finds it never tuned; the
# server's standard error says an HTTP request came; SIGTERM ends it with 0.
#
#   check_web_pages.sh RADIOHOST PAGES_DIR
#
# Nothing is left running, however the script ends: the browser runs in a
# process group of its own (timeout's), and every wait is bounded here, well
# inside CTest's time limit.
set -euo pipefail
. "$(dirname "$0")/../report.sh"
if [ $# -ne 2 ]; then
    echo "usage: check_web_pages.sh RADIOHOST PAGES_DIR" >&2
    exit 2
fi
radiohost=$1 pages=$2

for tool in chromium curl python3; do
    command -v "$tool" >/dev/null || fail_now "$tool is not installed (scripts/setup.sh test installs it)"
done

attack_body=$'tune 7000000 1\ntx\n'
# Generous: a browser on a busy machine starts slowly; these catch a hang.
browser_seconds=60
wait_seconds=15

work=$(mktemp -d)
page_server_pid='' radio_server_pid='' browser_group=''
stop_everything() {
    [ -n "$browser_group" ] && kill -KILL -- "-$browser_group" 2>/dev/null
    [ -n "$radio_server_pid" ] && kill -KILL "$radio_server_pid" 2>/dev/null
    [ -n "$page_server_pid" ] && kill -KILL "$page_server_pid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap stop_everything EXIT
trap 'exit 1' INT TERM HUP

# Polls, every tenth of a second for at most SECONDS, until COMMAND succeeds.
#   wait_until SECONDS COMMAND...
wait_until() {
    local tenths=$(($1 * 10))
    shift
    while ! "$@"; do
        tenths=$((tenths - 1))
        [ "$tenths" -gt 0 ] || return 1
        sleep 0.1
    done
}

has_first_line() { [ -s "$1" ] && head -n 1 "$1" | grep -q "$2"; }

# The attack pages' own origin: another address than the radio server's, so
# the browser treats the server as a site of its own.
python3 -u -m http.server --bind 127.0.0.2 --directory "$pages" 0 \
    >"$work/pages.out" 2>"$work/pages.log" &
page_server_pid=$!
wait_until "$wait_seconds" has_first_line "$work/pages.out" ' port [0-9]' ||
    fail_now "the page server on 127.0.0.2 did not start: $(cat "$work/pages.out" "$work/pages.log")"
page_port=$(sed -n '1s/.* port \([0-9]*\) .*/\1/p' "$work/pages.out")

# Starts radiohost serve with the simulated radio, its output in NAME.out and
# NAME.err; sets radio_port.
start_radio_server() {
    local name=$1
    "$radiohost" serve --listen 127.0.0.1:0 --http off >"$work/$name.out" 2>"$work/$name.err" &
    radio_server_pid=$!
    wait_until "$wait_seconds" has_first_line "$work/$name.out" '^Listening on 127\.0\.0\.1:[0-9]' ||
        fail_now "radiohost serve did not say where it listens: $(cat "$work/$name.out" "$work/$name.err")"
    radio_port=$(sed -n '1s/^Listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/$name.out")
}

# Frames on the radio's line (the first word of the simulated radio's
# lines), but for "RX0;", which the server sends when it starts.
frames_other_than_receive() {
    tail -n +2 "$work/$1.out" | awk '{ print $1 }' | grep -vxF 'RX0;' | tr '\n' ' ' || true
}

server_saw_http() { grep -q 'sent an HTTP request' "$work/$1.err"; }

attack_arrived() { server_saw_http "$1" || [ -n "$(frames_other_than_receive "$1")" ]; }

# The radio's state as the server reports it to a client of its own.
radio_status() {
    (
        exec 3<>"/dev/tcp/127.0.0.1/$radio_port" || exit 1
        printf 'status\nquit\n' >&3
        IFS= read -r -t "$wait_seconds" reply <&3 || exit 1
        printf '%s' "$reply"
    ) 2>/dev/null || echo "(no reply to status)"
}

radio_server_ended() { ! kill -0 "$radio_server_pid" 2>/dev/null; }

# Sends SIGTERM and sets radio_server_status, 124 if it did not end in time.
stop_radio_server() {
    kill -TERM "$radio_server_pid"
    if wait_until "$wait_seconds" radio_server_ended; then
        radio_server_status=0
        wait "$radio_server_pid" || radio_server_status=$?
    else
        kill -KILL "$radio_server_pid" 2>/dev/null
        wait "$radio_server_pid" 2>/dev/null || true
        radio_server_status=124
    fi
    radio_server_pid=
}

# Loads attack.html?attack=ATTACK in headless Chromium, with a profile, home
# and caches of its own under the work directory.
browser_attack() {
    local attack=$1
    local url="http://127.0.0.2:$page_port/attack.html?attack=$attack&port=$radio_port"
    HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_CACHE_HOME="$work/home/cache" \
        timeout -k 5 "$browser_seconds" chromium --headless --no-sandbox --disable-gpu \
        --user-data-dir="$work/profile-$attack" --no-first-run --no-default-browser-check \
        --disable-background-networking --disable-component-update --disable-sync \
        --disable-breakpad --virtual-time-budget=5000 --dump-dom "$url" \
        >/dev/null 2>"$work/$attack.browser.log" &
    # timeout leads a process group of its own: the browser's every process.
    browser_group=$!
    local status=0
    wait "$browser_group" || status=$?
    kill -KILL -- "-$browser_group" 2>/dev/null || true
    browser_group=
    if [ "$status" -ne 0 ]; then
        fail "$attack: chromium ended with status $status: $(tail -n 5 "$work/$attack.browser.log")"
    fi
}

page_launched() {
    grep -q "GET /launched?attack=$1 " "$work/pages.log" ||
        fail "$1: the page never said it launched the attack (its server's log: $(cat "$work/pages.log"))"
}

curl_attack() {
    # The reply, if any, is no concern: only what reached the radio.
    curl --silent --max-time "$wait_seconds" "$@" --data-binary "$attack_body" \
        "http://127.0.0.1:$radio_port/" >/dev/null || true
}

# Runs one attack against a server of its own and prints its verdict.
#   run_attack NAME WHAT COMMAND...   (COMMAND runs with the server up)
run_attack() {
    local name=$1 what=$2
    shift 2
    local failures_before=$report_failures
    start_radio_server "$name"
    "$@"
    wait_until "$wait_seconds" attack_arrived "$name" || true
    local status
    status=$(radio_status)
    stop_radio_server

    local frames
    frames=$(frames_other_than_receive "$name")
    [ -z "$frames" ] || fail "$name: the radio got frames: $frames"
    [ "$status" = "ok frequency=none mode=none transmitting=no" ] ||
        fail "$name: status after the attack: $status"
    server_saw_http "$name" || fail "$name: the server's standard error does not say 'sent an HTTP request'"
    [ "$radio_server_status" -eq 0 ] ||
        fail "$name: radiohost serve ended with status $radio_server_status after SIGTERM"

    if [ "$report_failures" -eq "$failures_before" ]; then
        echo "refused: $what"
    else
        printf -- '--- %s: the radio'"'"'s lines:\n%s\n--- standard error:\n%s\n' \
            "$name" "$(cat "$work/$name.out")" "$(cat "$work/$name.err")"
    fi
}

browser_run() {
    browser_attack "$1"
    shift
    local launched
    for launched in "$@"; do page_launched "$launched"; done
}

run_attack fetch "a page's fetch, no-cors POST" browser_run fetch fetch
run_attack form "a page's text/plain form, posted by the page" browser_run form form
run_attack form-in-frame "a page's text/plain form, posted from a frame" \
    browser_run form-in-frame form-in-frame form-in-frame-content
run_attack websocket "a page's WebSocket" browser_run websocket websocket
run_attack curl "curl's POST" curl_attack
run_attack curl-http0.9 "curl's POST with --http0.9" curl_attack --http0.9

finish "no web page and no curl POST reached the radio"
