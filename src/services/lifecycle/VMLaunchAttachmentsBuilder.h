#pragma once

#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "engine/VMAttachments.h"
#include "models/VMRecord.h"

#include <QString>
#include <QStringList>

namespace halvane {

class LinuxCloudSetupStoring;
class WindowsSetupStoring;

// Builds what one start of a VM attaches besides its system disk and bundle files, from the
// VM's record just before the launch.
//
// Every host file the record names must still exist; the first missing one ends the build
// with HalvaneError::invalidConfiguration naming it, checked in this order: shared folders,
// the installer image, mounted images, USB storage images. Blank entries are left out of the
// value (the record keeps them). A macOS guest gets no installer image and no mounted
// images, and they are not checked. A Linux guest gets its own staged guest agent folder
// (a staging failure is logged and the start goes on without it) and, while a cloud-init
// request is pending, a freshly built seed disc; with none pending, a seed left by an earlier
// start is removed. A Windows guest booting an installer image with a pending setup draft
// gets the answer file and first-logon script, in memory only: the builder writes no setup
// file of its own.
//
// A copyable value holding no state between calls; each call reads the record and the
// stores afresh. The stores' keychain reads run on the thread pool, so the calling thread's
// event loop stays free.
class VMLaunchAttachmentsBuilder
{
public:
    // The programs the builder runs; tests point them at fakes.
    struct Programs
    {
        QString seedImageTool;
        QString sshKeygen;

        Programs();
    };

    // Both stores must outlive the builder and every build it started (their loads may still
    // be running on the thread pool when a cancelled build has returned).
    VMLaunchAttachmentsBuilder(WindowsSetupStoring &windowsSetupStore,
                               LinuxCloudSetupStoring &cloudSetupStore,
                               Logger logger = Logger(QStringLiteral("VMService")),
                               Programs programs = Programs());

    WindowsSetupStoring &windowsSetupStore() const { return *m_windowsSetupStore; }
    LinuxCloudSetupStoring &cloudSetupStore() const { return *m_cloudSetupStore; }
    const Logger &logger() const { return m_logger; }

    // The attachments of the VM's next launch. Reads the record only before returning the
    // task, so the record may change or go away while the build runs. Throws
    // HalvaneError::invalidConfiguration for a missing host file, whatever the cloud setup
    // store's load throws (HalvaneError::vmStartupFailed when the keychain cannot be read)
    // and whatever building the seed disc throws; CancelledError when cancelled.
    Task<VMAttachments> attachments(const VMRecord &vm) const;

private:
    // Trimmed, non-blank `paths` in their order (duplicates kept), each checked to exist as a
    // file or folder; throws HalvaneError::invalidConfiguration with `missingItemDescription`,
    // ": " and the first trimmed path that does not.
    static QStringList validatedAttachmentPaths(const QStringList &paths,
                                                const QString &missingItemDescription);

    struct Dependencies
    {
        WindowsSetupStoring *windowsSetupStore;
        LinuxCloudSetupStoring *cloudSetupStore;
        Logger logger;
        Programs programs;
    };

    // Static, and taking everything by value, so the build does not depend on the builder
    // object staying alive while it waits.
    static Task<VMAttachments> build(Dependencies dependencies, VMRecord::Fields vm);

    WindowsSetupStoring *m_windowsSetupStore;
    LinuxCloudSetupStoring *m_cloudSetupStore;
    Logger m_logger;
    Programs m_programs;
};

} // namespace halvane
