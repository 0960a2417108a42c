#include "utilities/SHA512Crypt.h"

#include "utilities/TextCharacters.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <algorithm>
#include <array>
#include <initializer_list>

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

} // namespace

QString hash(const QString &password, const QString &salt, qint64 rounds)
{
    const QByteArray key = password.toUtf8();
    const QString usedSalt = TextCharacters::leading(salt, maximumSaltCharacters);
    const QByteArray saltBytes = usedSalt.toUtf8();
    const qint64 effectiveRounds = std::clamp(rounds, minimumRounds, maximumRounds);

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

    QString result = QStringLiteral("$6$");
    if (rounds != defaultRounds)
        result += QStringLiteral("rounds=%1$").arg(effectiveRounds);
    result += usedSalt;
    result += u'$';
    result += QString::fromLatin1(encode(digestC));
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
