#!/usr/bin/env bash
# Builds the whole project with AddressSanitizer and UndefinedBehaviorSanitizer in build-test/
# and runs every test; then builds the threaded parts (the instrument session, the Tango server,
# the self test on its thread from its window and from the main window, sldctl) with
# ThreadSanitizer in build-tsan/ and runs their tests there. Installs the Debian packages it needs when they are
# missing.
set -euo pipefail
cd "$(dirname "$0")"
. ./scripts/packages.sh
ensure_packages "${TEST_PACKAGES[@]}"

build=build-test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTERVALONIQUE_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 300)

tsan=build-tsan
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTERVALONIQUE_SANITIZE_THREAD=ON >/dev/null
threaded=(tst_lease tst_session tst_holder tst_selftest_window tst_mainthread tst_mainclose tst_mainpoll tst_mainfaults
    tst_sldctl_control tst_sldctl_read tst_sldctl_report tst_sldctl_share)
targets=(sldsim sldctl "${threaded[@]}")
if pkg-config --exists tango; then
    targets+=(tervalonique-tango)
    threaded+=(tst_tango_server)
fi
cmake --build "$tsan" -j "$(nproc)" --target "${targets[@]}"
(cd "$tsan" && ctest --output-on-failure --timeout 300 -R "^($(IFS='|'; echo "${threaded[*]}"))\$")
