#pragma once

#include <QFlags>
#include <QString>

#include <memory>

namespace halvane {

// The file that keeps a guest's UEFI variables, with its Secure Boot state.
//
// The object only names the file: every query and change reads the file again, and every
// change rewrites it atomically, so two objects naming one file see each other's changes.
// Failures are PlatformErrors: a missing file is NSCocoaErrorDomain 260, a damaged or foreign
// one 259, a refused write 512/513. A query never writes the file.
class VZEFIVariableStore
{
public:
    enum class InitializationOption { allowOverwrite = 1 };
    Q_DECLARE_FLAGS(InitializationOptions, InitializationOption)

    // The state a store records.
    struct Contents
    {
        bool platformKeyEnrolled = false;
        bool defaultSignaturesEnrolled = false;
        bool secureBootEnabled = false;

        bool operator==(const Contents &) const = default;
    };

    // Names an existing store; nothing is read until it is used.
    explicit VZEFIVariableStore(QString path);

    // Creates a new, empty store (Secure Boot off, no keys). Fails with NSCocoaErrorDomain
    // 516 when a file exists at the path and allowOverwrite is not given.
    static std::shared_ptr<VZEFIVariableStore> create(const QString &path,
                                                      InitializationOptions options = {});

    const QString &path() const { return m_path; }

    // Throws when the store cannot be read.
    bool isSecureBootEnabled() const;
    // Enrolls the default platform key, which turns Secure Boot on.
    void enableSecureBootUsingDefaultPlatformKey();
    // Enrolls the default key-exchange keys and signature database. Needs a platform key:
    // without one it fails with VZErrorDomain 3 and changes nothing.
    void enrollDefaultSecureBootSignatures();
    // Removes the platform key, which turns Secure Boot off; enrolled signatures stay.
    void disableSecureBoot();

    // The whole recorded state (what the firmware reads at boot; tests inspect it too).
    Contents readContents() const;

private:
    void write(const Contents &contents) const;

    QString m_path;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(VZEFIVariableStore::InitializationOptions)

} // namespace halvane
