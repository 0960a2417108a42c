/*
 * Picks the most precise read a keychain offers: lookup() when the store also implements
 * KeychainStatusReading, otherwise readResult(). A lookup answer is converted kind for kind.
 */
#include "services/storage/keychain/KeychainSecretRead.h"

#include "services/storage/keychain/KeychainLookup.h"
#include "services/storage/keychain/KeychainStatusReading.h"
#include "services/storage/keychain/KeychainStoreProtocol.h"

namespace halvane {

KeychainReadResult readSecret(KeychainStoreProtocol &keychain, const QString &service, const QString &account)
{
    if (auto *statusReading = dynamic_cast<KeychainStatusReading *>(&keychain)) {
        const KeychainLookup result = statusReading->lookup(service, account);
        switch (result.kind()) {
        case KeychainLookup::Kind::found:
            return KeychainReadResult::found(result.data());
        case KeychainLookup::Kind::notFound:
            return KeychainReadResult::notFound();
        // A failed lookup keeps its status, e.g. interactionNotAllowed for an item that exists but
        // cannot be read now.
        case KeychainLookup::Kind::failed:
            break;
        }
        return KeychainReadResult::failed(result.status());
    }
    return keychain.readResult(service, account);
}

} // namespace halvane
