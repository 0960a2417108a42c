/*
 * Tests the cloud-init seed generator, which turns a LinuxCloudSetupRequest into user-data and
 * meta-data text and then into a seed.iso disc. CloudInitSeed builds the documents, and
 * CloudInitSeedDisc writes them into a per-VM folder. Generated YAML is read back through python3
 * and PyYAML, with duplicate keys refused, as a JsonValue. It is then checked member by member
 * against the seedCases table, and compared verbatim for a few requests. External tools run
 * through run(): python3, PyYAML and xorriso are required by initTestCase, and cloud-init's schema
 * check is used only when cloud-init is installed. The disc tests cover file modes, the ISO trees,
 * rebuilds, removal, tool failures, and seed folders reached through a link or owned by another
 * user.
 */
#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "core/json/JsonParser.h"
#include "engine/vsock/GuestAgentPayload.h"
#include "models/HalvaneError.h"
#include "services/provisioning/CloudInitSeed.h"
#include "services/provisioning/CloudInitSeedDisc.h"
#include "services/provisioning/LinuxCloudDesktop.h"
#include "support/JsonLookup.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <set>

#include <sys/stat.h>
#include <unistd.h>

using namespace halvane;

namespace {

// A password hash value: a fixed salt prefix followed by 86 'x' characters. discHoldsTheSeed
// spells out the same prefix and rebuilds the 86 characters, so both must change together.
const QString Hash = QStringLiteral("$6$saltsaltsaltsalt$") + QString(86, u'x');
// The one authorized-key line used by every case; keyFor substitutes it for the "KEY" marker in
// the table.
const QString Key = QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFakeKeyForTests halvane-0A1B2C3D");
// Absolute tool paths, checked with QFile::exists and started directly, so no PATH lookup takes
// place.
const QString Python = QStringLiteral("/usr/bin/python3");
const QString CloudInit = QStringLiteral("/usr/bin/cloud-init");
const QString Xorriso = QStringLiteral("/usr/bin/xorriso");
// The shell command every expected runcmd list ends with, whatever the case.
const QString Completion = QStringLiteral("date -u +%FT%TZ > /var/lib/halvane/setup-complete");

// Loads YAML with PyYAML's safe loader, refusing duplicate keys, and hands the document back
// as JSON.
const char *const YamlToJson = R"PY(
import json, sys, yaml
class Strict(yaml.SafeLoader):
    pass
def mapping(loader, node):
    seen = set()
    for key_node, _ in node.value:
        key = loader.construct_object(key_node)
        if key in seen:
            raise yaml.constructor.ConstructorError(None, None, "duplicate key %r" % (key,), key_node.start_mark)
        seen.add(key)
    return loader.construct_mapping(node)
Strict.add_constructor(yaml.resolver.BaseResolver.DEFAULT_MAPPING_TAG, mapping)
json.dump(yaml.load(sys.stdin.buffer.read().decode("utf-8"), Loader=Strict), sys.stdout)
)PY";

// An exitCode of -1 means the program did not start, did not finish in time, or crashed; callers
// test for 0 or for a value of at least 0.
struct ProcessOutput
{
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
};

// Runs a program to completion, with the input on stdin and an optional environment. A start
// timeout (10 s) or finish timeout (30 s) yields a default ProcessOutput. On the finish timeout
// the process is killed and awaited first, so QProcess is not destroyed while its child still
// runs.
ProcessOutput run(const QString &program, const QStringList &arguments, const QByteArray &input = {},
                  const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return {};
    process.write(input);
    // Closing stdin after writing lets readers such as the Python script's read() see end of
    // input; without it they would block until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    // A crash maps to -1 so that whatever exit code QProcess reports for it is never taken as
    // success.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), process.readAllStandardError()};
}

// Returns a null JsonValue when the YAML does not load. It prints the text and Python's stderr
// first, so the caller's isObject check fails with the cause visible in the log.
JsonValue parseYaml(const QString &text)
{
    const ProcessOutput output = run(Python, {QStringLiteral("-c"), QString::fromUtf8(YamlToJson)}, text.toUtf8());
    if (output.exitCode != 0) {
        qWarning().noquote() << text << '\n' << output.standardError;
        return JsonValue();
    }
    return parseJson(output.standardOutput);
}

using test::member;
using test::text;

// Builds a JSON array of strings, so list-valued members can be compared whole with QCOMPARE.
JsonValue strings(const QStringList &list)
{
    JsonArray array;
    for (const QString &item : list)
        array.push_back(JsonValue(item));
    return JsonValue(array);
}

// cloud-init's own check, when this machine has cloud-init.
bool passesCloudInitSchema(const QString &userData, QString *complaint)
{
    // Without cloud-init the check counts as passed; initTestCase logs that it is skipped.
    if (!QFile::exists(CloudInit))
        return true;
    // The temporary folder and the written user-data are removed when the function returns, after
    // cloud-init has finished reading them.
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("user-data"));
    files::writeInPlace(path, userData.toUtf8());
    const ProcessOutput output = run(CloudInit, {QStringLiteral("schema"), QStringLiteral("--config-file"), path});
    *complaint = QString::fromUtf8(output.standardOutput + output.standardError);
    return output.exitCode == 0;
}

