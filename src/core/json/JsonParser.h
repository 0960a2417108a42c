#pragma once

#include "core/errors/Error.h"
#include "core/json/JsonValue.h"

#include <QByteArray>

namespace halvane {

class JsonParseError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("com.halvane.json");

    JsonParseError(qsizetype offset, QString reason) : m_offset(offset), m_reason(std::move(reason)) {}

    QString domain() const override { return Domain; }
    int code() const override { return 1; }
    QString description() const override;
    qsizetype offset() const { return m_offset; }
    const QString &reason() const { return m_reason; }

    void raise() const override { throw *this; }
    JsonParseError *clone() const override { return new JsonParseError(*this); }

private:
    qsizetype m_offset;
    QString m_reason;
};

// Strict JSON (RFC 8259) over UTF-8, keeping integers exact. Throws JsonParseError for
// anything malformed: bad UTF-8, control characters in strings, lone surrogates, trailing
// data, nesting deeper than 512 levels. A duplicated object key keeps its last value.
JsonValue parseJson(const QByteArray &data);

} // namespace halvane
