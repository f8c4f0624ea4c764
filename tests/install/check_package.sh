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
arch=$(dpkg --print-architecture)

# check_deb PACKAGE: the file list and the control fields of one package.
check_deb() {
    local package=$1 deb=$tmp/$1_${version}_$arch.deb
    [ -f "$deb" ] || { ls "$tmp"; fail "no $deb"; }
    local listing files
    listing=$(dpkg-deb -c "$deb")
    files=$(awk '$1 !~ /^d/ { print $6 }' <<<"$listing" | sed 's|^\./||' | LC_ALL=C sort)
    diff -u <(expected_files "$build" "$id" "$package" | sed 's|^|usr/|') <(echo "$files") ||
        fail "$package: the files differ from the expected list (- expected, + packaged)"
    awk '$2 != "root/root" { exit 1 }' <<<"$listing" || fail "$package: files not owned by root"
    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = "$package" ] || fail "Package: $(field Package)"
    [ "$(field Version)" = "$version" ] || fail "$package: Version: $(field Version)"
    [ "$(field Section)" = science ] || fail "$package: Section: $(field Section)"
    [ -n "$(field Maintainer)" ] || fail "$package: no Maintainer"
    [ "$(field Description | wc -l)" -gt 1 ] || fail "$package: no long description"
    ! field Description | grep -q '^ ;' || fail "$package: a list separator in the description"
}
has() { grep -Eq "(^|, )${2//+/\\+}( \(|,|$)" <<<"$1"; }

check_deb tervalonique
depends=$(dpkg-deb -f "$tmp/tervalonique_${version}_$arch.deb" Depends)
for lib in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6serialport6 \
    qt6-qpa-plugins; do
    has "$depends" "$lib" || fail "Depends lacks $lib: $depends"
done
# The program does not pull in the control system.
! grep -q libtango <<<"$depends" || fail "tervalonique depends on libtango: $depends"
echo "Depends: $depends"
debs=("$tmp/tervalonique_${version}_$arch.deb")

if [ -e "$build/tervalonique-tango" ]; then
    check_deb tervalonique-tango
    tdepends=$(dpkg-deb -f "$tmp/tervalonique-tango_${version}_$arch.deb" Depends)
    grep -q libtango <<<"$tdepends" || fail "tervalonique-tango lacks libtango: $tdepends"
    ! grep -q libqt6gui <<<"$tdepends" || fail "tervalonique-tango depends on Qt GUI: $tdepends"
    echo "tervalonique-tango Depends: $tdepends"
    debs+=("$tmp/tervalonique-tango_${version}_$arch.deb")
fi

# Debian's checks: nothing but the tags of the licence, which is not chosen yet.
if command -v lintian >/dev/null; then
    lintian --no-tag-display-limit "${debs[@]}" >"$tmp/lintian.log" 2>&1 || true
    if grep -v -E ': (no-copyright-file)( |$)' "$tmp/lintian.log" | grep -E '^[EWIP]: '; then
        fail "lintian"
    fi
else
    echo "note: lintian not installed; the packages are not checked by it"
fi
echo "packages: ok"
