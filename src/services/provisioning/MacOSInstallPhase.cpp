#include "services/provisioning/MacOSInstallPhase.h"

#include <QCoreApplication>

namespace halvane {

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("MacOSInstallPhase", text);
}

} // namespace

QString MacOSInstallPhase::localizedTitle() const
{
    switch (m_kind) {
    case Kind::fetchingRestoreImage:
        return tr("Checking Latest macOS Version");
    case Kind::downloadingRestoreImage:
        return tr("Downloading macOS Restore Image");
    case Kind::preparingBundle:
        return tr("Preparing Virtual Machine");
    case Kind::installing:
        return tr("Installing macOS");
    }
    return {};
}

QString MacOSInstallPhase::localizedDetail() const
{
    switch (m_kind) {
    case Kind::fetchingRestoreImage:
        return tr("Contacting Apple to find the latest supported macOS restore image.");
    case Kind::downloadingRestoreImage:
        return tr("Downloading the macOS IPSW from Apple. This may take a while depending on your network "
                  "speed. The download is cached for future VMs.");
    case Kind::preparingBundle:
        return tr("Creating the virtual machine bundle and auxiliary storage.");
    case Kind::installing:
        return tr("Installing macOS into the virtual machine. Do not quit Halvane during installation.");
    }
    return {};
}

} // namespace halvane
