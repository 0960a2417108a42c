#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. SANITIZE=1 builds and tests with
# AddressSanitizer and UndefinedBehaviorSanitizer in a separate build folder.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

halvane_install_packages
if [ "${SANITIZE:-0}" = "1" ]; then
    build_dir="$HALVANE_ROOT/build-sanitize"
    halvane_build "$build_dir" -DHALVANE_WERROR=ON -DHALVANE_SANITIZE=ON
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
else
    build_dir="$HALVANE_ROOT/build"
    halvane_build "$build_dir" -DHALVANE_WERROR=ON
fi
export QT_QPA_PLATFORM=offscreen
cd "$build_dir"
exec ctest --output-on-failure --no-tests=error -j "$(nproc)"
