#pragma once

#include "services/storage/keychain/KeychainReadResult.h"

#include <QString>

namespace halvane {

class KeychainStoreProtocol;

// Reads the secret of a pending request with the most precise answer the keychain can give:
// a keychain that tells an unreadable item from a missing one is asked that way, so only a
// definite "no such item" reads as notFound and a locked keyring reads as failed.
KeychainReadResult readSecret(KeychainStoreProtocol &keychain, const QString &service, const QString &account);

} // namespace halvane
