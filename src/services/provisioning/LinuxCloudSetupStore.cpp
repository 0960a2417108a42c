#include "services/provisioning/LinuxCloudSetupStore.h"

#include "core/logging/Logger.h"
#include "models/HalvaneError.h"
#include "services/provisioning/LinuxCloudSetupValidation.h"
#include "services/storage/keychain/KeychainHelper.h"
#include "utilities/SHA512Crypt.h"

#include <QCoreApplication>
#include <QFile>

namespace halvane {

namespace {

// A request is a few hundred bytes; anything far larger is not one of ours.
constexpr qint64 maximumRequestFileSize = 64 * 1024;

const Logger &linuxCloudSetupStoreLogger()
{
    static const Logger log(QStringLiteral("LinuxCloudSetupStore"));
    return log;
}

QString trLinuxCloudSetupStore(const char *text)
{
    return QCoreApplication::translate("LinuxCloudSetupStore", text);
}

QString trimmedSetupField(const QString &text)
{
    const auto isBlank = [](QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; };
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isBlank(text.at(start)))
        ++start;
    while (end > start && isBlank(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

std::optional<QString> passwordHash(const QByteArray &data)
{
    std::optional<QString> text = PendingSetupStorage::passwordText(data);
    if (!text || !text->startsWith(QStringLiteral("$6$")))
        return std::nullopt;
    return text;
}

} // namespace

LinuxCloudSetupStore::LinuxCloudSetupStore(KeychainStoreProtocol &keychain)
    : m_storage(keychain, KeychainHelper::LinuxCloudSetupService)
{
}

LinuxCloudSetupStore &LinuxCloudSetupStore::shared()
{
    static LinuxCloudSetupStore store(KeychainHelper::shared());
    return store;
}

void LinuxCloudSetupStore::save(const LinuxCloudSetupDraft &draft, const QUuid &vmID,
                                const VMBundle &bundle)
{
    // A password the guest cannot hash would make an account that never logs in.
    if (const auto problem = LinuxCloudSetupValidation::passwordProblem(draft.password))
        throw HalvaneError::vmCreationFailed(*problem);
    const QString hash = SHA512Crypt::hash(draft.password, SHA512Crypt::randomSalt(), hashRounds);
    // The rules judge the name without the spaces around it, so that is the name to keep.
    LinuxCloudSetupRequest request = draft.request;
    request.username = trimmedSetupField(request.username);
    m_storage.save(vmID, hash.toUtf8(), bundle.filePath(VMBundle::cloudInitFileName), request.toJson());
}

std::optional<PendingLinuxCloudSetup> LinuxCloudSetupStore::load(const QUuid &vmID,
                                                                  const VMBundle &bundle)
{
    const QString path = bundle.filePath(VMBundle::cloudInitFileName);
    const std::optional<JsonValue> document = PendingSetupStorage::readRequest(path, maximumRequestFileSize);
    if (!document)
        return std::nullopt;
    LinuxCloudSetupRequest request;
    try {
        request = LinuxCloudSetupRequest::fromJson(*document);
    } catch (const Error &) {
        return std::nullopt;
    }
    // The file lies in a folder the user can edit; what reaches a guest's first boot as root
    // must still follow the rules the wizard enforced.
    if (const auto problem = LinuxCloudSetupValidation::requestProblem(request)) {
        linuxCloudSetupStoreLogger().warning(QStringLiteral("Ignored a cloud-init request that breaks the setup rules: %1")
                             .arg(*problem));
        return std::nullopt;
    }

    const KeychainReadResult item = m_storage.readSecret(vmID);
    if (item.kind() == KeychainReadResult::Kind::failed) {
        // A locked or unreachable keyring says nothing about the request: keep it for the
        // next start instead of losing the first-boot setup.
        linuxCloudSetupStoreLogger().error(QStringLiteral("Could not read the password hash of the cloud-init request "
                                      "of %1 (status %2)")
                           .arg(PendingSetupStorage::account(vmID))
                           .arg(item.status()));
        throw HalvaneError::vmStartupFailed(
            trLinuxCloudSetupStore("Could not read the Linux account password from the keyring (OSStatus %1). "
               "Unlock the keyring and start the VM again.")
                .arg(item.status()));
    }
    if (item.isFound()) {
        if (const auto hash = passwordHash(item.data()))
            return PendingLinuxCloudSetup{request, *hash};
    }
    QFile::remove(path);
    linuxCloudSetupStoreLogger().info(QStringLiteral("Dropped a cloud-init request that has no password hash (cloned or "
                                 "restored VM)"));
    return std::nullopt;
}

void LinuxCloudSetupStore::discard(const QUuid &vmID, const VMBundle &bundle)
{
    m_storage.discard(vmID, bundle.filePath(VMBundle::cloudInitFileName));
}

} // namespace halvane
