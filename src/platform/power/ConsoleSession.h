#pragma once

#include <QVariant>

namespace halvane {

// The lock state of the host's console session, as the session registry records it under
// the key "IOConsoleLocked". On Linux the console counts as unlocked: the property is
// present with the value false, unless a test switches it. Safe to use from any thread.
class ConsoleSession
{
public:
    static inline const QString LockedKey = QStringLiteral("IOConsoleLocked");

    // The registry's value for `key`: a bool for LockedKey; an invalid QVariant for any key
    // the registry does not have (and for LockedKey when a test removed it).
    static QVariant registryProperty(const QString &key);

    // True only when the property is present and a bool that is true.
    static bool isLocked();

    // Replaces the "IOConsoleLocked" value until destroyed: a bool, an invalid QVariant for a
    // missing property, or a value of another type (tests).
    class Override
    {
    public:
        explicit Override(QVariant lockedProperty);
        ~Override();
        Override(const Override &) = delete;
        Override &operator=(const Override &) = delete;

    private:
        QVariant m_previous;
    };
};

} // namespace halvane
