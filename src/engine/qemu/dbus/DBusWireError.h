#pragma once

#include "core/errors/Error.h"

namespace halvane {

// Why D-Bus bytes could not be read. Carries no text of its own: where one is needed the
// case's name stands for it (toString).
class DBusWireError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("Halvane.DBusWireError");

    enum class Kind {
        badSignature,          // a signature that does not parse, or a variant's that is not one type
        truncated,             // something needs bytes beyond the end
        bigEndianNotSupported, // the message is not little-endian
        badHeader,             // fixed header or framing limits
        valueDoesNotMatchType, // a boolean other than 0 or 1
        invalidString,         // no zero terminator, or not UTF-8
        nestingTooDeep,        // the 65th nested variant
    };

    explicit DBusWireError(Kind kind) : m_kind(kind) {}

    Kind kind() const { return m_kind; }

    QString domain() const override { return Domain; }
    int code() const override { return int(m_kind); }
    QString description() const override;

    void raise() const override { throw *this; }
    DBusWireError *clone() const override { return new DBusWireError(*this); }

    bool operator==(const DBusWireError &other) const { return m_kind == other.m_kind; }

private:
    Kind m_kind;
};

QString toString(DBusWireError::Kind kind);

} // namespace halvane
