#pragma once

#include "models/WindowsSetupRequest.h"

#include <QString>

namespace halvane {

// The two files that let Windows install itself without questions: the answer file
// "Autounattend.xml", which Windows Setup reads from the root of the setup disc, and the
// first-logon script "Halvane-FirstLogon.cmd", which the answer file runs when the new
// account first signs in. Both find the other discs by probing drive letters D to Z and take
// the first drive that holds the expected file and whose volume label is (or starts with) the
// one Halvane gives that disc, so a disc image of the user's own that carries a file of the
// same name is not run.
namespace WindowsUnattend {

// Volume label of the disc that carries the two generated files; the engine must build the
// setup disc with exactly this label.
inline constexpr char setupDiscVolumeLabel[] = "HLVSETUP";
// The drivers disc the VM has in its drive during setup, which decides the drivers steps.
struct DriversDisc
{
    enum class Kind {
        none,        // no disc: no drivers step at all
        driversOnly, // a virtio-win disc: the drivers in one folder per driver
    };

    Kind kind = Kind::driversOnly;
    // The disc's volume label; a driversOnly disc is recognised by it when it is made of
    // letters, digits, ".", "_" and "-" only (else by its NetKVM folder alone).
    QString volumeLabel;

    bool operator==(const DriversDisc &) const = default;
};

// The answer file (UTF-8, line feeds). Every value taken from the request or the password
// is XML-escaped. Contains the password in clear: it belongs on the VM's setup disc only.
// The drivers disc's drivers are loaded before the installed system first boots, when there
// is a disc.
QString autounattendXML(const WindowsSetupRequest &request, const QString &password,
                        const DriversDisc &driversDisc = {});

// The first-logon script: plain ASCII, CR LF line ends. With `keepsAutomaticLogon` false it
// ends the automatic sign-in after this first logon. It installs nothing: the drivers came in
// during setup, and Halvane has no guest tools for Windows.
QString firstLogonScript(bool keepsAutomaticLogon);

// "&", "<", ">", '"' and "'" as XML entities; every other character kept.
QString xmlEscape(const QString &text);

} // namespace WindowsUnattend

} // namespace halvane
