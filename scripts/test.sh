#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. SANITIZE=1 builds and tests with
# AddressSanitizer and UndefinedBehaviorSanitizer in a separate build folder. The libFuzzer targets
# under fuzz/ are built (unoptimised, never run) in build-fuzz/ when clang is installed.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

halvane_install_packages clang libclang-rt-14-dev
if [ "${SANITIZE:-0}" = "1" ]; then
    build_dir="$HALVANE_ROOT/build-sanitize"
    halvane_build "$build_dir" -DHALVANE_WERROR=ON -DHALVANE_SANITIZE=ON
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
else
    build_dir="$HALVANE_ROOT/build"
    halvane_build "$build_dir" -DHALVANE_WERROR=ON
fi
if command -v clang++ >/dev/null 2>&1; then
    halvane_build_target "$HALVANE_ROOT/build-fuzz" fuzz_all -DCMAKE_CXX_COMPILER=clang++ \
        -DHALVANE_FUZZ=ON -DHALVANE_FUZZ_OPTIMISE=OFF -DHALVANE_BUILD_TESTS=OFF -DHALVANE_BUILD_BENCH=OFF
fi
halvane_install_node_client
export QT_QPA_PLATFORM=offscreen
cd "$build_dir"
exec ctest --output-on-failure --no-tests=error -j "$(nproc)"
