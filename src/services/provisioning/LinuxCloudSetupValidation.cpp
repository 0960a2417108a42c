/*
 * Checks what a user enters for a Linux cloud setup, and what a stored setup request holds, and
 * returns a translated message for the first broken rule or nothing when every rule holds. The
 * user name, password, host name and package mirror each have their own check. requestProblem runs
 * the user-name, host-name and mirror checks over a whole request, and hostnameFromVMName derives
 * a valid host name from a VM's display name.
 */
#include "services/provisioning/LinuxCloudSetupValidation.h"

#include <QCoreApplication>
#include <QRegularExpression>

namespace halvane::LinuxCloudSetupValidation {

namespace {

QString trLinuxCloudSetupValidation(const char *text)
{
    return QCoreApplication::translate("LinuxCloudSetupValidation", text);
}

// Tabs and Unicode space separators count as blank; line breaks do not, so they survive trimming
// and then fail the user-name pattern.
bool isHorizontalSpace(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QString trimmedOfSpacesAndTabs(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isHorizontalSpace(text.at(start)))
        ++start;
    while (end > start && isHorizontalSpace(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

QString trimmedOfHyphens(QString text)
{
    while (text.startsWith(u'-'))
        text.remove(0, 1);
    while (text.endsWith(u'-'))
        text.chop(1);
    return text;
}

} // namespace

// These names are compared with the trimmed name exactly; since the pattern allows only lowercase,
// the lowercase spelling is the only one that matters.
const QSet<QString> &reservedUsernames()
{
    static const QSet<QString> names = {
        QStringLiteral("root"),     QStringLiteral("daemon"),          QStringLiteral("bin"),
        QStringLiteral("sys"),      QStringLiteral("sync"),            QStringLiteral("games"),
        QStringLiteral("man"),      QStringLiteral("lp"),              QStringLiteral("mail"),
        QStringLiteral("news"),     QStringLiteral("uucp"),            QStringLiteral("proxy"),
        QStringLiteral("www-data"), QStringLiteral("backup"),          QStringLiteral("list"),
        QStringLiteral("irc"),      QStringLiteral("nobody"),          QStringLiteral("systemd-network"),
        QStringLiteral("systemd-resolve"), QStringLiteral("messagebus"), QStringLiteral("syslog"),
        QStringLiteral("sshd"),     QStringLiteral("ubuntu"),          QStringLiteral("debian"),
        QStringLiteral("fedora"),   QStringLiteral("admin"),           QStringLiteral("gdm"),
        QStringLiteral("polkitd"),  QStringLiteral("wheel"),           QStringLiteral("adm"),
    };
    return names;
}

// The checks run in order and the first failure is returned: empty after trimming, then the
// pattern, then the reserved names.
std::optional<QString> usernameProblem(const QString &name)
{
    const QString trimmed = trimmedOfSpacesAndTabs(name);
    if (trimmed.isEmpty())
        return trLinuxCloudSetupValidation("Enter a user name for the Linux account.");
    // \A…\z rather than ^…$: "$" would also match before a final line break.
    static const QRegularExpression pattern(QStringLiteral(R"(\A[a-z][a-z0-9_-]{0,31}\z)"));
    if (!pattern.match(trimmed).hasMatch())
        return trLinuxCloudSetupValidation("Linux user names start with a lowercase letter and use only lowercase letters, "
                  "digits, hyphens and underscores (at most 32 characters).");
    if (reservedUsernames().contains(trimmed))
        return trLinuxCloudSetupValidation("“%1” is a system account on Linux. Choose another user name.").arg(trimmed);
    return std::nullopt;
}

std::optional<QString> passwordProblem(const QString &password)
{
    if (password.isEmpty())
        return trLinuxCloudSetupValidation("Enter a password for the Linux account.");
    for (uint c : password.toUcs4()) {
        const QChar::Category category = QChar::category(char32_t(c));
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            return trLinuxCloudSetupValidation("The password cannot contain line breaks or other control characters.");
    }
    // The limit is counted in UTF-8 bytes, not characters: "é" counts as two.
    if (password.toUtf8().size() > maximumPasswordBytes)
        return trLinuxCloudSetupValidation("The password is too long. Linux accepts at most %1 bytes; letters with accents and "
                  "other symbols take two to four bytes each.")
            .arg(maximumPasswordBytes);
    return std::nullopt;
}

// Lowercases the name, keeps ASCII letters and digits, and turns every run of other characters
// into one hyphen: "My VM (2)" becomes "my-vm-2-" and then "my-vm-2".
QString hostnameFromVMName(const QString &vmName)
{
    static constexpr qsizetype maximumLength = 63;
    QString result;
    for (uint c : vmName.toLower().toUcs4()) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            result += QChar(char16_t(c));
        else if (!result.endsWith(u'-'))
            result += u'-';
    }
    result = trimmedOfHyphens(result);
    // Cutting to 63 characters can end on a hyphen again, so the trim is repeated; a name with no
    // ASCII letters or digits falls back to "halvane-vm".
    result = trimmedOfHyphens(result.left(maximumLength));
    return result.isEmpty() ? QStringLiteral("halvane-vm") : result;
}

std::optional<QUrl> packageMirror(const QString &text)
{
    // Unlike the user name, this field loses all surrounding whitespace, line breaks included.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    if (url.scheme().toLower() != QStringLiteral("https"))
        return std::nullopt;
    if (url.host().isEmpty())
        return std::nullopt;
    // An "@" anywhere in the authority is refused too, not only a user name or password that QUrl
    // parsed.
    if (!url.userName().isEmpty() || !url.password().isEmpty()
        || url.authority().contains(u'@'))
        return std::nullopt;
    if (url.hasQuery() || url.hasFragment())
        return std::nullopt;
    return url;
}

bool isValidHostname(const QString &hostname)
{
    // The whole name may have at most 253 characters, and each dot-separated label 1 to 63
    // letters, digits or inner hyphens; an empty label, as in "a..b" or after a trailing dot,
    // fails.
    if (hostname.isEmpty() || hostname.size() > 253)
        return false;
    static const QRegularExpression label(
        QStringLiteral(R"(\A[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\z)"));
    const QStringList labels = hostname.split(u'.');
    return std::all_of(labels.begin(), labels.end(),
                       [](const QString &part) { return label.match(part).hasMatch(); });
}

std::optional<QString> requestProblem(const LinuxCloudSetupRequest &request)
{
    if (const auto problem = usernameProblem(request.username))
        return *problem;
    // usernameProblem judges the trimmed name, so a stored name that still has spaces around it is
    // refused here on its own.
    if (trimmedOfSpacesAndTabs(request.username) != request.username)
        return trLinuxCloudSetupValidation("The Linux user name has spaces around it.");
    if (!isValidHostname(request.hostname))
        return trLinuxCloudSetupValidation("The host name is not a valid host name.");
    // The mirror is optional; only a mirror that is present must pass packageMirror.
    if (request.packageMirror && !packageMirror(*request.packageMirror))
        return trLinuxCloudSetupValidation("The package mirror is not an https address without credentials, query or "
                  "fragment.");
    return std::nullopt;
}

} // namespace halvane::LinuxCloudSetupValidation
