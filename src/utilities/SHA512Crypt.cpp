#include "utilities/SHA512Crypt.h"

#include "utilities/TextCharacters.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>

#include <crypt.h>

namespace halvane::SHA512Crypt {

namespace {

constexpr char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr qsizetype maximumSaltCharacters = 16;
constexpr qint64 defaultRounds = 5000;
constexpr qint64 minimumRounds = 1000;
constexpr qint64 maximumRounds = 999'999'999;
constexpr qsizetype digestLength = 64;

// The byte triples of the final digest in the order the scheme writes them.
constexpr std::array<std::array<int, 3>, 21> encodingOrder = {{
    {0, 21, 42},  {22, 43, 1},  {44, 2, 23},  {3, 24, 45},  {25, 46, 4},  {47, 5, 26},
    {6, 27, 48},  {28, 49, 7},  {50, 8, 29},  {9, 30, 51},  {31, 52, 10}, {53, 11, 32},
    {12, 33, 54}, {34, 55, 13}, {56, 14, 35}, {15, 36, 57}, {37, 58, 16}, {59, 17, 38},
    {18, 39, 60}, {40, 61, 19}, {62, 20, 41},
}};

void appendBase64(QByteArray &out, quint32 value, int characters)
{
    for (int i = 0; i < characters; ++i) {
        out.append(alphabet[value & 0x3f]);
        value >>= 6;
    }
}

QByteArray encode(const QByteArray &digest)
{
    const auto byte = [&digest](int index) { return quint32(quint8(digest.at(index))); };
    QByteArray out;
    out.reserve(86);
    for (const auto &triple : encodingOrder)
        appendBase64(out, (byte(triple[0]) << 16) | (byte(triple[1]) << 8) | byte(triple[2]), 4);
    appendBase64(out, byte(63), 2);
    return out;
}

// `pattern` repeated and cut to `length` bytes.
QByteArray repeatedTo(const QByteArray &pattern, qsizetype length)
{
    QByteArray out;
    out.reserve(length);
    while (out.size() + pattern.size() <= length)
        out.append(pattern);
    out.append(pattern.left(length - out.size()));
    return out;
}

// The scheme computed here with Qt's SHA-512, for what libcrypt does not take: passwords of
// 512 bytes and more or with a NUL byte, and salts outside crypt's alphabet. Returns the 86
// digest characters.
QByteArray inProcessDigest(const QByteArray &key, const QByteArray &saltBytes, qint64 effectiveRounds)
{
    QCryptographicHash context(QCryptographicHash::Sha512);
    const auto sha = [&context](std::initializer_list<const QByteArray *> parts) {
        context.reset();
        for (const QByteArray *part : parts)
            context.addData(*part);
        return context.result();
    };

    const QByteArray digestB = sha({&key, &saltBytes, &key});

    context.reset();
    context.addData(key);
    context.addData(saltBytes);
    context.addData(repeatedTo(digestB, key.size()));
    for (qsizetype bits = key.size(); bits > 0; bits >>= 1)
        context.addData((bits & 1) ? digestB : key);
    const QByteArray digestA = context.result();

    context.reset();
    for (qsizetype i = 0; i < key.size(); ++i)
        context.addData(key);
    const QByteArray sequenceP = repeatedTo(context.result(), key.size());

    context.reset();
    for (int i = 0; i < 16 + int(quint8(digestA.at(0))); ++i)
        context.addData(saltBytes);
    const QByteArray sequenceS = repeatedTo(context.result(), saltBytes.size());

    QByteArray digestC = digestA;
    for (qint64 round = 0; round < effectiveRounds; ++round) {
        context.reset();
        context.addData((round & 1) ? sequenceP : digestC);
        if (round % 3 != 0)
            context.addData(sequenceS);
        if (round % 7 != 0)
            context.addData(sequenceP);
        context.addData((round & 1) ? digestC : sequenceP);
        digestC = context.result();
    }
    Q_ASSERT(digestC.size() == digestLength);
    return encode(digestC);
}

bool isInAlphabet(const QByteArray &bytes)
{
    return std::all_of(bytes.cbegin(), bytes.cend(), [](char c) {
        return c != '\0' && std::strchr(alphabet, c) != nullptr;
    });
}

// The same scheme from the system's crypt library (its SHA-512 is about twice as fast as
// Qt's), given the setting `prefix` ("$6$[rounds=N$]salt"). Nothing when the library refuses
// the input or answers in a shape other than the scheme's.
std::optional<QByteArray> libcryptDigest(const QByteArray &key, const QByteArray &prefix)
{
    // libcrypt reads both as C strings, refuses passphrases of CRYPT_MAX_PASSPHRASE_SIZE bytes
    // and more, and salt characters outside the alphabet.
    if (key.size() >= CRYPT_MAX_PASSPHRASE_SIZE || key.contains('\0'))
        return std::nullopt;
    // One work area per thread, kept like crypt_r's callers keep theirs (32 KiB: too large to
    // put on every call's stack or into every thread's static storage). libcrypt wipes the
    // part that holds state derived from the password before it returns.
    thread_local const std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
    const char *result = crypt_rn(key.constData(), prefix.constData(), data.get(), int(sizeof(crypt_data)));
    std::optional<QByteArray> digest;
    if (result) {
        const qsizetype length = qsizetype(std::strlen(result));
        if (length == prefix.size() + 1 + 86 && std::memcmp(result, prefix.constData(), size_t(prefix.size())) == 0
            && result[prefix.size()] == '$')
            digest = QByteArray(result + prefix.size() + 1, 86);
    }
    return digest;
}

} // namespace

QString hash(const QString &password, const QString &salt, qint64 rounds)
{
    const QByteArray key = password.toUtf8();
    const QString usedSalt = TextCharacters::leading(salt, maximumSaltCharacters);
    const QByteArray saltBytes = usedSalt.toUtf8();
    const qint64 effectiveRounds = std::clamp(rounds, minimumRounds, maximumRounds);

    QByteArray prefix = QByteArrayLiteral("$6$");
    if (rounds != defaultRounds)
        prefix += "rounds=" + QByteArray::number(effectiveRounds) + '$';

    std::optional<QByteArray> digest;
    if (isInAlphabet(saltBytes))
        digest = libcryptDigest(key, prefix + saltBytes);
    if (!digest)
        digest = inProcessDigest(key, saltBytes, effectiveRounds);

    QString result = QString::fromLatin1(prefix);
    result += usedSalt;
    result += u'$';
    result += QString::fromLatin1(*digest);
    return result;
}

QString randomSalt()
{
    std::array<quint32, 4> words;
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    QString salt;
    salt.reserve(16);
    for (quint32 word : words) {
        // Four bytes per word; 256 is a multiple of 64, so every character is equally likely.
        for (int shift = 0; shift < 32; shift += 8)
            salt += QLatin1Char(alphabet[((word >> shift) & 0xff) % 64]);
    }
    return salt;
}

} // namespace halvane::SHA512Crypt
