/*
 * Validates the account-setup values for a macOS guest when they are constructed. The full name is
 * checked first, then the user name, then the password. The first failure throws a VZErrorDomain
 * error that names the offending field, so a rejected object is never created.
 */
#include "platform/virtualization/VZStartOptions.h"

#include "platform/virtualization/VZError.h"

namespace halvane {

namespace {

bool isValidUserName(const QString &name)
{
    // The length is counted in UTF-16 code units, and non-ASCII characters fail the per-character
    // test anyway.
    if (name.isEmpty() || name.size() > 31)
        return false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = name.at(i).unicode();
        const bool letter = c >= u'a' && c <= u'z';
        const bool digit = c >= u'0' && c <= u'9';
        const bool punctuation = c == u'_' || c == u'-' || c == u'.';
        // The first character must be a lower-case letter or "_"; later ones may also be digits,
        // "-" or ".". For example, "a.b-1" and "_x" pass, while "1abc" and "Abc" fail.
        if (i == 0 ? !(letter || c == u'_') : !(letter || digit || punctuation))
            return false;
    }
    return true;
}

} // namespace

VZMacGuestProvisioningOptions::VZMacGuestProvisioningOptions(QString fullName, QString userName,
                                                             QString password, bool automaticLogin,
                                                             bool remoteLogin)
    : m_fullName(std::move(fullName)), m_userName(std::move(userName)), m_password(std::move(password)),
      m_automaticLogin(automaticLogin), m_remoteLogin(remoteLogin)
{
    // Trimming means a name made only of spaces counts as empty.
    if (m_fullName.trimmed().isEmpty())
        throw vzError::make(vzError::invalidProvisioningFullName,
                            QStringLiteral("The account’s full name must not be empty."));
    for (QChar c : std::as_const(m_fullName)) {
        // Rejects characters in the Other_Control category, such as a tab or a newline, anywhere
        // in the name.
        if (c.category() == QChar::Other_Control)
            throw vzError::make(vzError::invalidProvisioningFullName,
                                QStringLiteral("The account’s full name must not contain control characters."));
    }
    if (!isValidUserName(m_userName))
        throw vzError::make(vzError::invalidProvisioningUserName,
                            QStringLiteral("The account name must be 1 to 31 lower-case letters, digits, "
                                           "“_”, “-” or “.”, starting with a letter or “_”."));
    // Only emptiness is checked; a password of spaces is accepted.
    if (m_password.isEmpty())
        throw vzError::make(vzError::invalidProvisioningPassword,
                            QStringLiteral("The account’s password must not be empty."));
}

} // namespace halvane
