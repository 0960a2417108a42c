#pragma once

#include <QString>

namespace halvane {

// The two generated texts of an unattended Windows installation, carried in the launch
// attachments to the engine, which puts them on the setup disc.
struct WindowsSetupFiles
{
    QString autounattendXML;  // "Autounattend.xml", written as UTF-8
    QString firstLogonScript; // "Halvane-FirstLogon.cmd", plain ASCII with CR LF line ends

    bool operator==(const WindowsSetupFiles &) const = default;
};

} // namespace halvane
