#pragma once

#include "services/storage/keychain/KeychainStatus.h"

#include <QByteArray>

namespace halvane {

// The answer of a keychain read: the item's data, no such item, or a failure with the status
// of the read.
class KeychainReadResult
{
public:
    enum class Kind { found, notFound, failed };

    static KeychainReadResult found(QByteArray data) { return {Kind::found, std::move(data), KeychainStatus::success}; }
    static KeychainReadResult notFound() { return {Kind::notFound, {}, KeychainStatus::itemNotFound}; }
    static KeychainReadResult failed(qint32 status) { return {Kind::failed, {}, status}; }

    Kind kind() const { return m_kind; }
    bool isFound() const { return m_kind == Kind::found; }
    // The secret; empty unless found.
    const QByteArray &data() const { return m_data; }
    // Success when found, itemNotFound when not found, the read's status when failed.
    qint32 status() const { return m_status; }

    bool operator==(const KeychainReadResult &) const = default;

private:
    KeychainReadResult(Kind kind, QByteArray data, qint32 status)
        : m_kind(kind), m_data(std::move(data)), m_status(status)
    {
    }

    Kind m_kind;
    QByteArray m_data;
    qint32 m_status;
};

} // namespace halvane
