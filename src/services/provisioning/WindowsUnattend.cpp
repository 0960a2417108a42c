/*
 * Builds, as text, the answer file and the first-logon script that the setup disc carries.
 * autounattendXML escapes each request value once, then appends indented lines through Lines in
 * the order of Windows Setup's passes: windowsPE (language, disk layout, image), specialize
 * (computer name, driver load, a registry command) and oobeSystem (account, automatic sign-in,
 * first-logon command). The two cmd lines it embeds probe the letters in driveLetters and use
 * labelCheck, so that only a drive with the expected file and label is used. firstLogonScript does
 * not depend on the request.
 */
#include "services/provisioning/WindowsUnattend.h"

#include "services/provisioning/WindowsSetupValidation.h"

#include <QRegularExpression>
#include <QStringList>

namespace halvane::WindowsUnattend {

namespace {

// Space-separated so that it can sit between the parentheses of a cmd FOR list; probing starts at
// D, so A to C are never tried.
const QString driveLetters = QStringLiteral("D E F G H I J K L M N O P Q R S T U V W X Y Z");

// The fixed identity of Windows setup components for ARM64.
const QString componentAttributes =
    QStringLiteral("processorArchitecture=\"arm64\" publicKeyToken=\"31bf3856ad364e35\" "
                   "language=\"neutral\" versionScope=\"nonSxS\"");

// The start of a command that runs only for a drive whose volume label is `label`. `vol`
// prints the label after a space on its first line in every display language, but not always
// last (Japanese puts a word after it), so the line must hold a space and the label. Used
// inside a FOR over the drive letters, whose variable is `drive`.
QString labelCheck(const QString &drive, const QString &variable, const char *label)
{
    // The carets keep > and | from being taken by the outer command line, so they reach the
    // command that FOR /F runs; 2^>nul hides vol's error for a letter with no drive. With drive
    // %d, variable %v and label HLVSETUP this yields: for /f %v in ('vol %d: 2^>nul ^| findstr /i
    // /c:" HLVSETUP"') do. The match ignores case. Because of the leading space, "XHLVSETUP" fails
    // while "HLVSETUP" and "HLVSETUP2" pass. The body after do runs once for each line that
    // findstr lets through.
    return QStringLiteral("for /f %1 in ('vol %2: 2^>nul ^| findstr /i /c:\" %3\"') do ")
        .arg(variable, drive, QLatin1String(label));
}

// Loads the drivers disc's drivers before the installed system first boots. Stops at the
// first drive that is the drivers disc. Unattend limits this path to 259 characters.
QString driverLoadCommand(const DriversDisc &disc)
{
    // virtio-win keeps each driver in its own folder, by Windows release and architecture:
    // pnputil takes the whole tree and adds what fits this system.
    static const QRegularExpression plainLabel(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._-]{1,32}")));
    // Kept as a named local so that constData stays valid while labelCheck reads it; only a label
    // that passed plainLabel is used, and such a label is plain ASCII.
    const QByteArray label = disc.volumeLabel.toLatin1();
    // A label with spaces, quotes, carets or other characters could break the quoted findstr
    // string or the cmd line. Such a disc is matched by its NetKVM folder alone, and check stays
    // empty.
    const QString check = plainLabel.match(disc.volumeLabel).hasMatch()
                              ? labelCheck(QStringLiteral("%d"), QStringLiteral("%v"), label.constData())
                              : QString();
    return QStringLiteral("cmd /c for %d in (") + driveLetters
           + QStringLiteral(") do if not defined HLVD if exist %d:\\NetKVM\\ ") + check
           + QStringLiteral("set HLVD=%d:& pnputil /add-driver %d:\\*.inf /subdirs /install");
}

// Runs the first-logon script from the setup disc, once.
QString firstLogonCommand()
{
    // Same pattern as driverLoadCommand, with its own variable HLVF; the label check is always
    // present here because the setup disc's label is fixed. call returns to the loop, whose later
    // letters then skip because HLVF is set.
    return QStringLiteral("cmd /c for %d in (") + driveLetters
           + QStringLiteral(") do if not defined HLVF if exist %d:\\Halvane-FirstLogon.cmd ")
           + labelCheck(QStringLiteral("%d"), QStringLiteral("%v"), setupDiscVolumeLabel)
           + QStringLiteral("set HLVF=%d:& call %d:\\Halvane-FirstLogon.cmd");
}

// The caller escapes the text; the name is written as is and is a fixed tag at every use.
QString element(const QString &name, const QString &escapedText)
{
    return u'<' + name + u'>' + escapedText + QStringLiteral("</") + name + u'>';
}

// Opens a component with the fixed ARM64 attributes; each use closes it with a literal
// </component> line.
QString componentStart(const char *name)
{
    return QStringLiteral("<component name=\"") + QLatin1String(name) + QStringLiteral("\" ")
           + componentAttributes + u'>';
}

// A tag like "en-US": a lower-case primary tag and up to three subtags. Anything else (a
// trailing line break included) leaves the language to Windows Setup.
std::optional<QString> validLanguage(const std::optional<QString> &language)
{
    // anchoredPattern makes the whole string match: "en-US" and "zh-Hans-CN" pass, while "en_US",
    // "EN-us" and "en-US\n" fail.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[a-z]{2,3}(-[A-Za-z0-9]{2,8}){0,3}")));
    if (language && pattern.match(*language).hasMatch())
        return language;
    return std::nullopt;
}

// Collects lines, each prefixed by `indent` spaces; operator() returns the builder so that calls
// can chain. joined also ends the text with the separator, so the output ends with a line break.
class Lines
{
public:
    Lines &operator()(int indent, const QString &text)
    {
        m_lines.append(QString(indent, u' ') + text);
        return *this;
    }
    QString joined(const QString &separator) const
    {
        return m_lines.join(separator) + separator;
    }

private:
    QStringList m_lines;
};

} // namespace

// Walks the UTF-16 units one at a time, so a surrogate pair passes through unchanged. reserve is
// only a lower bound, since each entity grows the result: "a<b" becomes "a&lt;b", six units from
// three.
QString xmlEscape(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (QChar c : text) {
        switch (c.unicode()) {
        case u'&': escaped += QStringLiteral("&amp;"); break;
        case u'<': escaped += QStringLiteral("&lt;"); break;
        case u'>': escaped += QStringLiteral("&gt;"); break;
        case u'"': escaped += QStringLiteral("&quot;"); break;
        case u'\'': escaped += QStringLiteral("&apos;"); break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

QString autounattendXML(const WindowsSetupRequest &request, const QString &password, const DriversDisc &driversDisc)
{
    // Trimmed the same way as the validation, so the account created is the name the rules
    // checked; the password goes in untrimmed.
    const QString user = xmlEscape(WindowsSetupValidation::trimmedUsername(request.username));
    const QString secret = xmlEscape(password);
    const std::optional<QString> language = validLanguage(request.language);
    // lang is empty only when language is absent, and each use of lang or locales below sits
    // inside if (language), so an empty locale element is never written.
    const QString lang = language ? xmlEscape(*language) : QString();
    // The requested name goes through the same rules as a VM name; when no valid name can be made,
    // the ComputerName element is left out.
    const std::optional<QString> computerName =
        request.computerName ? WindowsSetupValidation::computerName(*request.computerName)
                             : std::nullopt;
    // A LogonCount of 1 signs in automatically once; the large count keeps automatic sign-in for
    // practically every start.
    const QString count = request.logsInAutomatically ? QStringLiteral("9999999")
                                                      : QStringLiteral("1");
    const QString locales = element(QStringLiteral("InputLocale"), lang)
                            + element(QStringLiteral("SystemLocale"), lang)
                            + element(QStringLiteral("UILanguage"), lang)
                            + element(QStringLiteral("UserLocale"), lang);
    // Shared by LocalAccount and AutoLogon, so both carry the same password in plain text.
    const QString passwordElement =
        QStringLiteral("<Password>") + element(QStringLiteral("Value"), secret)
        + QStringLiteral("<PlainText>true</PlainText></Password>");

    Lines xml;
    xml(0, QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>"));
    xml(0, QStringLiteral("<!-- Generated by Halvane for one VM. Contains the account password: "
                          "never copy it out of the VM's setup disk. -->"));
    xml(0, QStringLiteral("<unattend xmlns=\"urn:schemas-microsoft-com:unattend\" "
                          "xmlns:wcm=\"http://schemas.microsoft.com/WMIConfig/2002/State\">"));

    xml(2, QStringLiteral("<settings pass=\"windowsPE\">"));
    if (language) {
        xml(4, componentStart("Microsoft-Windows-International-Core-WinPE"));
        xml(6, QStringLiteral("<SetupUILanguage>") + element(QStringLiteral("UILanguage"), lang)
                   + QStringLiteral("</SetupUILanguage>"));
        xml(6, locales);
        xml(4, QStringLiteral("</component>"));
    }
    xml(4, componentStart("Microsoft-Windows-Setup"));
    // Disk 0 is wiped and split into a 300 MB EFI partition, a 16 MB MSR partition and a primary
    // partition that takes the rest. Only partitions 1 and 3 are formatted, and Windows goes to
    // partition 3.
    xml(6, QStringLiteral("<DiskConfiguration>"));
    xml(8, QStringLiteral("<Disk wcm:action=\"add\">"));
    xml(10, QStringLiteral("<DiskID>0</DiskID><WillWipeDisk>true</WillWipeDisk>"));
    xml(10, QStringLiteral("<CreatePartitions>"));
    xml(12, QStringLiteral("<CreatePartition wcm:action=\"add\"><Order>1</Order><Type>EFI</Type>"
                           "<Size>300</Size></CreatePartition>"));
    xml(12, QStringLiteral("<CreatePartition wcm:action=\"add\"><Order>2</Order><Type>MSR</Type>"
                           "<Size>16</Size></CreatePartition>"));
    xml(12, QStringLiteral("<CreatePartition wcm:action=\"add\"><Order>3</Order><Type>Primary</Type>"
                           "<Extend>true</Extend></CreatePartition>"));
    xml(10, QStringLiteral("</CreatePartitions>"));
    xml(10, QStringLiteral("<ModifyPartitions>"));
    xml(12, QStringLiteral("<ModifyPartition wcm:action=\"add\"><Order>1</Order><PartitionID>1"
                           "</PartitionID><Format>FAT32</Format><Label>System</Label>"
                           "</ModifyPartition>"));
    xml(12, QStringLiteral("<ModifyPartition wcm:action=\"add\"><Order>2</Order><PartitionID>3"
                           "</PartitionID><Format>NTFS</Format><Label>Windows</Label>"
                           "</ModifyPartition>"));
    xml(10, QStringLiteral("</ModifyPartitions>"));
    xml(8, QStringLiteral("</Disk>"));
    xml(6, QStringLiteral("</DiskConfiguration>"));
    xml(6, QStringLiteral("<ImageInstall>"));
    xml(8, QStringLiteral("<OSImage>"));
    // Without an edition index no InstallFrom is written and Setup chooses the image; the
    // ProductKey element below depends on the same condition.
    if (request.editionIndex) {
        xml(10, QStringLiteral("<InstallFrom>"));
        xml(12, QStringLiteral("<MetaData wcm:action=\"add\"><Key>/IMAGE/INDEX</Key>")
                    + element(QStringLiteral("Value"), QString::number(*request.editionIndex))
                    + QStringLiteral("</MetaData>"));
        xml(10, QStringLiteral("</InstallFrom>"));
    }
    xml(10, QStringLiteral("<InstallTo><DiskID>0</DiskID><PartitionID>3</PartitionID></InstallTo>"));
    xml(8, QStringLiteral("</OSImage>"));
    xml(6, QStringLiteral("</ImageInstall>"));
    xml(6, QStringLiteral("<UserData>"));
    xml(8, QStringLiteral("<AcceptEula>true</AcceptEula>"));
    if (request.editionIndex)
        xml(8, QStringLiteral("<ProductKey><WillShowUI>Never</WillShowUI></ProductKey>"));
    xml(6, QStringLiteral("</UserData>"));
    xml(4, QStringLiteral("</component>"));
    xml(2, QStringLiteral("</settings>"));

    xml(2, QStringLiteral("<settings pass=\"specialize\">"));
    xml(4, componentStart("Microsoft-Windows-Shell-Setup"));
    if (computerName)
        xml(6, element(QStringLiteral("ComputerName"), xmlEscape(*computerName)));
    xml(4, QStringLiteral("</component>"));
    xml(4, componentStart("Microsoft-Windows-Deployment"));
    xml(6, QStringLiteral("<RunSynchronous>"));
    // Keeps the order numbers starting at 1 without a gap: the registry command is 2 after the
    // drivers step and 1 when there is no drivers step.
    const bool loadsDrivers = driversDisc.kind != DriversDisc::Kind::none;
    if (loadsDrivers) {
        xml(8, QStringLiteral("<RunSynchronousCommand wcm:action=\"add\">"));
        xml(10, QStringLiteral("<Order>1</Order>"));
        // The command holds &, > and quotes, so it is escaped like any other value; the XML parser
        // turns the entities back into those characters.
        xml(10, element(QStringLiteral("Path"), xmlEscape(driverLoadCommand(driversDisc))));
        xml(8, QStringLiteral("</RunSynchronousCommand>"));
    }
    xml(8, QStringLiteral("<RunSynchronousCommand wcm:action=\"add\">"));
    xml(10, loadsDrivers ? QStringLiteral("<Order>2</Order>") : QStringLiteral("<Order>1</Order>"));
    xml(10, QStringLiteral("<Path>reg add HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\OOBE "
                           "/v BypassNRO /t REG_DWORD /d 1 /f</Path>"));
    xml(8, QStringLiteral("</RunSynchronousCommand>"));
    xml(6, QStringLiteral("</RunSynchronous>"));
    xml(4, QStringLiteral("</component>"));
    xml(2, QStringLiteral("</settings>"));

    xml(2, QStringLiteral("<settings pass=\"oobeSystem\">"));
    if (language) {
        xml(4, componentStart("Microsoft-Windows-International-Core"));
        xml(6, locales);
        xml(4, QStringLiteral("</component>"));
    }
    xml(4, componentStart("Microsoft-Windows-Shell-Setup"));
    xml(6, QStringLiteral("<OOBE>"));
    xml(8, QStringLiteral("<HideEULAPage>true</HideEULAPage>"));
    xml(8, QStringLiteral("<HideOEMRegistrationScreen>true</HideOEMRegistrationScreen>"));
    xml(8, QStringLiteral("<HideOnlineAccountScreens>true</HideOnlineAccountScreens>"));
    xml(8, QStringLiteral("<HideWirelessSetupInOOBE>true</HideWirelessSetupInOOBE>"));
    xml(8, QStringLiteral("<ProtectYourPC>3</ProtectYourPC>"));
    xml(6, QStringLiteral("</OOBE>"));
    xml(6, QStringLiteral("<UserAccounts>"));
    xml(8, QStringLiteral("<LocalAccounts>"));
    xml(10, QStringLiteral("<LocalAccount wcm:action=\"add\">"));
    xml(12, element(QStringLiteral("Name"), user));
    xml(12, QStringLiteral("<Group>Administrators</Group>"));
    xml(12, passwordElement);
    xml(10, QStringLiteral("</LocalAccount>"));
    xml(8, QStringLiteral("</LocalAccounts>"));
    xml(6, QStringLiteral("</UserAccounts>"));
    xml(6, QStringLiteral("<AutoLogon>"));
    xml(8, QStringLiteral("<Enabled>true</Enabled>") + element(QStringLiteral("Username"), user)
               + element(QStringLiteral("LogonCount"), count));
    xml(8, passwordElement);
    xml(6, QStringLiteral("</AutoLogon>"));
    xml(6, QStringLiteral("<FirstLogonCommands>"));
    xml(8, QStringLiteral("<SynchronousCommand wcm:action=\"add\">"));
    xml(10, QStringLiteral("<Order>1</Order>"));
    xml(10, QStringLiteral("<RequiresUserInput>false</RequiresUserInput>"));
    // Escaped for the same reason as the driver command: the FOR line holds &, > and quotes.
    xml(10, element(QStringLiteral("CommandLine"), xmlEscape(firstLogonCommand())));
    xml(8, QStringLiteral("</SynchronousCommand>"));
    xml(6, QStringLiteral("</FirstLogonCommands>"));
    xml(4, QStringLiteral("</component>"));
    xml(2, QStringLiteral("</settings>"));
    xml(0, QStringLiteral("</unattend>"));
    return xml.joined(QStringLiteral("\n"));
}

QString firstLogonScript(bool keepsAutomaticLogon)
{
    const QString winlogon =
        QStringLiteral("\"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\"");
    Lines script;
    script(0, QStringLiteral("@echo off"));
    script(0, QStringLiteral("rem Halvane: first logon after an unattended install. Leaves a marker the host"));
    script(0, QStringLiteral("rem looks for over SSH, once OpenSSH Server is set up in Windows."));
    // HLVDATA and LOG come first because every later line writes under them; mkdir's error is
    // hidden since the folder may already exist.
    script(0, QStringLiteral("set HLVDATA=%ProgramData%\\Halvane"));
    script(0, QStringLiteral("mkdir \"%HLVDATA%\" 2>nul"));
    script(0, QStringLiteral("set LOG=%HLVDATA%\\first-logon.log"));
    // > starts a new log on each run; the last line appends with >>.
    script(0, QStringLiteral("echo start %DATE% %TIME% > \"%LOG%\""));
    // When automatic logon is kept, the password stored for it stays in the registry.
    if (!keepsAutomaticLogon) {
        script(0, QStringLiteral("rem Automatic logon was only for this first logon: remove the stored password."));
        // Output and errors are hidden, so a value that is already missing does not show a
        // message.
        script(0, QStringLiteral("reg delete ") + winlogon
                      + QStringLiteral(" /v DefaultPassword /f >nul 2>&1"));
        script(0, QStringLiteral("reg add ") + winlogon
                      + QStringLiteral(" /v AutoAdminLogon /t REG_SZ /d 0 /f >nul 2>&1"));
    }
    // A timeout of 0 turns standby and the monitor timeout off while on AC power.
    script(0, QStringLiteral("powercfg /change standby-timeout-ac 0"));
    script(0, QStringLiteral("powercfg /change monitor-timeout-ac 0"));
    // Written after every other step, so its presence means they have all run, though not that
    // they all succeeded.
    script(0, QStringLiteral("echo done %DATE% %TIME% > \"%HLVDATA%\\setup-complete.txt\""));
    script(0, QStringLiteral("echo end %DATE% %TIME% >> \"%LOG%\""));
    // CR LF line ends for cmd; like the answer file, the text also ends with a line break.
    return script.joined(QStringLiteral("\r\n"));
}

} // namespace halvane::WindowsUnattend
