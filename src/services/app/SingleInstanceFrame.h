#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QStringList>

namespace halvane {

// The messages a second start of the application sends to the running one: a 4-byte
// big-endian length, then that many bytes of a compact JSON array of strings (the second
// start's arguments). The decoder is pure and incremental, so the socket code only feeds it.
namespace SingleInstanceFrame {

constexpr qsizetype headerSize = 4;
// Longest payload either side accepts; a longer length field is a protocol error before
// anything of it is buffered.
constexpr qsizetype maximumPayloadSize = 64 * 1024;

// Empty when the arguments do not fit into maximumPayloadSize.
QByteArray encode(const QStringList &arguments);

struct Decoded
{
    enum class Status {
        needMore, // `needed` more bytes at least
        message,  // `arguments` from the first `consumed` bytes
        invalid,  // a length over the cap, or a payload that is not an array of strings
    };
    Status status = Status::needMore;
    QStringList arguments;
    qsizetype consumed = 0;
    qsizetype needed = 0;
};

Decoded decode(QByteArrayView buffer);

} // namespace SingleInstanceFrame

} // namespace halvane
