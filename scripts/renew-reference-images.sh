#!/usr/bin/env bash
# Renews the reference pictures the widget tests compare their windows with (tests/data/screens/
# and the other PNG files under tests/data/): builds the widget tests and runs them with
# HALVANE_UPDATE_REFERENCE_IMAGES=1, which rewrites each reference from what the test draws.
# Look at every changed picture (git diff --stat tests/data) before committing it.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

halvane_install_packages
build_dir="$HALVANE_ROOT/build"
halvane_build_target "$build_dir" tests_views -DHALVANE_WERROR=ON
export QT_QPA_PLATFORM=offscreen
export HALVANE_UPDATE_REFERENCE_IMAGES=1
cd "$build_dir"
ctest --output-on-failure -R '^views/' -j "$(( $(nproc) < 4 ? $(nproc) : 4 ))" "$@"
git -C "$HALVANE_ROOT" status --short -- tests/data
