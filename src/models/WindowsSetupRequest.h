#pragma once

#include "core/json/JsonValue.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace halvane {

// The choices of an unattended Windows installation, kept in the VM's bundle as
// "windows-setup.json" until setup has finished. Never holds the password.
struct WindowsSetupRequest
{
    // The local administrator account setup creates (the wizard passes it trimmed).
    QString username;
    // Image index of the chosen edition in the ISO's install image; none: setup asks.
    std::optional<qint64> editionIndex;
    // Language tag for setup and the installed system; used only when it is a well-formed tag.
    std::optional<QString> language;
    // Windows computer name; the answer file cleans it once more before use.
    std::optional<QString> computerName;
    // true: Windows keeps signing in by itself; false: only for the first logon.
    bool logsInAutomatically = false;

    bool operator==(const WindowsSetupRequest &) const = default;

    // "username" and "logsInAutomatically" always, the optional keys only when set.
    JsonValue toJson() const;
    // Requires "username" and "logsInAutomatically"; unknown keys are ignored. Throws
    // JsonDecodingError for a missing required key or a value of the wrong type.
    static WindowsSetupRequest fromJson(const JsonValue &value, const QStringList &codingPath = {});
};

// A request together with the account password, in clear, as it travels from the creation
// wizard to the setup store (which keeps the password in the keychain, never on disk).
struct WindowsSetupDraft
{
    WindowsSetupRequest request;
    QString password;

    bool operator==(const WindowsSetupDraft &) const = default;
};

} // namespace halvane
