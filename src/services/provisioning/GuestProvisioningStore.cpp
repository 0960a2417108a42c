#include "services/provisioning/GuestProvisioningStore.h"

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

const QString FullNameKey = QStringLiteral("fullName");
const QString UsernameKey = QStringLiteral("username");
const QString LogsInAutomaticallyKey = QStringLiteral("logsInAutomatically");
const QString EnablesRemoteLoginKey = QStringLiteral("enablesRemoteLogin");

QString account(const QUuid &vmID)
{
    return jsonText::fromUuid(vmID);
}

QString requestFilePath(const VMBundle &bundle)
{
    return bundle.filePath(VMBundle::provisioningFileName);
}

JsonValue encode(const MacProvisioningRequest &request)
{
    return JsonObjectBuilder()
        .set(FullNameKey, JsonValue(request.fullName))
        .set(UsernameKey, JsonValue(request.username))
        .set(LogsInAutomaticallyKey, JsonValue(request.logsInAutomatically))
        .set(EnablesRemoteLoginKey, JsonValue(request.enablesRemoteLogin))
        .value();
}

MacProvisioningRequest decode(const JsonValue &value)
{
    const JsonObjectReader reader(value);
    MacProvisioningRequest request;
    request.fullName = reader.required<QString>(FullNameKey);
    request.username = reader.required<QString>(UsernameKey);
    request.logsInAutomatically = reader.required<bool>(LogsInAutomaticallyKey);
    request.enablesRemoteLogin = reader.required<bool>(EnablesRemoteLoginKey);
    return request;
}

} // namespace

GuestProvisioningStore::GuestProvisioningStore(KeychainStoreProtocol &keychain) : m_keychain(keychain) {}

GuestProvisioningStore &GuestProvisioningStore::shared()
{
    static GuestProvisioningStore *const instance = new GuestProvisioningStore(KeychainHelper::shared());
    return *instance;
}

void GuestProvisioningStore::save(const MacProvisioningDraft &draft, const QUuid &vmID,
                                  const VMBundle &bundle)
{
    const qint32 status = m_keychain.save(KeychainHelper::GuestProvisioningService, account(vmID),
                                          draft.password.toUtf8());
    if (status != KeychainStatus::success) {
        throw HalvaneError::vmCreationFailed(
            QCoreApplication::translate("GuestProvisioningStore",
                                        "Could not save the account password to the Keychain (OSStatus %1).")
                .arg(status));
    }
    try {
        writeJsonFile(requestFilePath(bundle), encode(draft.request), std::nullopt, JsonFormat::Compact);
    } catch (...) {
        m_keychain.remove(KeychainHelper::GuestProvisioningService, account(vmID));
        throw;
    }
}

std::optional<MacGuestProvisioning> GuestProvisioningStore::load(const QUuid &vmID, const VMBundle &bundle)
{
    QByteArray contents;
    try {
        contents = files::read(requestFilePath(bundle), MaximumFileSize);
    } catch (const FileError &) {
        return std::nullopt;
    }

    MacProvisioningRequest request;
    try {
        request = decode(parseJson(contents));
    } catch (const Error &) {
        // Possibly written by a newer build; left for it.
        return std::nullopt;
    }

    const KeychainReadResult secret = readSecret(m_keychain, KeychainHelper::GuestProvisioningService, account(vmID));
    const qint32 status = secret.status();
    const QByteArray password = secret.data();
    switch (secret.kind()) {
    case KeychainReadResult::Kind::failed:
        // A locked keyring must not cost the account setup: a later start asks again.
        m_logger.error(QStringLiteral("Could not read the provisioning password from the Keychain "
                                      "(OSStatus %1); keeping the request")
                           .arg(status));
        return std::nullopt;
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
    return MacGuestProvisioning{request, QString::fromUtf8(password)};
}

void GuestProvisioningStore::discard(const QUuid &vmID, const VMBundle &bundle)
{
    m_keychain.remove(KeychainHelper::GuestProvisioningService, account(vmID));
    QFile::remove(requestFilePath(bundle));
}

void GuestProvisioningStore::dropOrphanedRequest(const VMBundle &bundle) const
{
    QFile::remove(requestFilePath(bundle));
    m_logger.info(QStringLiteral("Dropped a provisioning request that has no password (cloned or restored VM)"));
}

} // namespace halvane
