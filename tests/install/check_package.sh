#!/usr/bin/env bash
# The Debian package built by CPack from the build: its file list (dpkg-deb -c) is the
# installation under /usr, owned by root; its control fields name the package, the version and
# the libraries found by dpkg-shlibdeps plus Qt's platform plugins.
# Usage: check_package.sh CPACK BUILD_DIR APP_ID VERSION
set -euo pipefail
cpack=$1 build=$2 id=$3 version=$4
. "$(dirname "$0")/expected_files.sh"

for tool in dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool (dpkg-dev) not installed"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$tmp" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$tmp/tervalonique_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { ls "$tmp"; fail "no $deb"; }

listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ { print $6 }' <<<"$listing" | sed 's|^\./||' | LC_ALL=C sort)
diff -u <(expected_files "$build" "$id" | sed 's|^|usr/|') <(echo "$files") ||
    fail "the package's files differ from the expected list (- expected, + packaged)"
awk '$2 != "root/root" { exit 1 }' <<<"$listing" || fail "files not owned by root"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tervalonique ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Section)" = science ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
for lib in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6serialport6 \
    qt6-qpa-plugins; do
    re=${lib//+/\\+}
    grep -Eq "(^|, )$re( \(|,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
echo "package: ok"
echo "Depends: $depends"
