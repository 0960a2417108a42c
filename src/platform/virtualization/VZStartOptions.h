#pragma once

#include <QString>

#include <memory>

namespace halvane {

// Automatic account setup for a macOS guest's first start. The password is kept only in
// this object (in memory) and handed to the guest; it is never written or logged.
class VZMacGuestProvisioningOptions
{
public:
    // Refuses, with a VZErrorDomain error whose description says why: an empty or
    // control-character full name (invalidProvisioningFullName), a user name that is not 1 to
    // 31 characters of lower-case ASCII letters, digits, "_", "-" and "." starting with a
    // letter or "_" (invalidProvisioningUserName), or an empty password
    // (invalidProvisioningPassword).
    VZMacGuestProvisioningOptions(QString fullName, QString userName, QString password,
                                  bool automaticLogin, bool remoteLogin);

    const QString &fullName() const { return m_fullName; }
    const QString &userName() const { return m_userName; }
    const QString &password() const { return m_password; }
    bool automaticLogin() const { return m_automaticLogin; }
    bool remoteLogin() const { return m_remoteLogin; }

private:
    QString m_fullName;
    QString m_userName;
    QString m_password;
    bool m_automaticLogin;
    bool m_remoteLogin;
};

class VZVirtualMachineStartOptions
{
public:
    virtual ~VZVirtualMachineStartOptions() = default;

protected:
    VZVirtualMachineStartOptions() = default;
    VZVirtualMachineStartOptions(const VZVirtualMachineStartOptions &) = default;
};

// Start options of a macOS guest; a machine with another boot loader refuses them.
class VZMacOSVirtualMachineStartOptions final : public VZVirtualMachineStartOptions
{
public:
    bool startUpFromMacOSRecovery() const { return m_recovery; }
    void setStartUpFromMacOSRecovery(bool recovery) { m_recovery = recovery; }

    const std::shared_ptr<VZMacGuestProvisioningOptions> &guestProvisioningOptions() const { return m_provisioning; }
    void setGuestProvisioningOptions(std::shared_ptr<VZMacGuestProvisioningOptions> options) { m_provisioning = std::move(options); }

private:
    bool m_recovery = false;
    std::shared_ptr<VZMacGuestProvisioningOptions> m_provisioning;
};

} // namespace halvane
