#pragma once

#include "services/storage/keychain/KeychainLookup.h"

#include <QString>

namespace halvane {

// A keychain that can tell a missing secret from one that is there but cannot be read now.
class KeychainStatusReading
{
public:
    virtual ~KeychainStatusReading() = default;

    virtual KeychainLookup lookup(const QString &service, const QString &account) = 0;
};

} // namespace halvane
