#!/usr/bin/env bash
# Checks that #include lines name headers by their path from the repository root
# (#include "device/Commands.h"; a form's generated ui_X.h by name, from X.ui beside the source)
# and that they run one way between folders:
#   ui/main -> the other window folders -> ui/common -> core -> device;  cli/, tango/ -> core -> device;
#   sim/ includes none of them. Prints every folder-to-folder edge; exits 1 on an include that is
#   not by path or that the folder may not make. Run from anywhere inside the repository.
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

# The checked folder a path lies in (ui/x for the windows, else its first component), or nothing.
folder_of() {
    local top=${1%%/*}
    [[ $top == ui ]] && top=ui/$(cut -d/ -f2 <<<"$1")
    [[ -n ${may[$top]:-} ]] && echo "$top"
    return 0
}

declare -A tracked=() basename=()
while read -r f; do
    tracked[$f]=1
    basename[${f##*/}]=1
done < <(git ls-files)

status=0
declare -A edges=()
while IFS= read -r hit; do
    file=${hit%%:*}
    header=$(sed -E 's/^[^:]+:[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$hit")
    case $header in
    *.moc) continue ;;
    ui_*.h)
        form=${file%/*}/${header#ui_}
        form=${form%.h}.ui
        if [[ -z ${tracked[$form]:-} ]]; then
            echo "NOT FOUND: $file includes $header (no $form)"
            status=1
        fi
        target=$form
        ;;
    *)
        if [[ -z ${tracked[$header]:-} ]]; then
            if [[ -n ${basename[${header##*/}]:-} ]]; then
                echo "NOT BY PATH: $file includes \"$header\""
                status=1
            fi
            continue # a system or Qt header
        fi
        target=$header
        ;;
    esac
    from=$(folder_of "$file")
    to=$(folder_of "$target")
    [[ -z $from ]] && continue # tests, benchmarks and fuzz targets may include any folder
    if [[ -z $to ]]; then
        echo "NOT ALLOWED: $file includes $header ($from -> ${target%/*})"
        status=1
        continue
    fi
    edges["$from -> $to"]=$((${edges["$from -> $to"]:-0} + 1))
    if [[ " ${may[$from]} " != *" $to "* ]]; then
        echo "NOT ALLOWED: $file includes $header ($from -> $to)"
        status=1
    fi
done < <(git grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' -- '*.h' '*.cpp' || true)
for e in "${!edges[@]}"; do
    echo "$e (${edges[$e]})"
done | sort
exit $status
