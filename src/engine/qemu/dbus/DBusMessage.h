#pragma once

#include "engine/qemu/dbus/DBusValue.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace halvane {

// One D-Bus message, little-endian only. A plain value: it holds its descriptors as numbers
// and never closes them (DBusConnection says who owns them).
struct DBusMessage
{
    enum class Kind : quint8 {
        methodCall = 1,
        methodReturn = 2,
        error = 3,
        signal = 4,
    };
    // Bit 0 of `flags`.
    static constexpr quint8 noReplyExpected = 0x01;
    // Framing limits: larger announced lengths are refused before anything is buffered.
    static constexpr quint32 maximumBodyLength = 0x8000000;       // 128 MiB
    static constexpr quint32 maximumHeaderFieldsLength = 0x10000; // 64 KiB

    // Gives the number of descriptors to take; may throw (the error passes through decode).
    using TakeFDs = std::function<QList<int>(quint32 count)>;

    Kind kind = Kind::methodCall;
    quint8 flags = 0;
    quint32 serial = 0;
    std::optional<QString> path;
    std::optional<QString> interface;
    std::optional<QString> member;
    std::optional<QString> errorName;
    std::optional<quint32> replySerial;
    std::optional<QString> destination;
    std::optional<QString> sender;
    std::vector<DBusValue> body;
    QList<int> fds; // a unixFD value n in the body refers to fds[n]

    // Nothing for raw values outside 1…4.
    static std::optional<Kind> kindFromRaw(quint8 raw);

    // The body values' signatures, concatenated.
    QByteArray bodySignature() const;

    // The complete message. Checks nothing: neither required header fields nor the
    // descriptors themselves (only their number travels in the bytes).
    QByteArray encode() const;

    // `data` must hold exactly one message. `takeFDs` is asked once, before the body is
    // checked, for the number of descriptors the header announces. Throws DBusWireError or
    // what takeFDs throws; descriptors it handed out before a later failure are not closed
    // here (the caller owns them).
    static DBusMessage decode(const QByteArray &data, const TakeFDs &takeFDs);

    // Length of the first complete message at the front of `buffer`, or nothing when more
    // bytes are needed. Throws DBusWireError (bigEndianNotSupported, badHeader).
    static std::optional<qsizetype> completeLength(QByteArrayView buffer);

    bool operator==(const DBusMessage &) const = default;
};

} // namespace halvane
