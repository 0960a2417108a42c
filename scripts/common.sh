# Shared by run.sh and test.sh: install what is missing, then configure and build.
set -euo pipefail

HALVANE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Debian 12 packages the build, the application and the tests need.
HALVANE_PACKAGES=(
    g++ cmake ninja-build pkg-config mold
    qt6-base-dev qt6-base-dev-tools qt6-svg-dev libqt6svg6 libqt6sql6-sqlite qtkeychain-qt6-dev libsecret-1-0
    adwaita-icon-theme fonts-dejavu-core
    zlib1g-dev
    qemu-utils qemu-system-arm swtpm xorriso zip unzip openssh-client openssh-server
    mtools dosfstools fdisk libcrypt-dev openssl lighttpd
    python3-yaml python3-gi gir1.2-glib-2.0 libglib2.0-bin
    dbus-daemon
    litmus curl lighttpd-mod-webdav
    qemu-efi-aarch64 ipxe-qemu qemu-system-gui seabios genisoimage tigervnc-standalone-server x11vnc xvfb x11-apps x11-utils libvncserver-dev
    wimtools
    spice-vdagent socat xclip iproute2
    xdotool strace
    nodejs
    debian-installer-12-netboot-arm64
    desktop-file-utils xdg-utils
)

halvane_install_packages() {
    local missing=()
    local package
    for package in "${HALVANE_PACKAGES[@]}" "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
            missing+=("$package")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "Installing missing packages: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null 2>&1; then
            echo "These Debian packages are missing and sudo is not available: ${missing[*]}" >&2
            echo "Install them as root, then run this command again." >&2
            exit 1
        fi
        sudo=(sudo)
    fi
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
}

# halvane_build <build-dir> [extra cmake arguments…]
halvane_build() {
    local build_dir="$1"
    shift
    halvane_build_target "$build_dir" all "$@"
}

# halvane_build_target <build-dir> <target> [extra cmake arguments…]
halvane_build_target() {
    local build_dir="$1"
    local target="$2"
    shift 2
    # Line tables only: enough for stack traces and sanitizer reports, a fraction of the
    # compile and link time of full debug information.
    local options=(-DHALVANE_DEBUG_INFO=1 "$@")
    if [ ! -f "$build_dir/build.ninja" ]; then
        cmake -S "$HALVANE_ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}"
    else
        # Re-apply the options in case they changed; cheap when nothing did.
        cmake "$build_dir" "${options[@]}" >/dev/null
    fi
    cmake --build "$build_dir" --target "$target"
}

# halvane_mcp_client_dir: where the pinned MCP SDK the automation tests and benchmark run as a
# real client is installed: outside the source tree, so the tree holds only our own files.
halvane_mcp_client_dir() {
    echo "${HALVANE_MCP_CLIENT_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/halvane/mcp-client}"
}

# halvane_install_node_client: installs that SDK (tests/mcp-client/package-lock.json) once per
# lock file; later runs work offline. Every clone shares it: each test process runs its own
# clone's client scripts from a private folder that links them beside the SDK's node_modules.
halvane_install_node_client() {
    local source="$HALVANE_ROOT/tests/mcp-client"
    local folder
    folder="$(halvane_mcp_client_dir)"
    mkdir -p "$folder"
    if [ ! -f "$folder/node_modules/@modelcontextprotocol/sdk/package.json" ] \
        || ! cmp -s "$source/package-lock.json" "$folder/package-lock.json"; then
        # Debian's nodejs comes without npm; a Node.js from elsewhere brings its own, which
        # Debian's npm package would conflict with.
        if ! command -v npm >/dev/null 2>&1; then
            halvane_install_packages npm
        fi
        cp "$source/package.json" "$source/package-lock.json" "$folder/"
        (cd "$folder" && npm ci --no-audit --no-fund --ignore-scripts)
    fi
    # Links an earlier layout kept here, to whichever clone installed last.
    find "$folder" -maxdepth 1 -name '*.mjs' -type l -delete
    export HALVANE_MCP_CLIENT_DIR="$folder"
}
