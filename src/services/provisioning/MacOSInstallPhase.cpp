/*
 * Maps each installation stage to the title and detail text the creation wizard shows, translated
 * in the "MacOSInstallPhase" context; a stage's fraction plays no part in either text.
 */
#include "services/provisioning/MacOSInstallPhase.h"

#include <QCoreApplication>

namespace halvane {

namespace {

QString trMacOSInstallPhase(const char *text)
{
    return QCoreApplication::translate("MacOSInstallPhase", text);
}

} // namespace

QString MacOSInstallPhase::localizedTitle() const
{
    switch (m_kind) {
    case Kind::fetchingRestoreImage:
        return trMacOSInstallPhase("Checking Latest macOS Version");
    case Kind::downloadingRestoreImage:
        return trMacOSInstallPhase("Downloading macOS Restore Image");
    case Kind::preparingBundle:
        return trMacOSInstallPhase("Preparing Virtual Machine");
    case Kind::installing:
        return trMacOSInstallPhase("Installing macOS");
    }
    // Reached only for a value outside the listed kinds, and gives an empty string;
    // localizedDetail does the same.
    return {};
}

QString MacOSInstallPhase::localizedDetail() const
{
    switch (m_kind) {
    case Kind::fetchingRestoreImage:
        return trMacOSInstallPhase("Contacting Apple to find the latest supported macOS restore image.");
    case Kind::downloadingRestoreImage:
        return trMacOSInstallPhase("Downloading the macOS IPSW from Apple. This may take a while depending on your network "
                  "speed. The download is cached for future VMs.");
    case Kind::preparingBundle:
        return trMacOSInstallPhase("Creating the virtual machine bundle and auxiliary storage.");
    case Kind::installing:
        return trMacOSInstallPhase("Installing macOS into the virtual machine. Do not quit Halvane during installation.");
    }
    return {};
}

} // namespace halvane
