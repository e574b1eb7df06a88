#!/bin/sh
# SPDX-License-Identifier: MIT
# The .deb that CPack made from this build (make_deb.sh, in DEB_DIR): its
# name and version, its dependencies as dpkg-shlibdeps found them, exactly
# the installed files under /usr, and radiohost run from the unpacked tree
# with its default driver, and the pkg-config file naming the same driver.
# Nothing is installed on this machine: the package is only unpacked inside
# WORK_DIR. LIBDIR is the multiarch library directory under /usr; UNITDIR
# is systemd's unit directory, where the package puts radiohost's unit
# (/lib/systemd/system on Debian 12) without enabling it.
#
#   check_deb.sh DEB_DIR SOURCE_DIR WORK_DIR VERSION LIBDIR UNITDIR
set -eu
made=$1
source=$2
work=$3
version=$4
libdir=$5
unitdir=$6
. "$(dirname "$0")/../report.sh"
. "$(dirname "$0")/package_deb.sh"

made_deb "$made"
rm -rf "$work"
mkdir -p "$work"
[ "$(basename "$deb")" = "radiodriver_${version}_$(dpkg --print-architecture).deb" ] ||
    fail_now "the package is named $(basename "$deb")"

[ "$(dpkg-deb --field "$deb" Package)" = radiodriver ] || fail_now "the package is not radiodriver"
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail_now "the package's version is not $version"
depends=$(dpkg-deb --field "$deb" Depends)
# radiohost is a C++ program: the C and C++ runtimes, with the versions
# that dpkg-shlibdeps read from their symbols files.
for runtime in libc6 libstdc++6; do
    echo "$depends" | tr ',' '\n' | sed 's/^ *//' | grep -q "^$runtime (>= [^)]*)$" ||
        fail_now "Depends has no versioned $runtime: $depends"
done

# Files under /usr as installed-files.txt names them, the others from /.
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sed -e 's|^\./usr/||' -e 's|^\./|/|' |
    LC_ALL=C sort >"$work/files.txt"
sed -e "s|^LIBDIR/|$libdir/|" -e "s|^UNITDIR/|$unitdir/|" -e 's|^/usr/||' \
    "$source/tests/package/installed-files.txt" | LC_ALL=C sort >"$work/expected.txt"
diff -u "$work/expected.txt" "$work/files.txt" ||
    fail_now "the package's files differ from tests/package/installed-files.txt (- expected, + packaged)"

dpkg-deb --extract "$deb" "$work/root"
"$work/root/usr/bin/radiohost" --version | grep -qx "radiohost $version" ||
    fail_now "the packaged radiohost does not print version $version"
"$work/root/usr/bin/radiohost" tune 14250000 1 tx rx >"$work/radiohost.txt" 2>&1 ||
    { cat "$work/radiohost.txt"; fail_now "the packaged radiohost did not run with its default driver"; }
[ "$(cut -c1-14 "$work/radiohost.txt" | tr -d ' ' | tr '\n' ' ')" = "FA00014250000; MD2; TX0; RX0; " ] ||
    { cat "$work/radiohost.txt"; fail_now "the packaged radiohost sent other frames"; }

# No maintainer scripts: the driver is a plug-in outside the linker's path,
# so there is nothing for ldconfig to do, and the systemd unit is shipped,
# not enabled.
dpkg-deb --control "$deb" "$work/control"
for script in preinst postinst prerm postrm triggers; do
    [ ! -e "$work/control/$script" ] || fail "the package has a $script: $(cat "$work/control/$script")"
done
grep -qx 'ExecStart=/usr/bin/radiohost serve --port /dev/%I .*' "$work/root$unitdir/radiohost-serve@.service" ||
    fail "the packaged unit does not run /usr/bin/radiohost serve --port /dev/%I"
for binary in usr/bin/radiohost "usr/$libdir/radiodriver/libradiodriver.so"; do
    file "$work/root/$binary" | grep -q ', stripped' || fail "$binary is not stripped in the package"
done

plugin="$work/root/usr/$libdir/radiodriver/libradiodriver.so"
export PKG_CONFIG_PATH="$work/root/usr/$libdir/pkgconfig"
if [ "$(readlink -f "$(pkg-config --variable=plugin radiodriver)")" != "$(readlink -f "$plugin")" ] ||
    [ "$(readlink -f "$(pkg-config --variable=plugindir radiodriver)")" != "$(readlink -f "$(dirname "$plugin")")" ]; then
    fail "the packaged pkg-config file does not name $plugin"
fi

finish "the .deb radiodriver_$version"
