#pragma once

#include <QString>

namespace halvane {

// crypt(3) password hashes of the SHA-512 kind ("$6$…"), which Linux password files and
// cloud-init accept as they are. The clear-text password is only needed while hashing.
namespace SHA512Crypt {

// The full hash string: "$6$" + salt + "$" + 86 digest characters, with "rounds=N$" after
// "$6$" unless exactly 5000 rounds are asked for. Only the salt's first 16 characters are
// used (and written); rounds are clamped to 1000…999,999,999. Cost grows linearly with the
// rounds, so callers keep them modest.
QString hash(const QString &password, const QString &salt, qint64 rounds);

// 16 characters of crypt's base-64 alphabet from the system's secure random generator.
QString randomSalt();

} // namespace SHA512Crypt

} // namespace halvane
