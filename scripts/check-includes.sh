#!/usr/bin/env bash
# Checks that #include lines between folders run one way:
#   ui/main -> the other window folders -> ui/common -> core -> device;  cli/, tango/ -> core -> device;
#   sim/ includes none of them. Prints every folder-to-folder edge; exits 1 on an include the
#   folder may not make. Run from anywhere inside the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
git rev-parse --git-dir >/dev/null 2>&1 || { echo "not a git checkout: skipped"; exit 77; }

declare -A may=(
    [device]="device"
    [sim]="sim"
    [core]="core device"
    [ui/common]="ui/common core device"
    [ui/settings]="ui/settings ui/common core device"
    [ui/service]="ui/service ui/common core device"
    [ui/selftest]="ui/selftest ui/common core device"
    [ui/trends]="ui/trends ui/common core device"
    [ui/main]="ui/main ui/settings ui/service ui/selftest ui/trends ui/common core device"
    [cli]="cli core device"
    [tango]="tango core device"
)

# Header name -> folder, from the tracked sources (a form's ui_X.h belongs to X.ui's folder).
declare -A home=()
while read -r f; do
    dir=${f%/*}
    name=${f##*/}
    case $name in
    *.ui) home["ui_${name%.ui}.h"]=$dir ;;
    *.h) home[$name]=$dir ;;
    esac
done < <(git ls-files -- "${!may[@]}" | grep -E '\.(h|ui)$')

status=0
declare -A edges=()
for folder in "${!may[@]}"; do
    while IFS=: read -r file line; do
        header=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$line")
        to=${home[${header##*/}]:-}
        [[ -z $to ]] && continue # a system or Qt header
        edges["$folder -> $to"]=$((${edges["$folder -> $to"]:-0} + 1))
        if [[ " ${may[$folder]} " != *" $to "* ]]; then
            echo "NOT ALLOWED: $file includes $header ($folder -> $to)"
            status=1
        fi
    done < <(git grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' -- "$folder/*.h" "$folder/*.cpp" |
        sed -E 's/^([^:]+):/\1:/' | grep -E "^$folder/[^/]+:" || true)
done
for e in "${!edges[@]}"; do
    echo "$e (${edges[$e]})"
done | sort
exit $status
