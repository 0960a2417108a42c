/*
 * Maps each named keychain status code to a short English text for logs.
 */
#include "services/storage/keychain/KeychainStatus.h"

namespace halvane::KeychainStatus {

QString description(qint32 status)
{
    // Every named status has its own text; any other value prints with its number, e.g. 7 gives
    // "Unknown keychain status 7.", so codes a backend passes through still show up in the log.
    switch (status) {
    case success: return QStringLiteral("No error.");
    case unimplemented: return QStringLiteral("Function or operation not implemented.");
    case param: return QStringLiteral("One or more parameters passed to a function were not valid.");
    case userCanceled: return QStringLiteral("User canceled the operation.");
    case internalComponent: return QStringLiteral("An internal component failed.");
    case notAvailable: return QStringLiteral("No keychain is available.");
    case authFailed: return QStringLiteral("The user name or passphrase you entered is not correct.");
    case duplicateItem: return QStringLiteral("The specified item already exists in the keychain.");
    case itemNotFound: return QStringLiteral("The specified item could not be found in the keychain.");
    case interactionNotAllowed: return QStringLiteral("User interaction is not allowed.");
    default: return QStringLiteral("Unknown keychain status %1.").arg(status);
    }
}

} // namespace halvane::KeychainStatus