// Username "alice" and hostname "dev-box" are assumed by every expected document in this file.
LinuxCloudSetupRequest baseRequest()
{
    LinuxCloudSetupRequest request;
    request.username = QStringLiteral("alice");
    request.hostname = QStringLiteral("dev-box");
    return request;
}

// One row of userDataRows. requestFor and keyFor turn the input fields into a request and key, and
// the remaining fields state which parts the generated user-data must contain.
struct SeedCase
{
    const char *name;
    // inputs
    bool desktop;
    // When absent, the request's distribution stays unset; the expected desktop profile then falls
    // back to ubuntu.
    std::optional<LinuxDistribution> distribution;
    // When set, the text is copied into the request unchanged, and an expected apt block must
    // carry this same text as its uri.
    const char *mirror; // nullptr: none
    std::optional<qint64> scale;
    std::optional<bool> browser;
    // "KEY" is replaced by Key. "KEY\n" checks that a trailing line break is dropped, since the
    // expected key list is Key alone.
    const char *key; // nullptr: none
    bool agent;
    bool autologin;
    // what must be written
    bool apt;
    // Whether the file pinning firefox out of apt is expected.
    bool browserPin;
    bool masksWaitOnline;
    // The single entry expected in the user's groups list.
    const char *group;
    // The factor expected in the dconf scaling command; absent means no scaling command is
    // expected.
    std::optional<qint64> scaling;
};

// The expectations show the rules under test. Server rows expect none of the desktop parts, even
// with a mirror, scale or browser choice. The apt block appears only with an https mirror on
// ubuntu, or with no distribution. Scales 1 and 5 produce no scaling command, while 2, 3 and 4 do.
// Fedora rows use "wheel" and expect neither the mask nor the pin, and the alpine row expects
// ubuntu's pin and mask but no apt block.
const SeedCase seedCases[] = {
    {"server: desktop choices have no effect", false, LinuxDistribution::ubuntu,
     "https://mirror.example.com/ubuntu", 2, false, "KEY", true, true,
     false, false, false, "sudo", std::nullopt},
    {"server without key or agent, distribution absent", false, std::nullopt, nullptr, std::nullopt,
     std::nullopt, nullptr, false, false,
     false, false, false, "sudo", std::nullopt},
    {"server on fedora", false, LinuxDistribution::fedora, nullptr, std::nullopt, std::nullopt,
     "KEY", true, false,
     false, false, false, "wheel", std::nullopt},
    {"ubuntu desktop: mirror, scale 2, no browser, key with line break", true, LinuxDistribution::ubuntu,
     "https://mirror.example.com/ubuntu/", 2, false, "KEY\n", true, true,
     true, true, true, "sudo", 2},
    {"ubuntu desktop with an http mirror", true, LinuxDistribution::ubuntu,
     "http://mirror.example.com/ubuntu", std::nullopt, std::nullopt, nullptr, false, false,
     false, false, true, "sudo", std::nullopt},
    {"ubuntu desktop, browser wanted", true, LinuxDistribution::ubuntu, nullptr, std::nullopt, true,
     nullptr, true, false,
     false, false, true, "sudo", std::nullopt},
    {"desktop, distribution absent counts as ubuntu", true, std::nullopt,
     "https://mirror.example.com/ubuntu", 3, false, nullptr, false, false,
     true, true, true, "sudo", 3},
    {"ubuntu desktop, scale 1", true, LinuxDistribution::ubuntu, nullptr, 1, std::nullopt, nullptr,
     false, true,
     false, false, true, "sudo", std::nullopt},
    {"ubuntu desktop, scale 5", true, LinuxDistribution::ubuntu, nullptr, 5, std::nullopt, nullptr,
     false, true,
     false, false, true, "sudo", std::nullopt},
    {"fedora desktop: no apt, pin or mask", true, LinuxDistribution::fedora,
     "https://mirror.example.com/ubuntu", 3, false, "KEY", true, true,
     false, false, false, "wheel", 3},
    {"debian desktop: no apt, no pin", true, LinuxDistribution::debian,
     "https://mirror.example.com/ubuntu", 4, false, nullptr, true, false,
     false, false, true, "sudo", 4},
    {"alpine desktop takes ubuntu's profile but no apt block", true, LinuxDistribution::alpine,
     "https://mirror.example.com/ubuntu", std::nullopt, false, nullptr, false, true,
     false, true, true, "sudo", std::nullopt},
};

// Only a non-null mirror is copied, so packageMirror stays unset otherwise; the optional fields
// pass through as they are, nullopt included.
LinuxCloudSetupRequest requestFor(const SeedCase &c)
{
    LinuxCloudSetupRequest request = baseRequest();
    request.installsDesktop = c.desktop;
    request.distribution = c.distribution;
    if (c.mirror)
        request.packageMirror = QString::fromUtf8(c.mirror);
    request.desktopScale = c.scale;
    request.installsBrowser = c.browser;
    request.installsGuestAgent = c.agent;
    request.logsInAutomatically = c.autologin;
    return request;
}

