#pragma once

#include "services/storage/keychain/KeychainStatus.h"

#include <QByteArray>

namespace halvane {

// The answer of a keychain lookup. Like KeychainReadResult, except that an item that exists
// but whose data cannot be read now is `failed` (with interactionNotAllowed when nothing more
// precise is known), never `notFound`: callers keep what depends on such a secret.
class KeychainLookup
{
public:
    enum class Kind { found, notFound, failed };

    static KeychainLookup found(QByteArray data) { return {Kind::found, std::move(data), KeychainStatus::success}; }
    static KeychainLookup notFound() { return {Kind::notFound, {}, KeychainStatus::itemNotFound}; }
    static KeychainLookup failed(qint32 status) { return {Kind::failed, {}, status}; }

    Kind kind() const { return m_kind; }
    bool isFound() const { return m_kind == Kind::found; }
    const QByteArray &data() const { return m_data; }
    qint32 status() const { return m_status; }

    bool operator==(const KeychainLookup &) const = default;

private:
    KeychainLookup(Kind kind, QByteArray data, qint32 status)
        : m_kind(kind), m_data(std::move(data)), m_status(status)
    {
    }

    Kind m_kind;
    QByteArray m_data;
    qint32 m_status;
};

} // namespace halvane
