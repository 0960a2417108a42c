/*
 * Builds the two text files of a cloud-init NoCloud seed from a setup request. userData()
 * assembles a "#cloud-config" document line by line and passes every caller-supplied value through
 * json(), so each one lands as a double-quoted YAML scalar. It picks its sections from the
 * request's desktop, agent and scale options and from the distribution's desktop profile. Shell
 * steps go through shellStep(), which quotes a whole command as one argument of "sh -c".
 * metaData() pairs the VM identifier with the hostname, and nothing here touches the file system
 * or keeps state.
 */
#include "services/provisioning/CloudInitSeed.h"

#include "core/json/JsonCodec.h"
#include "engine/vsock/GuestAgentPayload.h"
#include "services/provisioning/LinuxCloudDesktop.h"
#include "services/provisioning/LinuxCloudSetupValidation.h"

#include <QStringList>

namespace halvane::CloudInitSeed {

namespace {

// Appended after every other runcmd step in userData(), so the stamp is written only once those
// steps have run; the file holds the UTC time of completion.
const QString completionCommand = QStringLiteral("date -u +%FT%TZ > /var/lib/halvane/setup-complete");

// Characters a YAML document may not hold as they are, and those a double-quoted scalar
// would fold like a line break.
bool needsUnicodeEscape(char32_t c)
{
    if (c == 0x7F || (c >= 0x80 && c <= 0x9F))
        return true;
    if (c == 0x2028 || c == 0x2029)
        return true;
    if (c == 0xFFFE || c == 0xFFFF)
        return true;
    return c >= 0xD800 && c <= 0xDFFF; // a lone surrogate
}

QString unicodeEscape(char32_t c)
{
    return QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
}

// A netplan version 2 document that gives every interface whose name starts with "en" a DHCPv4
// lease; userData() writes it only when no desktop is installed.
QString networkDocument()
{
    return QStringLiteral("network:\n"
                          "  version: 2\n"
                          "  ethernets:\n"
                          "    halvane-any-ethernet:\n"
                          "      match:\n"
                          "        name: \"en*\"\n"
                          "      dhcp4: true\n");
}

// Always starts with the "[daemon]" section; the two automatic-login keys follow only when the
// request asks for them, so otherwise the section is empty.
QString displayManagerDocument(const LinuxCloudSetupRequest &request)
{
    QString text = QStringLiteral("[daemon]\n");
    if (request.logsInAutomatically)
        text += QStringLiteral("AutomaticLoginEnable=true\nAutomaticLogin=") + request.username + u'\n';
    return text;
}

// Writes a dconf profile that adds the system "local" database, then a key file that sets GNOME's
// interface scaling factor, then compiles the database with "dconf update". The "\\n" in the
// source reaches the shell as \n inside single quotes, and printf turns it into a newline; with
// scale 2 the key line reads "scaling-factor=uint32 2".
QString scalingCommand(qint64 scale)
{
    return QStringLiteral("mkdir -p /etc/dconf/profile /etc/dconf/db/local.d && printf "
                          "'user-db:user\\nsystem-db:local\\n' > /etc/dconf/profile/user && printf "
                          "'[org/gnome/desktop/interface]\\nscaling-factor=uint32 ")
           + QString::number(scale)
           + QStringLiteral("\\n' > /etc/dconf/db/local.d/00-halvane-scaling && dconf update");
}

// The command becomes one quoted item of a YAML flow sequence, so cloud-init hands it to "sh -c"
// as a single argument, whatever quotes, commas or brackets it holds.
QString shellStep(const QString &command)
{
    return QStringLiteral("  - [sh, -c, ") + json(command) + u']';
}

} // namespace

// Works on whole code points from toUcs4(), so a character outside the BMP is copied as one unit.
// For example, the text a"b followed by a newline becomes "a\"b\n", outer quotes included.
QString json(const QString &text)
{
    QString result;
    result.reserve(text.size() + 2);
    result += u'"';
    const QList<uint> scalars = text.toUcs4();
    for (uint value : scalars) {
        const char32_t c = char32_t(value);
        switch (c) {
        // The seven characters that have short JSON escapes are handled first; continue skips the
        // generic path below.
        case U'"': result += QStringLiteral("\\\""); continue;
        case U'\\': result += QStringLiteral("\\\\"); continue;
        case U'\b': result += QStringLiteral("\\b"); continue;
        case U'\f': result += QStringLiteral("\\f"); continue;
        case U'\n': result += QStringLiteral("\\n"); continue;
        case U'\r': result += QStringLiteral("\\r"); continue;
        case U'\t': result += QStringLiteral("\\t"); continue;
        default: break;
        }
        if (c < 0x20 || needsUnicodeEscape(c))
            result += unicodeEscape(c);
        else
            result += QString::fromUcs4(&c, 1);
    }
    result += u'"';
    return result;
}

// The printf format is reused for each pair of arguments, so "hash1 install.sh hash2
// halvane-guest-agent.py" yields two lines in the two-space format sha256sum -c reads. Both files
// must pass before install.sh runs. The loop tries the nested "halvane-agent" folder first, then
// the share root, and stops at the first one that holds install.sh. The script's exit status s is
// kept through the cleanup, so the step reports it.
QString agentCommand()
{
    // The share is the host's staging folder, offered read-only over 9p (which shows the
    // folder itself at the top): QEMU can save a guest with a 9p share whenever the guest does
    // not have it mounted, so the share is unmounted as soon as the files are out. They are
    // checked where they were copied to, so what runs as root is exactly what this build
    // staged.
    return QStringLiteral(
               "mkdir -p /mnt/halvane-agent && mount -t 9p -o ro,trans=virtio,version=9p2000.L halvane-agent "
               "/mnt/halvane-agent || exit 1; d=$(mktemp -d) || exit 1; "
               "for f in /mnt/halvane-agent/halvane-agent /mnt/halvane-agent; do "
               "[ -f \"$f/install.sh\" ] && cp \"$f/install.sh\" \"$f/halvane-guest-agent.py\" "
               "\"$d/\" && break; done; umount /mnt/halvane-agent 2>/dev/null || true; "
               "cd \"$d\" && printf '%s  %s\\n' ")
           + GuestAgentPayload::installerScriptSHA256() + QStringLiteral(" install.sh ")
           + GuestAgentPayload::agentScriptSHA256()
           + QStringLiteral(" halvane-guest-agent.py | sha256sum -c --quiet && sh ./install.sh; "
                            "s=$?; cd / && rm -rf \"$d\"; exit $s");
}

QString userData(const LinuxCloudSetupRequest &request, const QString &passwordHash,
                 const std::optional<QString> &publicKey)
{
    // When the request names no distribution, both the profile and isUbuntu fall back to Ubuntu.
    const LinuxCloudDesktop profile =
        LinuxCloudDesktop::profile(request.distribution.value_or(LinuxDistribution::ubuntu));
    const bool desktop = request.installsDesktop;
    const bool isUbuntu = !request.distribution || *request.distribution == LinuxDistribution::ubuntu;
    // A missing or all-whitespace key gives an empty string, which leaves out the
    // ssh_authorized_keys block.
    const QString key = publicKey ? publicKey->trimmed() : QString();

    QStringList lines;
    lines << QStringLiteral("#cloud-config");
    lines << QStringLiteral("hostname: ") + json(request.hostname);
    lines << QStringLiteral("users:");
    lines << QStringLiteral("  - name: ") + json(request.username);
    lines << QStringLiteral("    gecos: ") + json(request.username);
    lines << QStringLiteral("    groups: [") + profile.adminGroup + u']';
    lines << QStringLiteral("    shell: /bin/bash");
    lines << QStringLiteral("    lock_passwd: false");
    lines << QStringLiteral("    passwd: ") + json(passwordHash);
    if (!key.isEmpty()) {
        lines << QStringLiteral("    ssh_authorized_keys:");
        lines << QStringLiteral("      - ") + json(key);
    }
    // Password logins over SSH stay off whatever the request says; the password hash serves local
    // logins.
    lines << QStringLiteral("ssh_pwauth: false");

    // The mirror override applies only to Ubuntu desktops; a mirror that LinuxCloudSetupValidation
    // rejects is skipped silently, and the image's default sources stay.
    if (desktop && isUbuntu && request.packageMirror) {
        if (const auto mirror = LinuxCloudSetupValidation::packageMirror(*request.packageMirror)) {
            lines << QStringLiteral("apt:");
            lines << QStringLiteral("  primary:");
            lines << QStringLiteral("    - arches: [default]");
            lines << QStringLiteral("      uri: ") + json(mirror->toString(QUrl::FullyEncoded));
        }
    }
    if (desktop) {
        QStringList packages;
        for (const QString &package : profile.packages)
            packages << json(package);
        // package_update refreshes the package lists before the profile's packages are installed.
        lines << QStringLiteral("package_update: true");
        lines << QStringLiteral("packages: [") + packages.join(QStringLiteral(", ")) + u']';
    }

    QStringList fileEntries;
    if (!desktop) {
        fileEntries << QStringLiteral("  - path: ") + json(QStringLiteral("/etc/netplan/90-halvane-any-ethernet.yaml"));
        // The mode is quoted so YAML reads it as the text "0600" rather than as a number.
        fileEntries << QStringLiteral("    permissions: ") + json(QStringLiteral("0600"));
        fileEntries << QStringLiteral("    content: ") + json(networkDocument());
    } else {
        // An apt pin with priority -1 keeps the firefox package from being installed; it is
        // written only when the browser is declined and the profile ships it as a snap.
        if (request.installsBrowser == false && profile.browserIsSnap) {
            fileEntries << QStringLiteral("  - path: /etc/apt/preferences.d/halvane-no-firefox");
            fileEntries << QStringLiteral("    content: ")
                               + json(QStringLiteral("Package: firefox\nPin: version *\nPin-Priority: -1\n"));
        }
        // Written after the packages are installed, so the display manager's package finds
        // it in place and keeps it.
        fileEntries << QStringLiteral("  - path: ") + json(profile.gdmConfigPath);
        fileEntries << QStringLiteral("    permissions: ") + json(QStringLiteral("0644"));
        fileEntries << QStringLiteral("    defer: true");
        fileEntries << QStringLiteral("    content: ") + json(displayManagerDocument(request));
    }
    if (!fileEntries.isEmpty()) {
        lines << QStringLiteral("write_files:");
        lines << fileEntries;
    }

    lines << QStringLiteral("runcmd:");
    // The state folder is made first, because the completion stamp is written inside it at the
    // end.
    lines << QStringLiteral("  - [mkdir, -p, /var/lib/halvane]");
    if (request.installsGuestAgent)
        lines << shellStep(agentCommand());
    if (desktop) {
        lines << QStringLiteral("  - [systemctl, set-default, graphical.target]");
        if (profile.masksNetworkdWaitOnline)
            lines << QStringLiteral("  - [systemctl, mask, systemd-networkd-wait-online.service]");
        // A missing scale, or one outside 2 to 4 (1 or 5, for example), adds no step and leaves
        // the image's default.
        if (request.desktopScale && *request.desktopScale >= 2 && *request.desktopScale <= 4)
            lines << shellStep(scalingCommand(*request.desktopScale));
    }
    lines << shellStep(completionCommand);
    if (desktop) {
        // With condition true the guest always reboots once cloud-init finishes; timeout bounds
        // that wait to 30 seconds.
        lines << QStringLiteral("power_state:");
        lines << QStringLiteral("  mode: reboot");
        lines << QStringLiteral("  condition: true");
        lines << QStringLiteral("  timeout: 30");
    }
    // The trailing newline completes the last line.
    return lines.join(u'\n') + u'\n';
}

QString metaData(const QUuid &instanceID, const QString &hostname)
{
    // The identifier is written without braces and in lower case, so the same VM always yields the
    // same instance-id.
    return QStringLiteral("instance-id: ") + json(instanceID.toString(QUuid::WithoutBraces).toLower())
           + QStringLiteral("\nlocal-hostname: ") + json(hostname) + u'\n';
}

} // namespace halvane::CloudInitSeed
