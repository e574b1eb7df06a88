#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks every relative link of README.md and docs/*.md under ROOT: the file
# or folder it names exists, and an #anchor into a Markdown file names one of
# that file's headings by the slug a reader's browser jumps to (lower case,
# spaces to '-', punctuation dropped, a repeated heading numbered -1, -2).
# Prints FILE:LINE: LINK: why for each broken link; exit 1 if any, else 0.
set -euo pipefail

if [[ $# -ne 1 || ! -d $1 ]]; then
    echo "usage: $0 ROOT (the checkout whose README.md and docs/ to check)" >&2
    exit 2
fi
root=$1

# The lines of a Markdown file outside fenced code blocks, each as
# "LINE<TAB>TEXT", with inline code spans removed: links and headings are
# only read there.
prose_lines() {
    awk '
        /^[[:space:]]*(```|~~~)/ { fenced = !fenced; next }
        fenced { next }
        { gsub(/`[^`]*`/, ""); printf "%d\t%s\n", NR, $0 }
    ' "$1"
}

# The slug of each heading of a Markdown file, one a line, numbered as the
# browser numbers repeats. Code spans keep their text; links keep theirs.
heading_slugs() {
    awk '
        /^[[:space:]]*(```|~~~)/ { fenced = !fenced; next }
        fenced || !/^#+[[:space:]]/ || /^#######/ { next }
        {
            text = $0
            sub(/^#+[[:space:]]+/, "", text)
            sub(/[[:space:]]+#+[[:space:]]*$/, "", text)
            gsub(/`/, "", text)
            while (match(text, /\[[^]]*\]\([^)]*\)/)) {
                inner = substr(text, RSTART + 1, RLENGTH - 1)
                sub(/\]\(.*$/, "", inner)
                text = substr(text, 1, RSTART - 1) inner substr(text, RSTART + RLENGTH)
            }
            text = tolower(text)
            slug = ""
            for (i = 1; i <= length(text); i++) {
                c = substr(text, i, 1)
                if (c ~ /[a-z0-9_-]/) slug = slug c
                else if (c == " ") slug = slug "-"
                else if (c > "~") slug = slug c
            }
            if (slug in seen) { seen[slug]++; print slug "-" seen[slug] }
            else { seen[slug] = 0; print slug }
        }
    ' "$1"
}

# Each inline link target of the prose, "LINE<TAB>TARGET": [text](target),
# ![alt](target), and reference definitions "[name]: target".
link_targets() {
    prose_lines "$1" | awk -F '\t' '
        {
            line = $1; text = substr($0, length($1) + 2)
            if (match(text, /^[[:space:]]*\[[^]]+\]:[[:space:]]+[^[:space:]]+/)) {
                target = substr(text, RSTART, RLENGTH)
                sub(/^[^]]*\]:[[:space:]]+/, "", target)
                print line "\t" target
            }
            while (match(text, /\]\([^)]*\)/)) {
                target = substr(text, RSTART + 2, RLENGTH - 3)
                text = substr(text, RSTART + RLENGTH)
                sub(/^[[:space:]]+/, "", target)
                sub(/[[:space:]].*$/, "", target)
                gsub(/^<|>$/, "", target)
                print line "\t" target
            }
        }
    '
}

is_external() {
    [[ $1 =~ ^[A-Za-z][A-Za-z0-9+.-]*: || $1 == //* ]]
}

# Each Markdown file's heading slugs, read once however many links point
# into it: a process or two per link made the check slow on a busy machine.
declare -A slugs_of
has_heading_slug() {
    local file=$1 anchor=$2
    [[ -v slugs_of[$file] ]] || slugs_of[$file]=$'\n'$(heading_slugs "$file")$'\n'
    [[ ${slugs_of[$file]} == *$'\n'"$anchor"$'\n'* ]]
}

broken=0
report() {
    echo "$1:$2: $3: $4"
    broken=1
}

check_link() {
    local file=$1 line=$2 target=$3
    local path=${target%%#*} anchor=""
    [[ $target == *#* ]] && anchor=${target#*#}
    local resolved
    if [[ -z $path ]]; then
        resolved=$root/$file
    elif [[ $path == /* ]]; then
        resolved=$root$path
    else
        # The file's folder, "." for the README at the top.
        local folder=.
        [[ $file == */* ]] && folder=${file%/*}
        resolved=$root/$folder/$path
    fi
    if [[ ! -e $resolved ]]; then
        report "$file" "$line" "$target" "no such file or folder as ${path}"
        return
    fi
    if [[ -n $anchor && $resolved == *.md && -f $resolved ]]; then
        if ! has_heading_slug "$resolved" "$anchor"; then
            report "$file" "$line" "$target" "no heading of ${path:-this file} has the anchor #${anchor}"
        fi
    fi
}

files=()
[[ -f $root/README.md ]] && files+=(README.md)
for page in "$root"/docs/*.md; do
    [[ -f $page ]] && files+=("docs/${page##*/}")
done
if [[ ${#files[@]} -eq 0 ]]; then
    echo "$root: neither README.md nor docs/*.md is there to check" >&2
    exit 1
fi

for file in "${files[@]}"; do
    while IFS=$'\t' read -r line target; do
        [[ -z $target ]] && continue
        is_external "$target" && continue
        check_link "$file" "$line" "$target"
    done < <(link_targets "$root/$file")
done

exit "$broken"
