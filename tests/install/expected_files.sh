# Sourced by the install checks. expected_files BUILD ID: the files an installation of the build
# holds, relative to its prefix, sorted.
expected_files() {
    local build=$1 id=$2
    {
        echo bin/tervalonique
        echo bin/sldsim
        echo share/man/man1/tervalonique.1.gz
        echo share/man/man1/sldsim.1.gz
        if [ -e "$build/sldctl" ]; then
            echo bin/sldctl
            echo share/man/man1/sldctl.1.gz
        fi
        echo "share/applications/$id.desktop"
        echo "share/metainfo/$id.metainfo.xml"
        echo "share/icons/hicolor/scalable/apps/$id.svg"
        # Bitmap icons are drawn from the SVG at build time when rsvg-convert is there.
        if command -v rsvg-convert >/dev/null; then
            for s in 16 22 24 32 48 64 128 256; do
                echo "share/icons/hicolor/${s}x$s/apps/$id.png"
            done
        fi
        echo share/doc/tervalonique/serial-access.md
        echo share/doc/tervalonique/examples/99-lightsource.rules
    } | LC_ALL=C sort
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
