#!/usr/bin/env bash
# `cmake --install` of the build into a temporary prefix, checked as an administrator would:
# exactly the expected files; the desktop entry and AppStream metainfo validated when the
# validators are installed; the manual pages; --version and --help; and the installed program,
# run from its read-only bin/ folder, keeping its settings and logs in the XDG folders.
# As root the program runs as "nobody" (setpriv), since permissions do not stop root.
# Usage: check_install.sh CMAKE BUILD_DIR APP_ID VERSION
set -euo pipefail
cmake=$1 build=$2 id=$3 version=$4
. "$(dirname "$0")/expected_files.sh"

tmp=$(cd "$(mktemp -d)" && pwd -P)
pid=""
cleanup() {
    if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
    chmod -R u+w "$tmp" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
prefix=$tmp/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

# --- the files ---
installed=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
diff -u <(expected_files "$build" "$id") <(echo "$installed") ||
    fail "the installed files differ from the expected list (- expected, + installed)"
for f in bin/tervalonique bin/sldsim; do
    [ -x "$prefix/$f" ] || fail "$f is not executable"
done

desktop=$prefix/share/applications/$id.desktop
grep -qx "Exec=tervalonique" "$desktop" || fail "desktop entry: Exec"
grep -qx "Icon=$id" "$desktop" || fail "desktop entry: Icon"
grep -qx "Categories=Science;Electronics;" "$desktop" || fail "desktop entry: Categories"
metainfo=$prefix/share/metainfo/$id.metainfo.xml
grep -q "<id>$id</id>" "$metainfo" || fail "metainfo: id"
grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo: release $version"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
    fail "metainfo: launchable"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$desktop" || fail "desktop-file-validate"
else
    echo "note: desktop-file-validate not installed; desktop entry not validated"
fi
if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net "$metainfo" >"$tmp/appstream.log" 2>&1 ||
        { cat "$tmp/appstream.log"; fail "appstreamcli validate"; }
else
    echo "note: appstreamcli not installed; metainfo not validated"
fi

# --- manual pages: readable, and the generated one names every option of --help ---
for p in tervalonique sldsim; do
    zcat "$prefix/share/man/man1/$p.1.gz" | head -1 | grep -q "^\.TH ${p^^} 1 " ||
        fail "$p.1.gz is not a manual page"
done
sldsim_page=$(zcat "$prefix/share/man/man1/sldsim.1.gz")
for opt in $("$prefix/bin/sldsim" --help | grep -o -- ' --[a-z-]*' | sort -u); do
    grep -qF -- "\\-\\-${opt#--}" <<<"$sldsim_page" || fail "sldsim.1 lacks $opt"
done

# --- the Python client imports from where Debian's python3 finds it, writing no byte code ---
if [ -x /usr/bin/python3 ]; then
    PYTHONPATH="$prefix/lib/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c \
        'import tervalonique; print(tervalonique.socket_name("/dev/pts/3"))' |
        grep -qx pts-3 || fail "the installed Python client does not import"
else
    echo "note: /usr/bin/python3 not installed; the Python client is not imported"
fi

# --- --version and --help; --help names the folders without making them ---
[ "$("$prefix/bin/tervalonique" --version)" = "Tervalonique $version" ] || fail "--version"
help=$(XDG_CONFIG_HOME="$tmp/x/config" XDG_DATA_HOME="$tmp/x/data" "$prefix/bin/tervalonique" --help)
grep -qxF "Settings: $tmp/x/config/tervalonique/" <<<"$help" || fail "--help: settings folder"
grep -qxF "Logs: $tmp/x/data/tervalonique/" <<<"$help" || fail "--help: log folder"
[ ! -e "$tmp/x" ] || fail "--help made folders"
# A copy in a folder of one's own (no installed tree around it) keeps everything beside itself.
mkdir "$tmp/portable"
cp "$prefix/bin/tervalonique" "$tmp/portable/"
grep -qxF "Settings and logs: $tmp/portable/" <<<"$("$tmp/portable/tervalonique" --help)" ||
    fail "a portable copy does not keep its files beside itself"

# --- the installed program, started from a read-only bin/ folder ---
home=$tmp/home
settings=$home/config/tervalonique/tervalonique.ini
logs=$home/data/tervalonique
mkdir -p "$(dirname "$settings")"
# A port that cannot open, and the error log on: its first entry shows the program is up.
printf '[COMPORT]\r\nNAME=%s\r\n[SERVICE]\r\nERRLOG=1\r\n' "$tmp/no-such-port" >"$settings"
chmod a-w "$prefix/bin"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    if command -v setpriv >/dev/null; then
        chmod 755 "$tmp"
        chown -R 65534:65534 "$home"
        as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    else
        echo "note: no setpriv; running as root, where the installed tree alone decides"
    fi
fi
expected_mode=$(printf '%o' $((0666 & ~$(umask))))
"${as_user[@]}" env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" QT_QPA_PLATFORM=offscreen \
    "$prefix/bin/tervalonique" >"$tmp/run.log" 2>&1 &
pid=$!
for _ in $(seq 600); do
    [ -s "$logs/tervalonique.err" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
[ -s "$logs/tervalonique.err" ] || { cat "$tmp/run.log"; fail "no error log in $logs"; }
# The program closes on SIGTERM as by its Close button, storing its placement.
kill -TERM "$pid"
for _ in $(seq 600); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
rc=0
wait "$pid" || rc=$?
pid=""
[ "$rc" -eq 0 ] || { cat "$tmp/run.log"; fail "the program ended with $rc"; }

grep -q '^\[MainForm\]' "$settings" && grep -q '^Top=' "$settings" ||
    { cat "$settings"; fail "placement not stored in $settings"; }
grep -q "^NAME=$tmp/no-such-port" "$settings" || fail "the settings file lost its port"
grep -q 'Destroy !EOL' "$logs/tervalonique.err" || fail "error log incomplete"
[ "$(stat -c %a "$logs")" = 700 ] || fail "log folder mode $(stat -c %a "$logs"), not 700"
[ "$(stat -c %a "$logs/tervalonique.err")" = "$expected_mode" ] ||
    fail "error log mode $(stat -c %a "$logs/tervalonique.err"), not $expected_mode (umask)"
[ "$(ls "$prefix/bin")" = "$(expected_files "$build" "$id" | sed -n 's|^bin/||p' | sort)" ] ||
    fail "files written beside the installed program: $(ls "$prefix/bin")"
echo "install tree and installed program: ok"
