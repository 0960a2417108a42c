#pragma once

#include <QVariant>

namespace halvane {

// The lock state of the desktop session, under the key the session registry of the other
// platform uses ("IOConsoleLocked"). Here logind answers: the LockedHint of this process's
// session, else of the user's display session (HostCapabilities::sessionLocked()). Each read
// asks logind over D-Bus and blocks until it answers (briefly; at most a few seconds when it
// hangs). Safe to use from any thread.
class ConsoleSession
{
public:
    static inline const QString LockedKey = QStringLiteral("IOConsoleLocked");

    // The value for `key`: a bool for LockedKey while logind tells; an invalid QVariant when it
    // cannot (no system bus, no session) and for any other key.
    static QVariant registryProperty(const QString &key);

    // True only when the property is present and a bool that is true.
    static bool isLocked();

    // Replaces the "IOConsoleLocked" value until destroyed: a bool, an invalid QVariant for a
    // missing property, or a value of another type (tests that do not run a logind).
    class Override
    {
    public:
        explicit Override(QVariant lockedProperty);
        ~Override();
        Override(const Override &) = delete;
        Override &operator=(const Override &) = delete;

    private:
        std::optional<QVariant> m_previous;
    };
};

} // namespace halvane
