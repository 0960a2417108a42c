# Registers Halvane for the current user: its desktop entry (with Exec pointing at the given
# program) in $XDG_DATA_HOME/applications and the handler of halvane:// links. The open-at-login
# entry copies this same file.
#   halvane_register_desktop_entry <absolute path of the halvane program>

# One argument quoted for an Exec key: inside double quotes, ", `, $ and \ take a backslash
# (the freedesktop Desktop Entry rules for the Exec key), and then, as in every string value, each
# backslash is written twice.
halvane_desktop_exec_quote() {
    local value=$1
    value=${value//\\/\\\\}
    value=${value//\"/\\\"}
    value=${value//\`/\\\`}
    value=${value//\$/\\\$}
    value=${value//\\/\\\\}
    printf '"%s"' "$value"
}

halvane_register_desktop_entry() {
    local program=$1
    local root
    root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
    local applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
    mkdir -p "$applications"
    # A literal % in the path is written %% so it is not read as a field code.
    local quoted
    quoted="$(halvane_desktop_exec_quote "$program")"
    quoted=${quoted//%/%%}
    local temporary
    temporary="$(mktemp "$applications/.halvane.desktop.XXXXXX")"
    # awk -v would undo the backslashes; the line goes through the environment instead.
    HALVANE_EXEC_LINE="Exec=$quoted %u" awk '/^Exec=/ { print ENVIRON["HALVANE_EXEC_LINE"]; next } { print }' \
        "$root/resources/halvane.desktop" >"$temporary"
    mv -f "$temporary" "$applications/halvane.desktop"
    # The entry's Icon=halvane, from the user's own icon theme folder.
    local icons="${XDG_DATA_HOME:-$HOME/.local/share}/icons/hicolor/scalable/apps"
    mkdir -p "$icons"
    temporary="$(mktemp "$icons/.halvane.svg.XXXXXX")"
    cp "$root/resources/halvane.svg" "$temporary"
    chmod 644 "$temporary"
    mv -f "$temporary" "$icons/halvane.svg"
    if command -v xdg-mime >/dev/null 2>&1; then
        xdg-mime default halvane.desktop x-scheme-handler/halvane || true
    fi
    if command -v update-desktop-database >/dev/null 2>&1; then
        update-desktop-database -q "$applications" || true
    fi
}
