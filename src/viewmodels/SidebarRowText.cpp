/*
 * Builds the texts of a VM's row in the sidebar from its record. specSummary joins the system
 * name, the pluralised core count and the formatted memory with a middle dot, and
 * primaryActionHint picks the start or stop tooltip from the status.
 */
#include "viewmodels/SidebarRowText.h"

#include "models/VMRecord.h"
#include "utilities/ByteCountFormatter.h"
#include "utilities/PluralText.h"

#include <QCoreApplication>

namespace halvane {

QString SidebarRowText::specSummary(const VMRecord &vm)
{
    const QString separator = QStringLiteral(" \u00B7 ");
    const QString cores = pluralText("VMListRow", "%n core", "%n cores", vm.cpuCount());
    // Megabytes become bytes in 64 bits: 4096 MB is 4294967296 bytes, more than a 32-bit int
    // holds.
    const QString memory = ByteCountFormatter::string(qint64(vm.memoryMB()) * 1048576,
                                                      ByteCountFormatter::CountStyle::Memory);
    return vm.listOSDisplayName() + separator + cores + separator + memory;
}

QString SidebarRowText::primaryActionHint(const VMRecord &vm)
{
    switch (vm.status()) {
    case VMStatus::stopped:
        // A stopped VM that still has an installer image pending offers to start the installer.
        return vm.hasPendingInstallerImage() ? QCoreApplication::translate("VMListRow", "Start Installer")
                                             : QCoreApplication::translate("VMListRow", "Start VM");
    case VMStatus::starting:
        return QCoreApplication::translate("VMListRow", "VM is starting");
    case VMStatus::running:
    case VMStatus::paused:
    case VMStatus::error:
        break;
    }
    // Running, paused and error, and any value outside the enum, all offer Stop VM.
    return QCoreApplication::translate("VMListRow", "Stop VM");
}

} // namespace halvane
