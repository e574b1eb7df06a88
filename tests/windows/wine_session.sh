#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One Wine session for all the Windows tests, in a prefix of its own under
# the build tree (never the user's ~/.wine):
#
#   wine_session.sh PREFIX start [win32|win64]
#                                          make the prefix if needed (32-bit
#                                          by default), start a persistent
#                                          wineserver, prove that a program
#                                          runs
#   wine_session.sh PREFIX run [--input FILE] [--output FILE --errors FILE] PROGRAM...
#                                          run one Windows program in it,
#                                          its standard input from FILE
#                                          (default: none); its output
#                                          into the two files as it comes
#                                          (default: copied to this
#                                          script's own once it ended)
#   wine_session.sh PREFIX stop            stop every process of the session
#
# Where the kernel runs no 32-bit x86 code, every Wine process runs under
# qemu-i386, and each start is slow; a persistent wineserver keeps the
# session's own processes (services.exe) up between test programs, so that
# each program after the first starts in seconds.
#
# A win64 prefix runs 64-bit programs natively, through the 64-bit loader;
# the prefix remembers its architecture, so that run and stop need not be
# told it.
set -uo pipefail

usage() {
    echo "usage: wine_session.sh PREFIX start [win32|win64] | stop | run [--input FILE] [--output FILE --errors FILE] PROGRAM [ARGS...]" >&2
    exit 2
}

if [ $# -lt 2 ]; then usage; fi
prefix=$(realpath -m "$1")
action=$2
shift 2

ready_mark=$prefix/.radiodriver-ready
server_pid_file=$prefix.wineserver.pid
server_log=$prefix.wineserver.log
session_log=$prefix.session.log
# Seconds for the first program in a new prefix; twice that, and the rest of
# the start, fit in wine_session_start's limit (tests/windows/windows.cmake).
new_prefix_limit=300

# The architecture: the one asked for at start, else the ready prefix's own
# (its ready mark holds it), else 32-bit.
prefix_arch() {
    local recorded
    recorded=$(cat "$ready_mark" 2>/dev/null)
    echo "${recorded:-win32}"
}
arch=$(prefix_arch)
if [ "$action" = start ] && [ $# -ge 1 ]; then
    arch=$1
    shift
fi
case "$arch" in
    win32) loader=wine ;;
    # Debian installs no wine64 on the PATH; wine would pick the 32-bit
    # loader where both are installed.
    win64) loader=/usr/lib/wine/wine64 ;;
    *) usage ;;
esac

# Every setting of the session, in this one place.
export WINEPREFIX=$prefix
export WINEARCH=$arch
export WINEDEBUG=-all
# Wine reserves its address space at fixed addresses, which qemu-i386 does
# not honour unless it reserves the guest's address space itself; without
# this every process start retries tens of thousands of maps (about a minute
# each). Below 0x81000000 Wine cannot map its shared user data. Ignored where
# 32-bit programs run natively; a win64 prefix's set-up runs 32-bit programs
# too (syswow64's), so it needs it as well.
export QEMU_RESERVED_VA=0x81000000
# A console test needs no .NET, no HTML engine, no desktop shell, no menu
# entries and no debugger; under qemu the shell and the device host crash, and
# a debugger started for a crashed test can hang for many minutes. With these
# disabled a crashing test fails at once through its own exception filter.
export WINEDLLOVERRIDES="mscoree,mshtml=;explorer.exe,winemenubuilder.exe,winedbg.exe,iexplore.exe,winedevice.exe,plugplay.exe,svchost.exe=d"

say() { echo "wine session: $*"; }

elapsed() { echo "$((SECONDS - started)) s"; }

# The session's processes are the Wine programs (run directly, or by
# qemu-i386) whose environment names our prefix; Wine passes WINEPREFIX on to
# every process it starts.
session_pids() {
    local environ pid
    for environ in $(grep -lzxF "WINEPREFIX=$prefix" /proc/[0-9]*/environ 2>/dev/null); do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in
            *qemu* | *wine*) echo "$pid" ;;
        esac
    done
}

server_running() {
    [ -f "$server_pid_file" ] && kill -0 "$(cat "$server_pid_file")" 2>/dev/null
}

# Windows programs are run with their output in files, never on the caller's
# pipe: a service that Wine starts during a program inherits that program's
# descriptors and would hold the caller's pipe open after the program ended.
run_program() {
    local out err status
    local input=${program_input:-/dev/null}
    # A program that runs for long (a server) writes into the caller's files,
    # which the caller reads while it runs.
    if [ -n "${program_output:-}" ]; then
        "$loader" "$@" <"$input" >"$program_output" 2>"$program_errors"
        return
    fi
    out=$(mktemp "$prefix.out.XXXXXX")
    err=$(mktemp "$prefix.err.XXXXXX")
    "$loader" "$@" <"$input" >"$out" 2>"$err"
    status=$?
    cat "$out"
    cat "$err" >&2
    rm -f "$out" "$err"
    return $status
}

