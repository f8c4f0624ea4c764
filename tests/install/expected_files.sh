# Sourced by the install checks. expected_files BUILD ID [PACKAGE]: the files an installation of
# the build holds, relative to its prefix, sorted; with PACKAGE (tervalonique or
# tervalonique-tango) only that package's.
expected_files() {
    local build=$1 id=$2 package=${3:-}
    {
        if [ -z "$package" ] || [ "$package" = tervalonique ]; then
            echo bin/tervalonique
            echo bin/sldsim
            echo share/man/man1/tervalonique.1.gz
            echo share/man/man1/sldsim.1.gz
            echo share/man/man5/tervalonique.ini.5.gz
            if [ -e "$build/sldctl" ]; then
                echo bin/sldctl
                echo share/man/man1/sldctl.1.gz
                echo "lib/systemd/user/tervalonique-serve@.service"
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
            echo share/doc/tervalonique/changelog.gz
            echo share/doc/tervalonique/serial-access.md
            echo share/doc/tervalonique/examples/99-lightsource.rules
            for m in __init__ errors place source status wire; do
                echo "lib/python3/dist-packages/tervalonique/$m.py"
            done
        fi
        if [ -e "$build/tervalonique-tango" ] &&
            { [ -z "$package" ] || [ "$package" = tervalonique-tango ]; }; then
            echo bin/tervalonique-tango
            echo share/man/man1/tervalonique-tango.1.gz
            echo share/doc/tervalonique-tango/changelog.gz
        fi
    } | LC_ALL=C sort
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
