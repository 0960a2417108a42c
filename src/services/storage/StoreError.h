#pragma once

#include "core/errors/Error.h"

namespace halvane {

// A failure of the library store's database.
class StoreError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("com.halvane.store");

    enum class Kind {
        damaged,            // not a database, or a corrupt one
        incompatibleSchema, // a layout this build does not know and no newer build wrote
        newerSchema,        // a library a newer build wrote: intact, only not for this build
        unavailable,        // anything passing: permissions, a full disk, a lock held elsewhere
    };

    StoreError(Kind kind, QString reason, int sqliteCode = 0)
        : m_kind(kind), m_reason(std::move(reason)), m_sqliteCode(sqliteCode)
    {
    }

    QString domain() const override { return Domain; }
    int code() const override { return int(m_kind); }
    QString description() const override { return m_reason; }
    Kind kind() const { return m_kind; }
    int sqliteCode() const { return m_sqliteCode; }

    void raise() const override { throw *this; }
    StoreError *clone() const override { return new StoreError(*this); }

private:
    Kind m_kind;
    QString m_reason;
    int m_sqliteCode;
};

} // namespace halvane