start_server() {
    server_running && return 0
    # In the foreground of its own session, so that its PID is known and no
    # terminal signal reaches it; -p keeps it up between programs.
    setsid wineserver -f -p >"$server_log" 2>&1 </dev/null &
    echo $! >"$server_pid_file"
    # A client started before the server listens would start a second one.
    # The server works in its socket's directory.
    local socket=/proc/$(cat "$server_pid_file")/cwd/socket
    local waited=0
    while [ ! -S "$socket" ]; do
        if ! server_running; then
            say "wineserver exited at start:"
            cat "$server_log"
            return 1
        fi
        if [ $waited -ge 600 ]; then
            say "wineserver did not listen within 60 s"
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
}

# Services that start with every session and that a console program does not
# need; each one's process would fail to start (see the overrides above) and
# cost seconds of emulated start-up.
disable_session_services() {
    local services=$prefix/disable-services.reg
    {
        printf 'Windows Registry Editor Version 5.00\r\n'
        local service
        for service in Eventlog MountMgr NDIS nsiproxy PlugPlay; do
            printf '\r\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\%s]\r\n' "$service"
            printf '"Start"=dword:00000004\r\n'
        done
    } >"$services"
    run_program reg.exe import 'Z:'"${services//\//\\}" >>"$session_log" 2>&1
}

proves_a_program_runs() {
    local output
    output=$(run_program cmd.exe /c echo wine-session-ready 2>>"$session_log") || return 1
    [[ "$output" == *wine-session-ready* ]]
}

# The first program in a new prefix, within a bound: under emulation the
# prefix's set-up has been seen to hang for good (its wine.inf install never
# ending), and only a bound leaves time for the retry from scratch. A quiet
# machine takes about 70 s.
proves_a_program_runs_in_a_new_prefix() {
    local output
    output=$(timeout -k 10 "$new_prefix_limit" "$loader" cmd.exe /c echo wine-session-ready \
        </dev/null 2>>"$session_log") || return 1
    [[ "$output" == *wine-session-ready* ]]
}

# The first program in a new prefix waits while Wine creates it.
make_prefix() {
    rm -rf "$prefix"
    mkdir -p "$prefix"
    start_server || return 1
    say "creating the prefix $prefix ($(elapsed))"
    if ! proves_a_program_runs_in_a_new_prefix; then
        say "no program ran in the new prefix ($(elapsed))"
        return 1
    fi
    if ! disable_session_services; then
        say "cannot disable the session's services ($(elapsed))"
        return 1
    fi
    echo "$arch" >"$ready_mark"
    say "$arch prefix ready ($(elapsed))"
}

stop_session() {
    if [ -d "$prefix" ]; then
        wineserver -k >/dev/null 2>&1
    fi
    local pid
    local waited=0
    while [ -n "$(session_pids)" ] && [ $waited -lt 50 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    for pid in $(session_pids); do
        say "stopping leftover process $pid: $({ tr '\0' ' ' </proc/"$pid"/cmdline; } 2>/dev/null)"
        kill -KILL "$pid" 2>/dev/null
    done
    rm -f "$server_pid_file"
}

start_session() {
    started=$SECONDS
    mkdir -p "$(dirname "$prefix")"
    # A prefix of the other architecture is made anew.
    if [ -f "$ready_mark" ] && [ "$(prefix_arch)" != "$arch" ]; then
        say "the prefix is $(prefix_arch), $arch is asked for: making it anew"
        stop_session
        rm -f "$ready_mark"
    fi
    if server_running && [ -f "$ready_mark" ]; then
        say "reusing the running session of $prefix"
        return 0
    fi
    if [ ! -f "$ready_mark" ]; then
        # Making a prefix starts a dozen processes under emulation, and one
        # of them crashing now and then is the one known flaky step: it is
        # retried once, from scratch.
        if ! make_prefix; then
            say "prefix creation failed; retrying once from a new prefix (known to be flaky under emulation)"
            stop_session
            if ! make_prefix; then
                say "prefix creation failed twice; the log follows"
                cat "$session_log" "$server_log"
                stop_session
                return 1
            fi
        fi
    else
        start_server || return 1
        if ! proves_a_program_runs; then
            say "the session started, but no program runs in it; the log follows"
            cat "$session_log" "$server_log"
            stop_session
            return 1
        fi
    fi
    say "ready ($(elapsed))"
}

case "$action" in
    start) start_session ;;
    stop) stop_session ;;
    run)
        # A script for the program's standard input, from a file (never the
        # caller's own standard input, which a service could hold open).
        if [ "${1:-}" = --input ] && [ $# -ge 3 ]; then
            program_input=$2
            shift 2
        fi
        if [ "${1:-}" = --output ] && [ "${3:-}" = --errors ] && [ $# -ge 5 ]; then
            program_output=$2 program_errors=$4
            shift 4
        fi
        case "${1:-}" in "" | --*) usage ;; esac
        run_program "$@"
        ;;
    *) usage ;;
esac
