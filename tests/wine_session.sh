#!/bin/sh
# Starts and stops one Wine session for all the Windows tests. Starting a
# session boots a small Windows environment, which takes minutes when
# 32-bit x86 code runs under emulation; a persistent wineserver lets every
# test after the first start at once.
#   wine_session.sh start | stop
set -u
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

case "${1:-}" in
    start)
        # A session already started (by the test script) is reused.
        wineserver -p 2>/dev/null || true
        if [ "${RADIODRIVER_WINE_SESSION:-}" = ready ]; then
            echo "Wine session already running"
            exit 0
        fi
        # The first program of a session waits for the boot to finish.
        if ! wine cmd.exe /c exit 0; then
            echo "Wine cannot run a Windows program here"
            exit 1
        fi
        echo "Wine session ready"
        ;;
    stop)
        wineserver -k 2>/dev/null
        exit 0
        ;;
    *)
        echo "usage: wine_session.sh start|stop" >&2
        exit 2
        ;;
esac
