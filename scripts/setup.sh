#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the project's builds and tests need, and only what is
# missing: Debian packages with apt-get when run as root; otherwise it stops
# and prints the exact command to run.
#
#   scripts/setup.sh build   the Linux library, radiohost, its man page and the .deb
#   scripts/setup.sh test    everything the test command runs (the default)
set -euo pipefail

purpose=${1:-test}

# help2man writes radiohost's man page from its --help at build time;
# dpkg-dev's dpkg-shlibdeps finds the .deb's dependencies; libboost-dev holds
# the header-only networking, HTTP and WebSocket libraries of radiohost serve
# and --connect. apt installs the rest, so it is there before this script
# runs; it is named for scripts/check-dependencies.py, which proves that
# every package the builds and tests use is in these lists or comes with
# them (docs/testing.md), and reads every array named *_packages here.
build_packages=(apt cmake make g++ libcli11-dev libboost-dev help2man dpkg-dev)
# pkg-config: the installed package is checked through it; lintian: the
# .deb is checked with it; valgrind: the benchmark counts the tune path's
# instructions with callgrind; systemd: systemd-analyze checks radiohost
# serve's unit offline (nothing is started, and the package does not make
# systemd the init system); chromium (headless), curl and python3's web
# server: web pages and curl try to reach radiohost serve's ports;
# chromium-driver and python3-selenium: the browser tests of the front panel;
# git: static analysis and the reproducible-build test list the checkout's
# files with it; shfmt: the dependency check reads the shell scripts with its
# parser. libgmock-dev and llvm are used wherever they are installed (GTest's
# CMake files read GMock's, CMake picks llvm-ar for the clang build):
# installed, every machine builds alike. qemu-system-x86 and busybox-static:
# radiohost on a real UART, in virtual machines of Debian's kernel (which
# the tests fetch with apt-get download and unpack under build/, never
# installed) with busybox as their userland.
test_packages=(libgtest-dev libbenchmark-dev clang clang-tidy clang-format libclang-rt-14-dev
               g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32:i386 wine64 pkg-config
               lintian valgrind systemd chromium curl python3 chromium-driver
               python3-selenium git shfmt libgmock-dev llvm qemu-system-x86 busybox-static)

case "$purpose" in
    build) wanted=("${build_packages[@]}") ;;
    test) wanted=("${build_packages[@]}" "${test_packages[@]}") ;;
    *) echo "usage: scripts/setup.sh [build|test]" >&2; exit 2 ;;
esac

is_root() { [ "$(id -u)" -eq 0 ]; }

is_installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

needs_i386() {
    local package
    for package in "$@"; do
        [[ "$package" == *:i386 ]] && return 0
    done
    return 1
}

install_packages() {
    local missing=()
    local package
    for package in "$@"; do
        is_installed "$package" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    local add_arch=""
    if needs_i386 "${missing[@]}" && ! dpkg --print-foreign-architectures | grep -qx i386; then
        add_arch="dpkg --add-architecture i386"
    fi
    if ! is_root; then
        echo "Missing packages: ${missing[*]}" >&2
        echo "Install them with:" >&2
        if [ -n "$add_arch" ]; then
            echo "  sudo $add_arch && sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
        else
            echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
        fi
        exit 1
    fi
    echo "Installing: ${missing[*]}"
    [ -n "$add_arch" ] && $add_arch
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Wine runs the Windows tests as a 32-bit x86 Linux process. Where the
# kernel runs no 32-bit x86 code, qemu's user-mode emulator runs it: it is
# registered for 32-bit x86 programs with binfmt-support's update-binfmts,
# under this project's name, as the machine's one change outside the packages
# (scripts/i386-emulation.sh). It stays registered (binfmt-support restores
# it at boot); undo it with
#   update-binfmts --package radiodriver --remove qemu-i386 /usr/bin/qemu-i386-static
# RADIODRIVER_EMULATE_I386=1 asks for the emulator's packages even where the
# kernel runs 32-bit code: scripts/test.sh then runs the 32-bit stage under it
# for that one run.
emulation=$(dirname "$0")/i386-emulation.sh
emulation_packages=(qemu-user-static binfmt-support)

runs_32bit_programs() { /usr/lib/wine/wine --version >/dev/null 2>&1; }

enable_32bit_programs() {
    if [ "${RADIODRIVER_EMULATE_I386:-0}" = 1 ]; then
        install_packages "${emulation_packages[@]}"
    fi
    runs_32bit_programs && return 0
    install_packages "${emulation_packages[@]}"
    if ! is_root; then
        echo "This kernel does not run 32-bit x86 programs, which Wine needs." >&2
        echo "Let qemu run them with:" >&2
        echo "  sudo $emulation register" >&2
        exit 1
    fi
    "$emulation" register
    if ! runs_32bit_programs; then
        echo "cannot run 32-bit x86 programs (/usr/lib/wine/wine), even through qemu-i386" >&2
        exit 1
    fi
}

install_packages "${wanted[@]}"
if [ "$purpose" = test ]; then
    enable_32bit_programs
fi