// For example, "KEY\n" becomes Key followed by a line feed, and a null key gives nullopt, meaning
// no key at all.
std::optional<QString> keyFor(const SeedCase &c)
{
    if (!c.key)
        return std::nullopt;
    return QString::fromUtf8(c.key).replace(QStringLiteral("KEY"), Key);
}

// Lists an object's keys in iteration order, or none for a non-object. userDataRows compares the
// result with a sorted list, so that test expects JsonObject to iterate in key order.
QStringList keysOf(const JsonValue &object)
{
    QStringList keys;
    if (const JsonObject *members = object.object()) {
        for (const auto &[key, value] : *members)
            keys << key;
    }
    return keys;
}

} // namespace

class CloudInitSeedTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Missing python3, PyYAML or xorriso fails the run once up front, instead of failing every row
    // with a less clear message.
    void initTestCase()
    {
        QVERIFY2(QFile::exists(Python), "python3 is needed to read the generated YAML");
        QVERIFY2(run(Python, {QStringLiteral("-c"), QStringLiteral("import yaml")}).exitCode == 0,
                 "python3-yaml is needed to read the generated YAML");
        QVERIFY2(QFile::exists(Xorriso), "xorriso is needed to build seed discs");
        if (!QFile::exists(CloudInit))
            qInfo("cloud-init is not installed: the schema check is skipped");
    }

    // One row per seedCases entry, named after it. Only the index is passed, and the row looks its
    // case up again.
    void userDataRows_data()
    {
        QTest::addColumn<int>("index");
        for (int i = 0; i < int(std::size(seedCases)); ++i)
            QTest::newRow(seedCases[i].name) << i;
    }

    // Checks in turn the framing text, that the output parses as YAML, cloud-init's schema, the
    // exact top-level keys, the account, packages and mirror, the written files, and the runcmd
    // list in order.
    void userDataRows()
    {
        QFETCH(int, index);
        const SeedCase &c = seedCases[index];
        const LinuxCloudSetupRequest request = requestFor(c);
        const QString userData = CloudInitSeed::userData(request, Hash, keyFor(c));
        QVERIFY(userData.startsWith(QStringLiteral("#cloud-config\n")));
        // Exactly one trailing line break: the text ends with "\n" but not with "\n\n".
        QVERIFY(userData.endsWith(u'\n') && !userData.endsWith(QStringLiteral("\n\n")));

        const JsonValue document = parseYaml(userData);
        QVERIFY(document.isObject());
        QString complaint;
        QVERIFY2(passesCloudInitSchema(userData, &complaint), qPrintable(complaint));

        // Five keys are always present; the apt key joins with c.apt, and a desktop adds the
        // package update, the package list and power_state.
        QStringList expectedKeys{"hostname", "users", "ssh_pwauth", "write_files", "runcmd"};
        if (c.apt)
            expectedKeys << "apt";
        if (c.desktop)
            expectedKeys << "package_update" << "packages" << "power_state";
        expectedKeys.sort();
        QCOMPARE(keysOf(document), expectedKeys);
        QCOMPARE(text(member(document, "hostname")), QStringLiteral("dev-box"));
        QCOMPARE(member(document, "ssh_pwauth").toBool(), false);

        // The account.
        const JsonValue &user = member(document, "users").array()->at(0);
        QCOMPARE(text(member(user, "name")), QStringLiteral("alice"));
        QCOMPARE(text(member(user, "gecos")), QStringLiteral("alice"));
        // Each case expects exactly one group: sudo or wheel.
        QCOMPARE(member(user, "groups"), strings({QString::fromUtf8(c.group)}));
        QCOMPARE(text(member(user, "shell")), QStringLiteral("/bin/bash"));
        QCOMPARE(member(user, "lock_passwd").toBool(), false);
        QCOMPARE(text(member(user, "passwd")), Hash);
        // Without a key, the member must be absent (null) rather than an empty list.
        if (c.key)
            QCOMPARE(member(user, "ssh_authorized_keys"), strings({Key}));
        else
            QVERIFY(member(user, "ssh_authorized_keys").isNull());

        // Packages and the mirror.
        const LinuxCloudDesktop profile = LinuxCloudDesktop::profile(c.distribution.value_or(LinuxDistribution::ubuntu));
        if (c.desktop) {
            QCOMPARE(member(document, "package_update").toBool(), true);
            QCOMPARE(member(document, "packages"), strings(profile.packages));
            // A desktop reboots once setup ends, unconditionally, with a timeout of 30.
            const JsonValue &power = member(document, "power_state");
            QCOMPARE(text(member(power, "mode")), QStringLiteral("reboot"));
            QCOMPARE(member(power, "condition").toBool(), true);
            QCOMPARE(member(power, "timeout").toInt64(), 30);
        }
        if (c.apt) {
            // Only the first primary entry is checked: default arches and the mirror text as
            // given.
            const JsonValue &primary = member(member(document, "apt"), "primary").array()->at(0);
            QCOMPARE(member(primary, "arches"), strings({QStringLiteral("default")}));
            QCOMPARE(text(member(primary, "uri")), QString::fromUtf8(c.mirror));
        }

        // Files: the network file without a desktop; with one, the browser pin when it
        // applies and the display manager's settings, written once the packages are in.
        const JsonArray &writeFiles = *member(document, "write_files").array();
        QStringList paths;
        for (const JsonValue &entry : writeFiles)
            paths << text(member(entry, "path"));
        // The order is part of the contract: on a desktop, the pin file, when present, comes
        // before the display manager file. A server gets only the netplan file.
        QStringList expectedPaths;
        if (!c.desktop) {
            expectedPaths << "/etc/netplan/90-halvane-any-ethernet.yaml";
        } else {
            if (c.browserPin)
                expectedPaths << "/etc/apt/preferences.d/halvane-no-firefox";
            expectedPaths << profile.gdmConfigPath;
        }
        QCOMPARE(paths, expectedPaths);
        for (const JsonValue &entry : writeFiles) {
            const QString path = text(member(entry, "path"));
            const QString content = text(member(entry, "content"));
            // The netplan content is YAML itself, so it is parsed a second time. It must match any
            // interface named en* and enable DHCPv4, with file mode 0600.
            if (path.startsWith(QStringLiteral("/etc/netplan/"))) {
                QCOMPARE(text(member(entry, "permissions")), QStringLiteral("0600"));
                const JsonValue netplan = parseYaml(content);
                const JsonValue &ethernet = member(member(member(netplan, "network"), "ethernets"), "halvane-any-ethernet");
                QCOMPARE(member(member(netplan, "network"), "version").toInt64(), 2);
                QCOMPARE(text(member(member(ethernet, "match"), "name")), QStringLiteral("en*"));
                QCOMPARE(member(ethernet, "dhcp4").toBool(), true);
            } else if (path.startsWith(QStringLiteral("/etc/apt/"))) {
                // The pin file has no permissions key at all.
                QCOMPARE(content, QStringLiteral("Package: firefox\nPin: version *\nPin-Priority: -1\n"));
                QVERIFY(member(entry, "permissions").isNull());
            } else {
                // The display manager file is deferred and mode 0644. With automatic login it
                // names alice; otherwise only the [daemon] header remains.
                QCOMPARE(text(member(entry, "permissions")), QStringLiteral("0644"));
                QCOMPARE(member(entry, "defer").toBool(), true);
                QCOMPARE(content, c.autologin
                                      ? QStringLiteral("[daemon]\nAutomaticLoginEnable=true\nAutomaticLogin=alice\n")
                                      : QStringLiteral("[daemon]\n"));
            }
        }

        // First-boot commands, in order.
        JsonArray expectedCommands;
        expectedCommands.push_back(strings({"mkdir", "-p", "/var/lib/halvane"}));
        if (c.agent)
            expectedCommands.push_back(strings({"sh", "-c", CloudInitSeed::agentCommand()}));
        if (c.desktop)
            expectedCommands.push_back(strings({"systemctl", "set-default", "graphical.target"}));
        if (c.masksWaitOnline)
            expectedCommands.push_back(strings({"systemctl", "mask", "systemd-networkd-wait-online.service"}));
        if (c.scaling) {
            // For a scale of 2 the second printf writes "scaling-factor=uint32 2". The "\\n" pairs
            // in the C++ literal reach the shell as backslash-n, which printf turns into line
            // breaks.
            expectedCommands.push_back(strings(
                {"sh", "-c",
                 QStringLiteral("mkdir -p /etc/dconf/profile /etc/dconf/db/local.d && printf "
                                "'user-db:user\\nsystem-db:local\\n' > /etc/dconf/profile/user && printf "
                                "'[org/gnome/desktop/interface]\\nscaling-factor=uint32 %1\\n' > "
                                "/etc/dconf/db/local.d/00-halvane-scaling && dconf update")
                     .arg(*c.scaling)}));
        }
        expectedCommands.push_back(strings({"sh", "-c", Completion}));
        QCOMPARE(member(document, "runcmd"), JsonValue(expectedCommands));
    }

    // Pins the exact text, quoting and layout of two documents. The first is a server with the
    // agent and a key ending in a line break, where the key is expected without it.
    void userDataText()
    {
        LinuxCloudSetupRequest server = baseRequest();
        server.installsGuestAgent = true;
        // The netplan file as a double-quoted YAML scalar. In the C++ literal, "\\n" stands for
        // the two characters backslash and n, and "\\\"" for an escaped quote around en*.
        const QString netplan = QStringLiteral(
            "\"network:\\n  version: 2\\n  ethernets:\\n    halvane-any-ethernet:\\n      match:\\n"
            "        name: \\\"en*\\\"\\n      dhcp4: true\\n\"");
        // arg with several arguments replaces only %1 to %4, so the "%FT%TZ" of the date command
        // stays as written. The agent command is expected in the form that CloudInitSeed::json
        // gives it.
        QCOMPARE(CloudInitSeed::userData(server, Hash, Key + QStringLiteral("\n")),
                 QStringLiteral("#cloud-config\n"
                                "hostname: \"dev-box\"\n"
                                "users:\n"
                                "  - name: \"alice\"\n"
                                "    gecos: \"alice\"\n"
                                "    groups: [sudo]\n"
                                "    shell: /bin/bash\n"
                                "    lock_passwd: false\n"
                                "    passwd: \"%1\"\n"
                                "    ssh_authorized_keys:\n"
                                "      - \"%2\"\n"
                                "ssh_pwauth: false\n"
                                "write_files:\n"
                                "  - path: \"/etc/netplan/90-halvane-any-ethernet.yaml\"\n"
                                "    permissions: \"0600\"\n"
                                "    content: %3\n"
                                "runcmd:\n"
                                "  - [mkdir, -p, /var/lib/halvane]\n"
                                "  - [sh, -c, %4]\n"
                                "  - [sh, -c, \"date -u +%FT%TZ > /var/lib/halvane/setup-complete\"]\n")
                     .arg(Hash, Key, netplan, CloudInitSeed::json(CloudInitSeed::agentCommand())));

        LinuxCloudSetupRequest desktop = baseRequest();
        desktop.installsDesktop = true;
        desktop.logsInAutomatically = true;
        // The mirror carries a leading space and a trailing line break, and the expected uri has
        // neither, so the mirror must be trimmed.
        desktop.packageMirror = QStringLiteral(" https://mirror.example.com/ubuntu/\n");
        desktop.desktopScale = 2;
        desktop.installsBrowser = false;
        // The expected desktop text shows the pin entry with an unquoted path and no permissions,
        // the gdm file deferred, and power_state last. The scaling command is written with
        // "\\\\n", which the YAML double-quoted scalar turns back into backslash-n for the shell.
        QCOMPARE(CloudInitSeed::userData(desktop, Hash, std::nullopt),
                 QStringLiteral("#cloud-config\n"
                                "hostname: \"dev-box\"\n"
                                "users:\n"
                                "  - name: \"alice\"\n"
                                "    gecos: \"alice\"\n"
                                "    groups: [sudo]\n"
                                "    shell: /bin/bash\n"
                                "    lock_passwd: false\n"
                                "    passwd: \"%1\"\n"
                                "ssh_pwauth: false\n"
                                "apt:\n"
                                "  primary:\n"
                                "    - arches: [default]\n"
                                "      uri: \"https://mirror.example.com/ubuntu/\"\n"
                                "package_update: true\n"
                                "packages: [\"ubuntu-desktop-minimal\", \"spice-vdagent\"]\n"
                                "write_files:\n"
                                "  - path: /etc/apt/preferences.d/halvane-no-firefox\n"
                                "    content: \"Package: firefox\\nPin: version *\\nPin-Priority: -1\\n\"\n"
                                "  - path: \"/etc/gdm3/custom.conf\"\n"
                                "    permissions: \"0644\"\n"
                                "    defer: true\n"
                                "    content: \"[daemon]\\nAutomaticLoginEnable=true\\nAutomaticLogin=alice\\n\"\n"
                                "runcmd:\n"
                                "  - [mkdir, -p, /var/lib/halvane]\n"
                                "  - [systemctl, set-default, graphical.target]\n"
                                "  - [systemctl, mask, systemd-networkd-wait-online.service]\n"
                                "  - [sh, -c, \"mkdir -p /etc/dconf/profile /etc/dconf/db/local.d && printf "
                                "'user-db:user\\\\nsystem-db:local\\\\n' > /etc/dconf/profile/user && printf "
                                "'[org/gnome/desktop/interface]\\\\nscaling-factor=uint32 2\\\\n' > "
                                "/etc/dconf/db/local.d/00-halvane-scaling && dconf update\"]\n"
                                "  - [sh, -c, \"date -u +%FT%TZ > /var/lib/halvane/setup-complete\"]\n"
                                "power_state:\n"
                                "  mode: reboot\n"
                                "  condition: true\n"
                                "  timeout: 30\n")
                     .arg(Hash));
    }

    void quotedValuesComeBackUnchanged()
    {
        // The values cover quotes, backslashes, C0 controls, DEL, NEL, the Unicode line and
        // paragraph separators, non-ASCII text, a literal backslash-n and YAML indicator
        // characters.
        static const QString awkward[] = {
            QStringLiteral("quote \" and backslash \\ and\nline feed"),
            QStringLiteral("tab\tcarriage\rreturn, DEL \x7f, NEL \u0085, LS \u2028, PS \u2029"),
            QStringLiteral("slash / é 日本 😀 \\n literally, # not a comment: [x] {y} &z *w !t"),
            QStringLiteral("'single' \"\" \\\\ \x01\x1f"),
        };
        for (const QString &value : awkward) {
            // The quoted form must stay on one line, and it leaves "/" unescaped: the literal
            // contains a slash exactly when the value does.
            const QString literal = CloudInitSeed::json(value);
            QVERIFY(literal.contains(u'/') == value.contains(u'/')); // "/" is not escaped
            QVERIFY(!literal.contains(u'\n'));

            LinuxCloudSetupRequest request = baseRequest();
            request.hostname = value;
            request.username = value;
            request.installsDesktop = true;
            request.logsInAutomatically = true;
            // The mirror contains a percent sequence; here it is only required not to stop the
            // document from parsing.
            request.packageMirror = QStringLiteral("https://mirror.example.com/a%22b");
            // The same value serves as hostname, username, password hash and key, so every quoted
            // field is exercised at once.
            const QString userData = CloudInitSeed::userData(request, value, value);
            const JsonValue document = parseYaml(userData);
            QVERIFY(document.isObject());
            QCOMPARE(text(member(document, "hostname")), value);
            const JsonValue &user = member(document, "users").array()->at(0);
            QCOMPARE(text(member(user, "name")), value);
            QCOMPARE(text(member(user, "gecos")), value);
            QCOMPARE(text(member(user, "passwd")), value);
            // The key is expected trimmed of surrounding whitespace, the same rule that drops the
            // trailing line break in userDataText.
            QCOMPARE(member(user, "ssh_authorized_keys"), strings({value.trimmed()}));
            // The display manager file is the last write_files entry, following the order that
            // userDataRows checks.
            const JsonValue &displayManager = member(document, "write_files").array()->back();
            QCOMPARE(text(member(displayManager, "content")),
                     QStringLiteral("[daemon]\nAutomaticLoginEnable=true\nAutomaticLogin=") + value + u'\n');

            // A null QUuid is enough here; only local-hostname is read back.
            const JsonValue metaData = parseYaml(CloudInitSeed::metaData(QUuid(), value));
            QCOMPARE(text(member(metaData, "local-hostname")), value);
        }
    }

    void metaData()
    {
        const QUuid id(QStringLiteral("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"));
        // The instance-id is the braceless, lower-case form of the id, even though the id was
        // given in upper case; both values are quoted.
        QCOMPARE(CloudInitSeed::metaData(id, QStringLiteral("dev-box")),
                 QStringLiteral("instance-id: \"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\"\n"
                                "local-hostname: \"dev-box\"\n"));
    }

    // The guest runs only the installer this build staged: a changed file stops it.
    void agentCommandRunsOnlyTheStagedInstaller()
    {
        // The payload is staged either in a halvane-agent subfolder or at the top of the share,
        // with or without one of its files altered afterwards.
        static const struct {
            const char *name;
            bool inSubfolder;
            const char *tamperedFile; // nullptr: untouched
            bool runs;
        } cases[] = {
            {"staged in a halvane-agent subfolder", true, nullptr, true},
            {"staged at the top of the share", false, nullptr, true},
            {"installer changed", true, "install.sh", false},
            {"agent program changed", false, "halvane-guest-agent.py", false},
        };
        for (const auto &c : cases) {
            QTemporaryDir folder;
            const QString share = folder.filePath(QStringLiteral("share"));
            const QString staged = c.inSubfolder ? share + QStringLiteral("/halvane-agent") : share;
            // Writes the agent payload files into the staged folder.
            GuestAgentPayload::materialize(staged);
            if (c.tamperedFile) {
                QFile file(staged + u'/' + QString::fromUtf8(c.tamperedFile));
                QVERIFY(file.open(QIODevice::Append));
                // Appending lines changes the file's content, and the command must then refuse to
                // run the installer.
                file.write("\ntouch /tmp/owned\n");
            }

            // Stand-ins for the guest's mount tools and for the shell that would run the
            // installer as root: it only records what it was asked to run.
            const QString bin = folder.filePath(QStringLiteral("bin"));
            const QString marker = folder.filePath(QStringLiteral("ran"));
            QVERIFY(QDir().mkpath(bin));
            // Writes a shell script that only its owner can read and execute. It is used for
            // mount, umount and sh, which are placed first on PATH.
            const auto script = [&](const QString &name, const QByteArray &body) {
                files::writeInPlace(bin + u'/' + name, "#!/bin/sh\n" + body + '\n');
                QFile::setPermissions(bin + u'/' + name, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
            };
            script(QStringLiteral("mount"), "exit 0");
            script(QStringLiteral("umount"), "exit 0");
            // This sh writes its arguments to the marker file. The command itself runs under
            // /bin/sh by absolute path, so only the sh it calls through PATH is replaced.
            script(QStringLiteral("sh"), "echo \"$@\" > " + QFile::encodeName(marker));

            QString command = CloudInitSeed::agentCommand();
            // The guest's mount point is swapped for the local share, so the command looks where
            // the payload was staged.
            command.replace(QStringLiteral("/mnt/halvane-agent"), share);
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("PATH"), bin + QStringLiteral(":/usr/bin:/bin"));
            const ProcessOutput output = run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, {}, environment);
            // A result of 0 or more means the shell started and finished normally, whether it
            // accepted the payload or refused it.
            QVERIFY2(output.exitCode >= 0, c.name);
            QCOMPARE(QFile::exists(marker), c.runs);
            // A refusal must both leave the installer unrun and end with a nonzero exit.
            QCOMPARE(output.exitCode == 0, c.runs);
            if (c.runs)
                QCOMPARE(files::read(marker), QByteArray("./install.sh\n"));
        }
    }

    void discHoldsTheSeed()
    {
        QTemporaryDir root;
        const QUuid id(QStringLiteral("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"));
        const LinuxCloudSetupRequest request = baseRequest();
        // runTask drives the asynchronous build to its end and returns the disc's path.
        const QString disc = test::runTask(
            CloudInitSeedDisc::make(request, Hash, Key, id, root.path()));

        const QString seedFolder = CloudInitSeedDisc::seedFolder(id, root.path());
        QCOMPARE(disc, seedFolder + QStringLiteral("/seed.iso"));
        // The seed folder's name holds the id in braceless upper case.
        QVERIFY(seedFolder.contains(id.toString(QUuid::WithoutBraces).toUpper()));
        QCOMPARE(QDir(seedFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("seed.iso")}); // the staging folder is gone
        // The disc must be mode 0600; the seed folder and its parent must be 0700.
        for (const QString &path : {disc, seedFolder, QFileInfo(seedFolder).path()}) {
            struct stat status {};
            QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
            QCOMPARE(status.st_mode & 0777, path == disc ? mode_t(0600) : mode_t(0700));
        }

        // Volume "CIDATA", Rock Ridge and Joliet trees, and the two files as generated.
        const ProcessOutput rockRidge = run(Xorriso, {"-indev", disc, "-toc", "-find", "/"});
        QVERIFY2(rockRidge.exitCode == 0, rockRidge.standardError.constData());
        QVERIFY(rockRidge.standardOutput.contains("ISO loaded   : Rock_Ridge"));
        QVERIFY(rockRidge.standardOutput.contains(", CIDATA"));
        // With Rock Ridge turned off, xorriso reads the Joliet tree, which must hold both files at
        // the root.
        const ProcessOutput joliet = run(Xorriso, {"-read_fs", "norock", "-indev", disc, "-toc", "-find", "/"});
        QVERIFY(joliet.standardOutput.contains("ISO loaded   : Joliet"));
        QVERIFY(joliet.standardOutput.contains("'/user-data'"));
        QVERIFY(joliet.standardOutput.contains("'/meta-data'"));

        const QString out = root.filePath(QStringLiteral("out"));
        const ProcessOutput extract = run(Xorriso, {"-osirrox", "on", "-indev", disc, "-extract", "/", out});
        QVERIFY2(extract.exitCode == 0, extract.standardError.constData());
        // Exactly two files are extracted, named meta-data and user-data.
        QCOMPARE(QDir(out).entryList(QDir::Files), (QStringList{"meta-data", "user-data"}));
        // Written out by hand: the files on the disc must be the documents cloud-init reads,
        // whatever the generator in the code says.
        const QByteArray userData = files::read(out + QStringLiteral("/user-data"));
        // The hash appears as its prefix plus the 86 'x' characters, matching Hash.
        QCOMPARE(QString::fromUtf8(userData),
                 QStringLiteral("#cloud-config\n"
                                "hostname: \"dev-box\"\n"
                                "users:\n"
                                "  - name: \"alice\"\n"
                                "    gecos: \"alice\"\n"
                                "    groups: [sudo]\n"
                                "    shell: /bin/bash\n"
                                "    lock_passwd: false\n"
                                "    passwd: \"$6$saltsaltsaltsalt$%1\"\n"
                                "    ssh_authorized_keys:\n"
                                "      - \"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFakeKeyForTests halvane-0A1B2C3D\"\n"
                                "ssh_pwauth: false\n"
                                "write_files:\n"
                                "  - path: \"/etc/netplan/90-halvane-any-ethernet.yaml\"\n"
                                "    permissions: \"0600\"\n"
                                "    content: \"network:\\n  version: 2\\n  ethernets:\\n    halvane-any-ethernet:\\n"
                                "      match:\\n        name: \\\"en*\\\"\\n      dhcp4: true\\n\"\n"
                                "runcmd:\n"
                                "  - [mkdir, -p, /var/lib/halvane]\n"
                                "  - [sh, -c, \"date -u +%FT%TZ > /var/lib/halvane/setup-complete\"]\n")
                     .arg(QString(86, u'x')));
        QVERIFY(parseYaml(QString::fromUtf8(userData)).isObject());
        // The same meta-data text that the metaData test expects for this id and hostname.
        QCOMPARE(files::read(out + QStringLiteral("/meta-data")),
                 QByteArray("instance-id: \"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\"\n"
                            "local-hostname: \"dev-box\"\n"));
    }

    // Building again for the same id must replace the disc at the same path, clear everything else
    // in the seed folder, and carry the new hostname.
    void rebuildReplacesTheDisc()
    {
        QTemporaryDir root;
        const QUuid id = QUuid::createUuid();
        LinuxCloudSetupRequest request = baseRequest();
        const QString first = test::runTask(CloudInitSeedDisc::make(request, Hash, std::nullopt, id, root.path()));
        const QString seedFolder = CloudInitSeedDisc::seedFolder(id, root.path());
        // Stray files and folders left in the seed folder, including a stale subfolder under src,
        // must be gone after the rebuild.
        files::writeInPlace(seedFolder + QStringLiteral("/left-over"), "x");
        QVERIFY(QDir().mkpath(seedFolder + QStringLiteral("/src/stale")));

        request.hostname = QStringLiteral("renamed");
        const QString second = test::runTask(CloudInitSeedDisc::make(request, Hash, std::nullopt, id, root.path()));
        QCOMPARE(second, first);
        QCOMPARE(QDir(seedFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("seed.iso")});
        const QString out = root.filePath(QStringLiteral("out"));
        // Extracts only meta-data, written to the file at out.
        QCOMPARE(run(Xorriso, {"-osirrox", "on", "-indev", second, "-extract", "/meta-data", out}).exitCode, 0);
        QVERIFY(files::read(out).contains("local-hostname: \"renamed\""));

        // Another VM's seed is left alone by both the build and the removal.
        const QUuid other = QUuid::createUuid();
        test::runTask(CloudInitSeedDisc::make(request, Hash, std::nullopt, other, root.path()));
        CloudInitSeedDisc::remove(id, root.path());
        QVERIFY(!QFileInfo::exists(seedFolder));
        QVERIFY(QFileInfo::exists(CloudInitSeedDisc::seedFolder(other, root.path()) + QStringLiteral("/seed.iso")));
        // Removing a seed that no longer exists must succeed without throwing.
        CloudInitSeedDisc::remove(id, root.path()); // nothing there: nothing happens
    }

    // A failing image tool must raise an error and leave no staging folder behind.
    void toolFailures()
    {
        QTemporaryDir root;
        const QUuid id = QUuid::createUuid();
        const QString seedFolder = CloudInitSeedDisc::seedFolder(id, root.path());

        // The expected description below holds this stderr text trimmed of surrounding whitespace
        // and blank lines, after the two fixed prefixes.
        qputenv("HALVANE_FAKE_TOOL_STDERR", "\n  xorriso : FAILURE : Cannot write the image  \n\n");
        try {
            test::runTask(CloudInitSeedDisc::make(baseRequest(), Hash, std::nullopt, id, root.path(),
                                                  test::helperProgram(QStringLiteral("fake_image_tool"))));
            QFAIL("the build succeeded");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.kind(), HalvaneError::Kind::vmStartupFailed);
            QCOMPARE(error.errorDescription(),
                     QStringLiteral("Failed to start VM: Could not prepare the Linux setup disk: "
                                    "xorriso : FAILURE : Cannot write the image"));
        }
        // Unset before the next build, so it cannot affect the missing-tool case.
        qunsetenv("HALVANE_FAKE_TOOL_STDERR");
        QVERIFY(!QFileInfo::exists(seedFolder + QStringLiteral("/src")));

        // A tool path that does not exist must raise a PlatformError and leave neither the staging
        // folder nor a disc.
        try {
            test::runTask(CloudInitSeedDisc::make(baseRequest(), Hash, std::nullopt, id, root.path(),
                                                  root.filePath(QStringLiteral("no-such-tool"))));
            QFAIL("the build succeeded");
        } catch (const PlatformError &) {
        }
        QVERIFY(!QFileInfo::exists(seedFolder + QStringLiteral("/src")));
        QVERIFY(!QFileInfo::exists(seedFolder + QStringLiteral("/seed.iso")));
    }

    void refusesFoldersItDoesNotOwn()
    {
        QTemporaryDir root;
        QTemporaryDir elsewhere;
        const QUuid id = QUuid::createUuid();
        // The hlv-seed folder under root is a symbolic link to another folder; the build must
        // refuse it with FileError::Kind::SymbolicLink.
        QVERIFY(QFile::link(elsewhere.path(), root.filePath(QStringLiteral("hlv-seed"))));
        try {
            test::runTask(CloudInitSeedDisc::make(baseRequest(), Hash, std::nullopt, id, root.path()));
            QFAIL("the build followed a link");
        } catch (const FileError &error) {
            QCOMPARE(error.kind(), FileError::Kind::SymbolicLink);
        }
        // Neither the build nor a removal reaches through the link.
        files::writeInPlace(elsewhere.filePath(id.toString(QUuid::WithoutBraces).toUpper()), "keep");
        CloudInitSeedDisc::remove(id, root.path());
        QVERIFY(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size() == 1);

        // The owner change below needs root, so the rest of the test is skipped for other users.
        if (::geteuid() != 0)
            QSKIP("changing a folder's owner needs root");
        QTemporaryDir foreign;
        const QString seeds = foreign.filePath(QStringLiteral("hlv-seed"));
        QVERIFY(QDir().mkpath(seeds));
        // Hands the seed parent folder to another owner; the build must then fail with
        // PermissionDenied.
        QCOMPARE(::chown(QFile::encodeName(seeds).constData(), 65534, 65534), 0);
        try {
            test::runTask(CloudInitSeedDisc::make(baseRequest(), Hash, std::nullopt, id, foreign.path()));
            QFAIL("the build used a folder of another user");
        } catch (const FileError &error) {
            QCOMPARE(error.kind(), FileError::Kind::PermissionDenied);
        }
        // The refused build must not have written anything into the foreign folder.
        QVERIFY(QDir(seeds).isEmpty());
    }
};

// Entry point for the test class; the moc include that follows supplies the Q_OBJECT meta-object
// code.
HALVANE_TEST_MAIN(CloudInitSeedTest)
#include "tst_cloudinitseed.moc"
