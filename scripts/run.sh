#!/usr/bin/env bash
# Installs what is missing, builds, and starts Halvane.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

halvane_install_packages
halvane_build "$HALVANE_ROOT/build" -DHALVANE_WERROR=ON
exec "$HALVANE_ROOT/build/src/halvane" "$@"
