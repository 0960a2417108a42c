#!/bin/sh
# Installs the Halvane guest agent as a systemd service. Run as root from the folder that
# holds halvane-guest-agent.py. Running it again updates the agent and restarts it.
set -eu

AGENT_NAME="halvane-guest-agent"
INSTALL_PATH="/usr/local/libexec/${AGENT_NAME}"
UNIT_PATH="/etc/systemd/system/${AGENT_NAME}.service"
SOURCE_DIR="$(CDPATH= cd -- "$(dirname -- "$0")" && pwd)"
SOURCE="${SOURCE_DIR}/${AGENT_NAME}.py"

if [ "$(id -u)" -ne 0 ]; then
    echo "This installer must run as root. Try: sudo sh $0" >&2
    exit 1
fi

if [ ! -f "$SOURCE" ]; then
    echo "Cannot find ${AGENT_NAME}.py next to this script (looked in ${SOURCE_DIR})." >&2
    exit 1
fi

PYTHON=""
for candidate in /usr/bin/python3 /usr/local/bin/python3 python3; do
    found="$(command -v "$candidate" 2>/dev/null || true)"
    case "$found" in
        /*) PYTHON="$found"; break ;;
    esac
done
if [ -z "$PYTHON" ]; then
    echo "python3 was not found in this guest. Install it first, for example:" >&2
    echo "    apt-get install -y python3      # Debian/Ubuntu" >&2
    echo "    dnf install -y python3          # Fedora" >&2
    exit 1
fi

# AF_VSOCK exists only when the interpreter was built against kernel headers that have it;
# saying so here beats a service that fails at every start.
if ! "$PYTHON" -c 'import socket, sys; sys.exit(0 if hasattr(socket, "AF_VSOCK") else 1)' \
        >/dev/null 2>&1; then
    echo "This python3 build has no AF_VSOCK support, so the agent cannot listen on vsock." >&2
    echo "Install the distribution's own python3 package and run this script again." >&2
    exit 1
fi

# Most distribution kernels have the transport built in.
modprobe vmw_vsock_virtio_transport >/dev/null 2>&1 || true

if [ ! -d /usr/local/libexec ]; then
    mkdir -p /usr/local/libexec
    chmod 0755 /usr/local/libexec
fi
install -m 0755 "$SOURCE" "$INSTALL_PATH"
echo "Installed ${INSTALL_PATH}"

if ! command -v systemctl >/dev/null 2>&1; then
    echo
    echo "systemd was not found, so no service was created."
    echo "Start the agent by hand with:"
    echo "    ${PYTHON} ${INSTALL_PATH} &"
    echo "and arrange for your init system to run that at boot."
    exit 0
fi

cat > "${UNIT_PATH}.tmp" <<UNIT
[Unit]
Description=Halvane guest agent
After=network.target

[Service]
Type=simple
ExecStart=${PYTHON} ${INSTALL_PATH}
Restart=always
RestartSec=2

[Install]
WantedBy=multi-user.target
UNIT
mv -f "${UNIT_PATH}.tmp" "$UNIT_PATH"

systemctl daemon-reload
systemctl enable "${AGENT_NAME}.service" >/dev/null 2>&1 || true
systemctl restart "${AGENT_NAME}.service"

echo
if systemctl is-active --quiet "${AGENT_NAME}.service"; then
    echo "The Halvane guest agent is running and will start automatically at boot."
    echo "Halvane can now run commands and take screenshots without SSH."
    exit 0
fi
echo "The service was installed but is not running. Check what went wrong with:" >&2
echo "    systemctl status ${AGENT_NAME}.service" >&2
exit 1
