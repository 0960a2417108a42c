/*
 * Keeps a pending macOS account setup in two parts through PendingSetupStorage: a JSON request
 * file in the VM bundle and a keychain secret. encode() and decode() map a MacProvisioningRequest
 * to and from the four JSON keys, and the password never enters the JSON. load() joins a decoded
 * file with the keychain password. When the keychain reports no usable password, it deletes the
 * file instead.
 */
#include "services/provisioning/GuestProvisioningStore.h"

#include "core/json/JsonCodec.h"
#include "services/storage/keychain/KeychainHelper.h"

#include <QFile>

namespace halvane {

namespace {

const QString FullNameKey = QStringLiteral("fullName");
const QString UsernameKey = QStringLiteral("username");
const QString LogsInAutomaticallyKey = QStringLiteral("logsInAutomatically");
const QString EnablesRemoteLoginKey = QStringLiteral("enablesRemoteLogin");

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

// Every key is required; a missing key or a wrong type throws, and load() treats that as a file it
// leaves alone.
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

GuestProvisioningStore::GuestProvisioningStore(KeychainStoreProtocol &keychain)
    : m_storage(keychain, KeychainHelper::GuestProvisioningService)
{
}

GuestProvisioningStore &GuestProvisioningStore::shared()
{
    // Allocated once and never deleted, so the reference stays valid until the process ends; the
    // function-local static is initialised thread-safely.
    static GuestProvisioningStore *const instance = new GuestProvisioningStore(KeychainHelper::shared());
    return *instance;
}

void GuestProvisioningStore::save(const MacProvisioningDraft &draft, const QUuid &vmID,
                                  const VMBundle &bundle)
{
    // The password goes to the keychain as UTF-8 bytes, and the encoded request goes to the bundle
    // file; the order and rollback are PendingSetupStorage's.
    m_storage.save(vmID, draft.password.toUtf8(), requestFilePath(bundle), encode(draft.request));
}

std::optional<MacGuestProvisioning> GuestProvisioningStore::load(const QUuid &vmID, const VMBundle &bundle)
{
    // Read with a cap of MaximumFileSize (64 KiB); without a readable file the keychain is never
    // queried.
    const std::optional<JsonValue> document = PendingSetupStorage::readRequest(requestFilePath(bundle), MaximumFileSize);
    if (!document)
        return std::nullopt;
    MacProvisioningRequest request;
    try {
        request = decode(*document);
    } catch (const Error &) {
        // Possibly written by a newer build; left for it.
        return std::nullopt;
    }

    // Reached only after the file has decoded, so an undecodable file never leads to a keychain
    // read.
    const KeychainReadResult secret = m_storage.readSecret(vmID);
    const qint32 status = secret.status();
    // Three outcomes: failed keeps the file for a later start, notFound deletes it, and found goes
    // on to turn the secret into text.
    switch (secret.kind()) {
    case KeychainReadResult::Kind::failed:
        // A locked keyring must not cost the account setup: a later start asks again.
        m_logger.error(QStringLiteral("Could not read the provisioning password from the keyring "
                                      "(OSStatus %1); keeping the request")
                           .arg(status));
        return std::nullopt;
    case KeychainReadResult::Kind::notFound:
        dropOrphanedRequest(bundle);
        return std::nullopt;
    case KeychainReadResult::Kind::found:
        break;
    }
    // A secret that passwordText cannot turn into text counts as orphaned, the same as a missing
    // one.
    const std::optional<QString> password = PendingSetupStorage::passwordText(secret.data());
    if (!password) {
        dropOrphanedRequest(bundle);
        return std::nullopt;
    }
    return MacGuestProvisioning{request, *password};
}

void GuestProvisioningStore::discard(const QUuid &vmID, const VMBundle &bundle)
{
    m_storage.discard(vmID, requestFilePath(bundle));
}

void GuestProvisioningStore::dropOrphanedRequest(const VMBundle &bundle) const
{
    // The result of the removal is ignored, and the message is logged either way.
    QFile::remove(requestFilePath(bundle));
    m_logger.info(QStringLiteral("Dropped a provisioning request that has no password (cloned or restored VM)"));
}

} // namespace halvane
