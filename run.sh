#!/usr/bin/env bash
# Builds Tervalonique (optimised, in build/) and starts it: against the instrument simulator by
# default, or on a real serial port with --port NAME.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
    cat <<'TEXT'
Usage: ./run.sh [--port NAME]

Builds build/tervalonique and build/sldsim and starts the program.
  (no option)    starts the simulated instrument (build/sldsim, under computer control) on a
                 pseudo-terminal, reached through the link build/sldsim-port, and runs the
                 program on it; the simulator stops when the program exits.
  --port NAME    runs the program on the serial port NAME instead (a name without "/" means
                 /dev/NAME, e.g. ttyUSB0).
  -h, --help     shows this text.

The chosen port is written as [COMPORT] NAME into build/tervalonique.ini; every other setting
there is kept. The views are chosen by editing that file, e.g. the service view:
  [SERVICE]
  SERVICEVIEW=1
With no display, run it under a virtual one: xvfb-run -a ./run.sh
TEXT
}

port=""
while [ $# -gt 0 ]; do
    case "$1" in
    --port)
        [ $# -ge 2 ] && [ -n "$2" ] || { echo "run.sh: --port needs a port name" >&2; exit 2; }
        port="$2"
        shift 2
        ;;
    --port=*)
        port="${1#--port=}"
        [ -n "$port" ] || { echo "run.sh: --port needs a port name" >&2; exit 2; }
        shift
        ;;
    -h | --help)
        usage
        exit 0
        ;;
    *)
        echo "run.sh: unknown argument: $1" >&2
        usage >&2
        exit 2
        ;;
    esac
done

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run.sh: no display (DISPLAY and WAYLAND_DISPLAY are empty)." >&2
    echo "Run it under a virtual display instead:  xvfb-run -a ./run.sh" >&2
    exit 1
fi

. ./scripts/packages.sh
ensure_packages

build=build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tervalonique sldsim sldctl

ini="$build/tervalonique.ini"

# Sets [COMPORT] NAME=$1 in the settings file in place; every other line stays as it is.
# Sections and keys are matched without regard to case, as the program reads them.
set_port() {
    local tmp
    tmp="$(mktemp "$ini.XXXXXX")"
    [ -f "$ini" ] || : >"$ini"
    NAME="$1" awk '
        BEGIN { name = ENVIRON["NAME"]; done = 0 }
        function section_of(line) {
            sub(/^[ \t]*\[/, "", line); sub(/\][ \t\r]*$/, "", line)
            return toupper(line)
        }
        /^[ \t]*\[.*\][ \t\r]*$/ {
            if (in_port && !done) { print "NAME=" name "\r"; done = 1 }
            in_port = (section_of($0) == "COMPORT")
            print; next
        }
        in_port && !done && toupper($0) ~ /^[ \t]*NAME[ \t]*=/ {
            print "NAME=" name "\r"; done = 1; next
        }
        { print }
        END {
            if (!done) {
                if (!in_port) print "[COMPORT]\r"
                print "NAME=" name "\r"
            }
        }' "$ini" >"$tmp"
    mv "$tmp" "$ini"
}

if [ -n "$port" ]; then
    set_port "$port"
    exec "$build/tervalonique"
fi

link="$PWD/$build/sldsim-port"
sim_out="$(mktemp)"
"$build/sldsim" --remote --link "$link" >"$sim_out" 2>&1 </dev/null &
sim_pid=$!
stop_sim() {
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    rm -f "$sim_out"
}
trap stop_sim EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for _ in $(seq 50); do
    [ -L "$link" ] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
done
if [ ! -L "$link" ]; then
    echo "run.sh: the simulator did not start:" >&2
    cat "$sim_out" >&2
    exit 1
fi

set_port "$link"
"$build/tervalonique"
