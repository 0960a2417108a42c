#pragma once

#include <QByteArray>
#include <QString>

namespace halvane {

// The item operations of a platform keychain, on which KeychainHelper builds. Queries name
// the item's class implicitly (generic passwords only), its service and account, whether
// synchronized copies match, and which keychain is searched: the data-protection keychain,
// where every item is written, or the legacy keychain where earlier builds left items.
// Implementations are thread-safe and never log a secret.
class KeychainBackend
{
public:
    enum class Keychain { dataProtection, legacy };
    enum class Synchronizable {
        no,  // only items kept on this device
        yes, // only synchronized items
        any, // both
    };

    struct Query
    {
        QString service;
        QString account;
        Synchronizable synchronizable = Synchronizable::no;
        Keychain keychain = Keychain::dataProtection;
    };

    struct Match
    {
        qint32 status = 0;
        QByteArray data; // only when data was asked for and the status is success
    };

    virtual ~KeychainBackend() = default;

    // Replaces the data of every matching item and makes it readable after the first unlock
    // on this device only; itemNotFound when nothing matches.
    virtual qint32 update(const Query &query, const QByteArray &data) = 0;
    // Adds an item kept on this device only, readable after the first unlock;
    // duplicateItem when such an item exists.
    virtual qint32 add(const Query &item, const QByteArray &data) = 0;
    // The first matching item, with its data when `returnData`; itemNotFound when nothing
    // matches, interactionNotAllowed when the item's data cannot be returned now.
    virtual Match copyMatching(const Query &query, bool returnData) = 0;
    // Deletes every matching item; itemNotFound when nothing matches.
    virtual qint32 remove(const Query &query) = 0;
};

} // namespace halvane
