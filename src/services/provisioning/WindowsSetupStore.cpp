#include "services/provisioning/WindowsSetupStore.h"

#include "core/files/FileIO.h"
#include "models/HalvaneError.h"
#include "services/provisioning/WindowsSetupValidation.h"
#include "services/storage/keychain/KeychainHelper.h"

#include <QCoreApplication>
#include <QFile>

namespace halvane {

namespace {

QString setupFilePath(const VMBundle &bundle)
{
    return bundle.filePath(VMBundle::windowsSetupFileName);
}

} // namespace

WindowsSetupStore::WindowsSetupStore(KeychainStoreProtocol &keychain)
    : m_storage(keychain, KeychainHelper::WindowsSetupService)
{
}

WindowsSetupStore &WindowsSetupStore::shared()
{
    static WindowsSetupStore *const instance = new WindowsSetupStore(KeychainHelper::shared());
    return *instance;
}

void WindowsSetupStore::save(const WindowsSetupDraft &draft, const QUuid &vmID, const VMBundle &bundle)
{
    // Owner-only: the account name and computer name are nobody else's business.
    m_storage.save(vmID, draft.password.toUtf8(), setupFilePath(bundle), draft.request.toJson(),
                   files::OwnerReadWrite);
}

std::optional<WindowsSetupRequest> WindowsSetupStore::pendingRequest(const VMBundle &bundle)
{
    const std::optional<JsonValue> document = PendingSetupStorage::readRequest(setupFilePath(bundle), MaximumFileSize);
    if (!document)
        return std::nullopt;
    try {
        return WindowsSetupRequest::fromJson(*document);
    } catch (const Error &) {
        // Possibly written by a newer build; left for it.
        return std::nullopt;
    }
}

std::optional<WindowsSetupDraft> WindowsSetupStore::load(const QUuid &vmID, const VMBundle &bundle)
{
    const std::optional<WindowsSetupRequest> pending = pendingRequest(bundle);
    if (!pending)
        return std::nullopt;
    const WindowsSetupRequest &request = *pending;

    const KeychainReadResult secret = m_storage.readSecret(vmID);
    const qint32 status = secret.status();
    switch (secret.kind()) {
    case KeychainReadResult::Kind::failed:
        // A locked keyring or a Secret Service that has not started yet must not cost the
        // pending setup: the next start asks again.
        m_logger.error(QStringLiteral("Could not read the Windows setup password from the keyring "
                                      "(OSStatus %1); keeping the request")
                           .arg(status));
        // Starting the installer now would run Windows Setup without its answer file, and
        // the unattended setup would be lost for this VM: the start stops here instead.
        throw HalvaneError::vmStartupFailed(
            QCoreApplication::translate("WindowsSetupStore",
                                        "Could not read the Windows account password from the keyring "
                                        "(OSStatus %1). Unlock the keyring and start the VM again.")
                .arg(status));
    case KeychainReadResult::Kind::notFound:
        dropOrphanedRequest(bundle);
        return std::nullopt;
    case KeychainReadResult::Kind::found:
        break;
    }
    const std::optional<QString> password = PendingSetupStorage::passwordText(secret.data());
    if (!password) {
        dropOrphanedRequest(bundle);
        return std::nullopt;
    }
    // Only a damaged or hand-edited bundle holds values the setup form refuses; such values
    // would make an answer file Windows Setup cannot read, so the request is kept but not used.
    std::optional<QString> problem = WindowsSetupValidation::usernameProblem(request.username);
    if (!problem)
        problem = WindowsSetupValidation::passwordProblem(*password);
    if (problem) {
        m_logger.error(QStringLiteral("Not using the pending Windows setup: %1").arg(*problem));
        return std::nullopt;
    }
    return WindowsSetupDraft{request, *password};
}

void WindowsSetupStore::discard(const QUuid &vmID, const VMBundle &bundle)
{
    m_storage.discard(vmID, setupFilePath(bundle));
}

void WindowsSetupStore::dropOrphanedRequest(const VMBundle &bundle) const
{
    QFile::remove(setupFilePath(bundle));
    m_logger.info(QStringLiteral("Dropped a Windows setup request that has no password (cloned or restored VM)"));
}

} // namespace halvane
