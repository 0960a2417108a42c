#include "services/provisioning/WindowsSetupStore.h"

#include "core/files/FileIO.h"
#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "models/HalvaneError.h"
#include "services/storage/keychain/KeychainHelper.h"
#include "services/storage/keychain/KeychainSecretRead.h"
#include "services/storage/keychain/KeychainStatusReading.h"
#include "services/storage/keychain/KeychainStoreProtocol.h"

#include <QCoreApplication>
#include <QFile>
#include <QUtf8StringView>

namespace halvane {

namespace {

QString account(const QUuid &vmID)
{
    return jsonText::fromUuid(vmID);
}

QString setupFilePath(const VMBundle &bundle)
{
    return bundle.filePath(VMBundle::windowsSetupFileName);
}

} // namespace

WindowsSetupStore::WindowsSetupStore(KeychainStoreProtocol &keychain) : m_keychain(keychain) {}

WindowsSetupStore &WindowsSetupStore::shared()
{
    static WindowsSetupStore *const instance = new WindowsSetupStore(KeychainHelper::shared());
    return *instance;
}

void WindowsSetupStore::save(const WindowsSetupDraft &draft, const QUuid &vmID, const VMBundle &bundle)
{
    const qint32 status =
        m_keychain.save(KeychainHelper::WindowsSetupService, account(vmID), draft.password.toUtf8());
    if (status != KeychainStatus::success) {
        throw HalvaneError::vmCreationFailed(
            QCoreApplication::translate("WindowsSetupStore",
                                        "Could not save the account password to the Keychain (OSStatus %1).")
                .arg(status));
    }
    try {
        // Owner-only: the account name and computer name are nobody else's business.
        writeJsonFile(setupFilePath(bundle), draft.request.toJson(), files::OwnerReadWrite,
                      JsonFormat::Compact);
    } catch (...) {
        m_keychain.remove(KeychainHelper::WindowsSetupService, account(vmID));
        throw;
    }
}

std::optional<WindowsSetupDraft> WindowsSetupStore::load(const QUuid &vmID, const VMBundle &bundle)
{
    QByteArray contents;
    try {
        contents = files::read(setupFilePath(bundle), MaximumFileSize);
    } catch (const FileError &) {
        return std::nullopt;
    }

    WindowsSetupRequest request;
    try {
        request = WindowsSetupRequest::fromJson(parseJson(contents));
    } catch (const Error &) {
        // Possibly written by a newer build; left for it.
        return std::nullopt;
    }

    const KeychainReadResult secret = readSecret(m_keychain, KeychainHelper::WindowsSetupService, account(vmID));
    const qint32 status = secret.status();
    const QByteArray password = secret.data();
    switch (secret.kind()) {
    case KeychainReadResult::Kind::failed:
        // A locked keyring or a Secret Service that has not started yet must not cost the
        // pending setup: the next start asks again.
        m_logger.error(QStringLiteral("Could not read the Windows setup password from the Keychain "
                                      "(OSStatus %1); keeping the request")
                           .arg(status));
        // Starting the installer now would run Windows Setup without its answer file, and
        // the unattended setup would be lost for this VM: the start stops here instead.
        throw HalvaneError::vmStartupFailed(
            QCoreApplication::translate("WindowsSetupStore",
                                        "Could not read the Windows account password from the Keychain "
                                        "(OSStatus %1). Unlock the keyring and start the VM again.")
                .arg(status));
    case KeychainReadResult::Kind::notFound:
        dropOrphanedRequest(bundle);
        return std::nullopt;
    case KeychainReadResult::Kind::found:
        break;
    }
    if (!QUtf8StringView(password).isValidUtf8()) {
        dropOrphanedRequest(bundle);
        return std::nullopt;
    }
    return WindowsSetupDraft{request, QString::fromUtf8(password)};
}

void WindowsSetupStore::discard(const QUuid &vmID, const VMBundle &bundle)
{
    m_keychain.remove(KeychainHelper::WindowsSetupService, account(vmID));
    QFile::remove(setupFilePath(bundle));
}

void WindowsSetupStore::dropOrphanedRequest(const VMBundle &bundle) const
{
    QFile::remove(setupFilePath(bundle));
    m_logger.info(QStringLiteral("Dropped a Windows setup request that has no password (cloned or restored VM)"));
}

} // namespace halvane
