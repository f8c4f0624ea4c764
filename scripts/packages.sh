# Debian packages the build, the tests and the program need; sourced by run.sh and test.sh.
# librsvg2-bin draws the menu icon's bitmap sizes.
PACKAGES=(cmake ninja-build g++ qt6-base-dev qt6-serialport-dev qt6-charts-dev libgl-dev
          xvfb xauth fonts-liberation librsvg2-bin)
# The install and package tests: the validators of the menu entry and the AppStream metainfo,
# dpkg-shlibdeps for the packages' dependencies and lintian for their checks; the Tango library
# and its Python client for the device server and its tests; pytest for the Python client's.
TEST_PACKAGES=(desktop-file-utils appstream dpkg-dev lintian pkg-config libtango-dev python3-tango
               python3-pytest)

# ensure_packages [EXTRA...]: installs what is missing of PACKAGES and EXTRA.
ensure_packages() {
    local missing=()
    for p in "${PACKAGES[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}
