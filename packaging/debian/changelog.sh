#!/bin/sh
# SPDX-License-Identifier: MIT
# CHANGELOG.md's released versions in the form of a Debian changelog,
# compressed into OUTPUT as dh_compress would: -9, and -n for no name or
# timestamp, so that every build makes the same bytes. The package's version has no Debian revision: the
# project packages itself, so to Debian it is a native package, and for
# those the changelog.gz in the package is read as the Debian changelog.
# The entries are the same as CHANGELOG.md's; only the form differs.
#
#   changelog.sh CHANGELOG.md PACKAGE "MAINTAINER <ADDRESS>" OUTPUT
set -eu
changelog=$1
package=$2
maintainer=$3
output=$4

close_entry() {
    [ -n "$date" ] || return 0
    printf '\n -- %s  %s\n' "$maintainer" "$(LC_ALL=C date -u -R -d "$date")"
}

debian_changelog() {
    version=
    date=
    first=yes
    while IFS= read -r line; do
        case $line in
        "## ["[0-9]*"] - "*)
            close_entry
            version=${line#"## ["}
            version=${version%%"]"*}
            date=${line##*" - "}
            [ "$first" = yes ] || echo
            first=no
            printf '%s (%s) stable; urgency=medium\n' "$package" "$version"
            ;;
        "## "*)
            # A section without a release (Unreleased) has no Debian entry.
            close_entry
            version=
            date=
            ;;
        "### "*)
            [ -n "$version" ] && printf '\n  %s:\n' "${line#"### "}"
            ;;
        "- "*)
            [ -n "$version" ] && printf '  * %s\n' "${line#"- "}"
            ;;
        "  "[!\ ]*)
            [ -n "$version" ] && printf '    %s\n' "${line#"  "}"
            ;;
        esac
    done <"$changelog"
    close_entry
}

debian_changelog | gzip -9n >"$output.tmp"
mv "$output.tmp" "$output"
