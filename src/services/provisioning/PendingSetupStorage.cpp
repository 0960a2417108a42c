/*
 * Keeps a VM's pending setup in two halves: a JSON request file and a secret stored in the
 * keychain under one service, with an account derived from the VM's identifier. Saving writes the
 * secret first and the file second, and removes the secret again if the file write throws, so a
 * failed save leaves no keychain item without its file. Reading returns each half separately and
 * leaves the meaning of a missing half to the caller. Discarding removes both halves and ignores
 * what the removals answer.
 */
#include "services/provisioning/PendingSetupStorage.h"

#include "core/files/FileIO.h"
#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "core/text/StrictUtf8.h"
#include "models/HalvaneError.h"
#include "services/storage/keychain/KeychainSecretRead.h"
#include "services/storage/keychain/KeychainStatus.h"
#include "services/storage/keychain/KeychainStoreProtocol.h"

#include <QCoreApplication>
#include <QFile>

namespace halvane {

PendingSetupStorage::PendingSetupStorage(KeychainStoreProtocol &keychain, QString service)
    : m_keychain(keychain), m_service(std::move(service))
{
}

QString PendingSetupStorage::account(const QUuid &vmID)
{
    return jsonText::fromUuid(vmID);
}

void PendingSetupStorage::save(const QUuid &vmID, const QByteArray &secret, const QString &filePath,
                               const JsonValue &request, std::optional<QFileDevice::Permissions> permissions) const
{
    // A non-success status stops here, before any file is written.
    const qint32 status = m_keychain.save(m_service, account(vmID), secret);
    if (status != KeychainStatus::success) {
        throw HalvaneError::vmCreationFailed(
            QCoreApplication::translate("PendingSetupStorage",
                                        "Could not save the account password to the keyring (OSStatus %1).")
                .arg(status));
    }
    try {
        writeJsonFile(filePath, request, permissions, JsonFormat::Compact);
    } catch (...) {
        // The file write threw, so the secret just stored is removed, and the original exception
        // is rethrown unchanged.
        m_keychain.remove(m_service, account(vmID));
        throw;
    }
}

std::optional<JsonValue> PendingSetupStorage::readRequest(const QString &filePath, qint64 limit)
{
    try {
        return parseJson(files::read(filePath, limit));
    } catch (const Error &) {
        return std::nullopt;
    }
}

KeychainReadResult PendingSetupStorage::readSecret(const QUuid &vmID) const
{
    return halvane::readSecret(m_keychain, m_service, account(vmID));
}

std::optional<QString> PendingSetupStorage::passwordText(const QByteArray &secret)
{
    return decodeStrictUtf8(secret);
}

void PendingSetupStorage::discard(const QUuid &vmID, const QString &filePath) const
{
    // The results of both removals are ignored, so this can be called when either half is already
    // gone.
    m_keychain.remove(m_service, account(vmID));
    QFile::remove(filePath);
}

} // namespace halvane
