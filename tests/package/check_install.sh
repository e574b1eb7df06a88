#!/bin/sh
# SPDX-License-Identifier: MIT
# cmake --install into a temporary prefix, which is then moved: what a user
# installs still works wherever it ends up. The installed radiohost finds the
# installed driver by itself; a plain C host's own CMake project finds the
# package, and the same host built with pkg-config's flags, loads the
# installed library by the path the package gives and tunes through it.
# LIBDIR is the library directory under the prefix (Debian's multiarch one,
# lib/x86_64-linux-gnu, where there is one): LIBDIR in installed-files.txt.
# The systemd unit stays inside a prefix that is not /usr: UNITDIR is
# lib/systemd/system there.
#
#   check_install.sh BUILD_DIR SOURCE_DIR WORK_DIR VERSION LIBDIR
set -eu
build=$1
source=$2
work=$3
version=$4
libdir=$5
. "$(dirname "$0")/../report.sh"

rm -rf "$work"
mkdir -p "$work"
"${CMAKE:-cmake}" --install "$build" --prefix "$work/installed" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail_now "cmake --install $build"; }
(cd "$work/installed" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >"$work/files.txt"
sed -e "s|^LIBDIR/|$libdir/|" -e "s|^UNITDIR/|lib/systemd/system/|" "$source/tests/package/installed-files.txt" |
    LC_ALL=C sort >"$work/expected.txt"
diff -u "$work/expected.txt" "$work/files.txt" ||
    fail_now "installed files differ from tests/package/installed-files.txt (- expected, + installed)"
mv "$work/installed" "$work/moved"
prefix=$work/moved

# The unit runs the prefix's own radiohost.
grep -qx "ExecStart=$work/installed/bin/radiohost serve --port /dev/%I .*" \
    "$prefix/lib/systemd/system/radiohost-serve@.service" ||
    fail "the installed unit does not run $work/installed/bin/radiohost: $(grep ExecStart= "$prefix/lib/systemd/system/radiohost-serve@.service")"

# --version: the version alone on its first line (help2man reads it there),
# then the copyright and the licence as LICENSE states them, which the man
# page repeats in its COPYRIGHT section.
copyright=$(grep '^Copyright (c) ' "$source/LICENSE")
licence=$(sed -n '1s/ License$//p' "$source/LICENSE")
"$prefix/bin/radiohost" --version >"$work/version.txt" || fail_now "radiohost --version failed"
[ "$(head -n 1 "$work/version.txt")" = "radiohost $version" ] ||
    fail_now "radiohost --version printed '$(head -n 1 "$work/version.txt")' first, expected 'radiohost $version'"
[ "$(sed -n 2p "$work/version.txt")" = "$copyright" ] ||
    fail_now "radiohost --version printed '$(sed -n 2p "$work/version.txt")' second, expected '$copyright'"
grep -qx "License $licence: .*" "$work/version.txt" ||
    fail_now "radiohost --version does not say 'License $licence': $(cat "$work/version.txt")"
gzip -dc "$prefix/share/man/man1/radiohost.1.gz" >"$work/radiohost.1"
grep -q "radiohost $version" "$work/radiohost.1" ||
    fail_now "the man page does not name version $version"
sed -n '/^\.SH COPYRIGHT/,/^\.SH /p' "$work/radiohost.1" >"$work/man-copyright.txt"
grep -qxF "Copyright \(co ${copyright#Copyright (c) }" "$work/man-copyright.txt" &&
    grep -qx "License $licence: .*" "$work/man-copyright.txt" ||
    fail_now "the man page's COPYRIGHT section does not say '$copyright' and 'License $licence'"

"$prefix/bin/radiohost" tune 14250000 1 tx rx >"$work/radiohost.txt" 2>&1 ||
    { cat "$work/radiohost.txt"; fail_now "the installed radiohost did not run with its default driver"; }
[ "$(cut -c1-14 "$work/radiohost.txt" | tr -d ' ' | tr '\n' ' ')" = "FA00014250000; MD2; TX0; RX0; " ] ||
    { cat "$work/radiohost.txt"; fail_now "the installed radiohost sent other frames"; }

# --driver still wins over the installed default.
if "$prefix/bin/radiohost" --driver "$work/elsewhere.so" tune 14250000 1 >"$work/driver.txt" 2>&1 ||
    ! grep -q "cannot load driver $work/elsewhere.so" "$work/driver.txt"; then
    cat "$work/driver.txt"
    fail_now "the installed radiohost did not use the driver given with --driver"
fi

"${CMAKE:-cmake}" -S "$source/tests/package/installed_consumer" -B "$work/consumer-cmake" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    >"$work/consumer-cmake.log" 2>&1 &&
    "${CMAKE:-cmake}" --build "$work/consumer-cmake" >>"$work/consumer-cmake.log" 2>&1 ||
    { cat "$work/consumer-cmake.log"; fail_now "the consumer project did not build with find_package"; }
"$work/consumer-cmake/consumer" >"$work/consumer-cmake.txt" 2>&1 ||
    { cat "$work/consumer-cmake.txt"; fail_now "the find_package consumer could not tune"; }
plugin="$prefix/$libdir/radiodriver/libradiodriver.so"
grep -qxF "FA00014250000;MD2; loaded from $plugin" "$work/consumer-cmake.txt" ||
    fail_now "find_package gave another library: $(cat "$work/consumer-cmake.txt")"

export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
[ "$(pkg-config --modversion radiodriver)" = "$version" ] ||
    fail_now "pkg-config --modversion radiodriver is not $version"
if [ "$(readlink -f "$(pkg-config --variable=plugin radiodriver)")" != "$(readlink -f "$plugin")" ] ||
    [ "$(readlink -f "$(pkg-config --variable=plugindir radiodriver)")" != "$(readlink -f "$(dirname "$plugin")")" ]; then
    fail_now "pkg-config's plugin and plugindir do not name $plugin"
fi
# shellcheck disable=SC2046 # the flags are words
${CC:-cc} $(pkg-config --cflags radiodriver) -DRADIODRIVER_PLUGIN="\"$(pkg-config --variable=plugin radiodriver)\"" \
    -o "$work/consumer-pkgconfig" "$source/tests/package/installed_consumer/consumer.c" -ldl ||
    fail_now "the consumer did not build with pkg-config's flags"
"$work/consumer-pkgconfig" >"$work/consumer-pkgconfig.txt" 2>&1 ||
    { cat "$work/consumer-pkgconfig.txt"; fail_now "the pkg-config consumer could not tune"; }

finish "the package installed and moved"
