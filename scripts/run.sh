#!/usr/bin/env bash
# Installs what is missing, builds, and starts Halvane.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

halvane_install_packages
halvane_build "$HALVANE_ROOT/build" -DHALVANE_WERROR=ON
# halvane:// links and the second start reach this build.
source "$(dirname "${BASH_SOURCE[0]}")/desktop-entry.sh"
halvane_register_desktop_entry "$HALVANE_ROOT/build/src/halvane"
exec "$HALVANE_ROOT/build/src/halvane" "$@"
