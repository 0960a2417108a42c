// Shared folders and SSH of Windows guests on the QEMU engine: which folders are published
// under which names, the ports on 127.0.0.1 and what the configuration keeps of them, the
// share token, the guest's first contact, the SSH key on the guest's setup drive, and one real
// run where QEMU forwards the SSH port and shows the setup folder as the guest's drive.
//
// Busy ports are real listening sockets; the key is made by the real ssh-keygen; the guest's
// requests are real HTTP requests to the real file server.

#include "core/async/Clock.h"
#include "core/logging/Logger.h"
#include "core/settings/UserDefaults.h"
#include "engine/qemu/QEMUEngine.h"
#include "engine/qemu/fileserver/GuestFileServer.h"
#include "engine/qemu/fileserver/GuestFileServerRegistry.h"
#include "engine/qemu/supervisor/QEMUProcessSupervisor.h"
#include "engine/qemu/vdagent/GuestToolsRegistry.h"
#include "models/HalvaneError.h"
#include "support/LoopbackPeers.h"
#include "support/OptionalTextMetaType.h"
#include "support/QEMUEngineFixture.h"
#include "support/SupervisorDriving.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

namespace halvane {

namespace {

// Every test that needs a valid share token uses this one. It passes isGuestAccessToken's check,
// which is why the "well formed" row of sharesToken expects it to be kept, while its upper-case
// copy is expected to be replaced.
const QString guestAccessTestToken = QStringLiteral("00112233445566778899aabbccddeeff");

// A TCP socket listening on 127.0.0.1 at `port`, or -1 when that port cannot be had. With
// `reuse` a port that only lingers after a closed connection can be had too.
int occupyGuestAccessPort(int port, bool reuse)
{
    // SOCK_CLOEXEC keeps the socket out of the child processes the tests start (ssh-keygen, QEMU),
    // so a busy port stays held only by this test process.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // SO_REUSEADDR lets bind succeed on a port that only has a connection in TIME_WAIT. Without it
    // that port counts as held, which is the difference between take() and freeGuestAccessPort().
    if (reuse && fd >= 0)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port goes into network byte order. Callers only pass ports from 2222 to 47199, so the
    // quint16 cast never wraps.
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The checks short-circuit from left to right. A failed socket() skips bind, and a failed bind
    // or listen closes the descriptor before -1 is returned, so no descriptor leaks on the failure
    // path.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Listening sockets of the test, closed when it goes.
class GuestAccessBusyPorts
{
public:
    // Closing on destruction frees every taken port at the end of the test, or of the loop pass
    // that declared the object. Later rows then find the range free again.
    ~GuestAccessBusyPorts() { release(); }
    // Occupies `port`; false when something else already has it.
    bool take(int port)
    {
        // Reuse is on, so a port that only lingers after a closed connection can still be taken
        // and made busy.
        const int fd = occupyGuestAccessPort(port, true);
        if (fd >= 0)
            m_fds.push_back(fd);
        return fd >= 0;
    }
    // Every port of the range: those the test cannot take are busy already.
    void takeAll(int low, int high)
    {
        // Failures are ignored. A port something else already listens on is just as busy for the
        // engine, so after this call every port of [low, high] is unusable.
        for (int port = low; port <= high; ++port)
            take(port);
    }
    void release()
    {
        for (const int fd : m_fds)
            ::close(fd);
        // Clearing the list keeps a second release(), such as the one in the destructor, from
        // closing descriptors that may have been reused.
        m_fds.clear();
    }

private:
    // Descriptors of the listening sockets this object owns. They are closed only by release().
    std::vector<int> m_fds;
};

// A port of the range that nothing holds right now, not even a closed connection.
int freeGuestAccessPort(int low, int high)
{
    // The search runs from the top of the range down, so it returns the highest free port, or -1
    // when none is free. Because reuse is off, a port with a lingering connection fails bind and
    // is passed over. The probe socket is closed again before the port is returned.
    for (int port = high; port >= low; --port) {
        const int fd = occupyGuestAccessPort(port, false);
        if (fd >= 0) {
            ::close(fd);
            return port;
        }
    }
    return -1;
}

// One HTTP/1.1 request to 127.0.0.1:port and the status code of its answer (0: none).
int guestAccessRequest(int port, const QByteArray &method, const QByteArray &path, QByteArray *body = nullptr)
{
    // A failed connection yields a negative descriptor, and the function then reports status 0.
    const int fd = test::connectToLoopback(quint16(port));
    if (fd < 0)
        return 0;
    // Depth: 0 is the header a WebDAV PROPFIND expects. Connection: close makes the server end the
    // connection after one answer, which is what ends the receive loop below. The Host is the host
    // address that the guest's share URLs name.
    const QByteArray request = method + ' ' + path
                               + " HTTP/1.1\r\nHost: 10.0.2.2\r\nDepth: 0\r\nConnection: close\r\n\r\n";
    (void)::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    QByteArray received;
    char chunk[4096];
    ssize_t n;
    // The loop reads until the peer closes (recv returns 0) or an error occurs (recv returns -1).
    // The whole answer, headers included, collects in `received`.
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
        received.append(chunk, n);
    ::close(fd);
    if (body)
        *body = received.mid(received.indexOf("\r\n\r\n") + 4);
    // For "HTTP/1.1 207 Multi-Status", mid(9, 3) gives "207", so the result is 207. Any answer
    // without that prefix gives 0.
    return received.startsWith("HTTP/1.1 ") ? received.mid(9, 3).toInt() : 0;
}

// Returns the file's bytes as Latin-1 text, or an empty string when the file cannot be opened.
// Callers therefore cannot tell a missing file from an empty one.
QString readGuestAccessFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
}

bool isGuestAccessToken(const QString &token)
{
    // The pattern is compiled once per process. It accepts exactly 32 characters from 0-9 and a-f,
    // so "0123abcd", upper-case digits and any quote or space are rejected.
    static const QRegularExpression form(QStringLiteral("^[0-9a-f]{32}$"));
    return form.match(token).hasMatch();
}

} // namespace

class TestQEMUEngineGuestAccess : public QObject
{
    Q_OBJECT

private:
    // The temporary root under which every bundle, run directory, host folder, key and the
    // defaults file is created. It is removed when the test object goes.
    QTemporaryDir m_dir;
    // A manual clock does not advance by itself, so GuestContact::waiting(m_clock.now()) compares
    // exactly with what the engine recorded.
    ManualClock m_clock;
    // Created in initTestCase and shared by every engine that init() builds.
    std::unique_ptr<UserDefaults> m_defaults;
    GuestToolsRegistry m_guestTools;
    // The registry belongs to the test, not the engine. It outlives each engine, so tests can seed
    // it before a call and read afterwards what the engine wrote or cleared.
    GuestFileServerRegistry m_registry;
    // The trimmed one-line public key from ssh-keygen, without a trailing newline. Tests expect
    // the engine to write it back with "\r\n" appended.
    QString m_publicKey;
    // What the key source does for the next SSH preparation: "fails", "rsa" or the real key.
    QString m_keyMode;
    // Rebuilt in init() and destroyed in cleanup(), so no port reservation or file server carries
    // over from one row to the next.
    std::unique_ptr<QEMUEngine> m_engine;
    // One counter numbers both bundles and run directories, so every directory a test creates has
    // a name no earlier one used.
    int m_runtimeCount = 0;

    QString path(const QString &relative) const { return m_dir.filePath(relative); }

    // The lambda reads m_keyMode each time it is called, not when it is created. A row can
    // therefore set m_keyMode after init() has handed this source to the engine and still change
    // the next SSH preparation.
    QEMUEngine::GuestSSHKeySource keySource()
    {
        return [this](QUuid) -> Task<QString> {
            if (m_keyMode == QLatin1String("fails"))
                throw HalvaneError::vmStartupFailed(QStringLiteral("Could not create an SSH key for this VM."));
            if (m_keyMode == QLatin1String("rsa"))
                co_return QStringLiteral("ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7 halvane-test");
            co_return m_publicKey;
        };
    }

    static HalvaneVMConfig windowsConfig(std::optional<WindowsSharesConfig> shares = std::nullopt)
    {
        // Starts from the fixture's Windows configuration and replaces only the shares settings.
        // With the default nullopt, the VM has no shares settings, as a new VM would.
        HalvaneVMConfig config = test::QEMUEngineFixture::windowsConfig();
        config.windowsShares = std::move(shares);
        return config;
    }

    // A bundle folder holding `config` as "config.json".
    VMBundle makeBundle(const HalvaneVMConfig &config)
    {
        // The space in "VM %1" puts a space into every bundle path the engine has to handle.
        const QString directory = path(QStringLiteral("bundles/VM %1").arg(++m_runtimeCount));
        QDir().mkpath(directory);
        // Writing config.json first is what lets tests compare bundle.readConfig() with the
        // in-memory config afterwards.
        config.write(directory + QStringLiteral("/config.json"));
        return VMBundle(directory);
    }

    QString makeRuntime()
    {
        // Each call makes a new, empty directory. Tests use QDir(runtime).isEmpty() to show that
        // the engine wrote nothing into it.
        const QString runtime = path(QStringLiteral("run/%1").arg(++m_runtimeCount));
        QDir().mkpath(runtime);
        return runtime;
    }

    // A host folder "folders/<name>".
    QString makeFolder(const QString &name)
    {
        // mkpath also creates intermediate directories, so names containing "/" (as shareNames
        // builds them) give nested folders.
        const QString folder = path(QStringLiteral("folders/") + name);
        QDir().mkpath(folder);
        return folder;
    }

    static VMAttachments withFolders(const QList<SharedFolder> &folders)
    {
        VMAttachments attachments;
        attachments.sharedFolders = folders;
        return attachments;
    }

    SharedFolder folder(const QString &name, const QString &mountPoint, bool readOnly = false)
    {
        // Each folder gets a fresh id and a real host directory. The mount point is passed through
        // untouched, so trimming and validation stay the engine's job.
        return SharedFolder{QUuid::createUuid(), makeFolder(name), mountPoint, readOnly};
    }

    std::optional<int> preparedSSH(const QUuid &id, HalvaneVMConfig &config, const VMBundle &bundle,
                                   const QString &runtime)
    {
        Task<std::optional<int>> preparing = m_engine->prepareGuestSSH(id, config, bundle, runtime);
        // QVERIFY returns from the function it is written in on failure, and that function must
        // return void. Wrapping it in a lambda lets this helper check that the task finished
        // synchronously and still return a value.
        [&] { QVERIFY(preparing.isDone()); }();
        return preparing.result();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Without ssh-keygen, every test of the case is skipped, since each one relies on the real
        // key made below.
        if (!QFileInfo::exists(QStringLiteral("/usr/bin/ssh-keygen")))
            QSKIP("ssh-keygen is needed");
        const QString key = path(QStringLiteral("id_ed25519"));
        // -q keeps ssh-keygen quiet and -N with an empty string gives an unencrypted key. The pair
        // is written as "id_ed25519" and "id_ed25519.pub" under the test root. The comment
        // "halvane-test" becomes the key's third field.
        QVERIFY(test::QEMUEngineFixture::runTool(QStringLiteral("/usr/bin/ssh-keygen"),
                                                 {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                                                  QStringLiteral("-N"), QString(), QStringLiteral("-C"),
                                                  QStringLiteral("halvane-test"), QStringLiteral("-f"), key}));
        // trimmed() removes the newline ssh-keygen writes, so that later comparisons can append
        // the "\r\n" the engine is expected to use.
        m_publicKey = readGuestAccessFile(key + QStringLiteral(".pub")).trimmed();
        QVERIFY(m_publicKey.startsWith(QStringLiteral("ssh-ed25519 ")));

        m_defaults = std::make_unique<UserDefaults>(path(QStringLiteral("defaults.json")));
    }

    // A fresh engine per test, so no VM keeps a port reserved from an earlier row.
    void init()
    {
        // The engine sees the test's clock, defaults, guest-tools registry, file-server registry
        // and key source. This is how the tests observe what it writes.
        QEMUEngine::Environment environment;
        environment.clock = &m_clock;
        environment.defaults = m_defaults.get();
        environment.guestTools = &m_guestTools;
        environment.fileServerRegistry = &m_registry;
        environment.guestSSHPublicKey = keySource();
        // The runtime-resource provider returns nothing and graphics sandboxing is not needed. The
        // tests here only call preparation and file-server methods, not launch.
        m_engine = std::make_unique<QEMUEngine>([] { return std::optional<QEMURuntimeResources>(); },
                                                QEMUEngine::SystemVersion{27, 0, 0},
                                                GraphicsSandboxGroup::Requirement::notNeeded(), environment);
    }

    void cleanup()
    {
        // Destroying the engine before the next init() keeps a file server or SSH reservation from
        // one row from reaching the next.
        m_engine.reset();
        // An empty key mode makes keySource return the real ed25519 key again.
        m_keyMode.clear();
    }

    // A VM that gets no shares this time loses what an earlier run left in the registry.
    void notEligibleForShares_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::newRow("not Windows") << QStringLiteral("linux");
        QTest::newRow("shares off") << QStringLiteral("off");
        QTest::newRow("installer attached") << QStringLiteral("installer");
        QTest::newRow("no folders") << QStringLiteral("no folders");
    }
    void notEligibleForShares()
    {
        QFETCH(QString, situation);
        const QUuid id = QUuid::createUuid();
        // The registry is seeded with a failed status and a connected contact. The asserts below
        // can then show that preparation removed both, instead of merely not adding any.
        m_registry.setStatus(id, GuestFileServerStatus::failed(QStringLiteral("earlier")));
        m_registry.setContact(id, GuestContact::connected());
        HalvaneVMConfig config = windowsConfig();
        if (situation == QLatin1String("linux"))
            config.os = VMOSType::linux;
        if (situation == QLatin1String("off"))
            config.windowsShares = WindowsSharesConfig{false, 47010, guestAccessTestToken};
        const VMBundle bundle = makeBundle(config);
        const QString runtime = makeRuntime();
        VMAttachments attachments;
        if (situation != QLatin1String("no folders"))
            attachments.sharedFolders = {folder(QStringLiteral("Docs"), QStringLiteral("Docs"))};
        if (situation == QLatin1String("installer"))
            attachments.installerImagePath = path(QStringLiteral("installer.iso"));

        const HalvaneVMConfig before = config;
        QCOMPARE(m_engine->prepareSharedFolders(id, config, bundle, attachments, runtime), std::nullopt);
        QCOMPARE(m_registry.status(id), std::nullopt);
        QCOMPARE(m_registry.contact(id), std::nullopt);
        QVERIFY(!m_engine->fileServer(id));
        // An empty run directory shows that no setup folder ("sh") was written for the guest.
        QVERIFY(QDir(runtime).isEmpty());
        // The configuration must stay unchanged both in memory and in config.json. An ineligible
        // VM therefore gets no token or port added.
        QVERIFY(config == before);
        QVERIFY(bundle.readConfig() == before);
    }

    // The names the guest sees: trimmed mount points, the folder's name or "Shared" for a blank
    // one, duplicates and invalid names skipped by their text.
    void shareNames_data()
    {
        QTest::addColumn<QStringList>("folderNames");
        QTest::addColumn<QStringList>("mountPoints");
        QTest::addColumn<QStringList>("published");
        QTest::addColumn<QStringList>("skipped");

        QTest::newRow("trimmed mount points") << QStringList{QStringLiteral("a"), QStringLiteral("b")}
                                              << QStringList{QStringLiteral(" Music\t"), QStringLiteral("Docs")}
                                              << QStringList{QStringLiteral("Music"), QStringLiteral("Docs")}
                                              << QStringList{};
        QTest::newRow("duplicate ignoring case")
            << QStringList{QStringLiteral("c"), QStringLiteral("d")}
            << QStringList{QStringLiteral("Docs"), QStringLiteral(" docs")} << QStringList{QStringLiteral("Docs")}
            << QStringList{QStringLiteral("docs")};
        QTest::newRow("blank mount point gives the folder name")
            << QStringList{QStringLiteral("Photos")} << QStringList{QStringLiteral(" \t ")}
            << QStringList{QStringLiteral("Photos")} << QStringList{};
        QTest::newRow("unusable folder names give Shared once")
            << QStringList{QStringLiteral("CON"), QStringLiteral("nul.txt")}
            << QStringList{QString(), QStringLiteral("  ")} << QStringList{QStringLiteral("Shared")}
            << QStringList{QStringLiteral("Shared")};
        QTest::newRow("invalid mount point is skipped, not replaced")
            << QStringList{QStringLiteral("Good"), QStringLiteral("e")}
            << QStringList{QStringLiteral("  bad:name "), QStringLiteral("Work")} << QStringList{QStringLiteral("Work")}
            << QStringList{QStringLiteral("bad:name")};
        QTest::newRow("nothing usable") << QStringList{QStringLiteral("f"), QStringLiteral("g")}
                                        << QStringList{QStringLiteral("aux"), QStringLiteral("x|y")} << QStringList{}
                                        << QStringList{QStringLiteral("aux"), QStringLiteral("x|y")};
    }
    void shareNames()
    {
        QFETCH(QStringList, folderNames);
        QFETCH(QStringList, mountPoints);
        QFETCH(QStringList, published);
        QFETCH(QStringList, skipped);
        const QUuid id = QUuid::createUuid();
        HalvaneVMConfig config =
            windowsConfig(WindowsSharesConfig{true, freeGuestAccessPort(47000, 47099), guestAccessTestToken});
        const VMBundle bundle = makeBundle(config);
        const QString runtime = makeRuntime();
        QList<SharedFolder> folders;
        for (qsizetype i = 0; i < folderNames.size(); ++i)
            folders << folder(QStringLiteral("names/%1/").arg(QTest::currentDataTag()) + folderNames[i], mountPoints[i]);
        // The guard stops the server even when a QCOMPARE returns early, so its port and registry
        // entry are released for the next row.
        const auto stopping = qScopeGuard([&] { m_engine->stopFileServer(id); });

        const std::optional<QString> result =
            m_engine->prepareSharedFolders(id, config, bundle, withFolders(folders), runtime);
        const std::optional<GuestFileServerStatus> status = m_registry.status(id);
        QVERIFY(status);
        // With no usable name, the registry holds a failed status naming the reason, no server
        // runs and no setup folder exists. The "nothing usable" row takes this path because "aux"
        // and "x|y" are both skipped.
        if (published.isEmpty()) {
            QCOMPARE(*status,
                     GuestFileServerStatus::failed(QStringLiteral("No shared folders could be published to this guest.")));
            QCOMPARE(result, std::nullopt);
            QVERIFY(!m_engine->fileServer(id));
            QVERIFY(QDir(runtime).isEmpty());
            return;
        }
        QCOMPARE(status->kind, GuestFileServerStatus::Kind::running);
        QCOMPARE(status->shareNames, published);
        QCOMPARE(status->skippedShares, skipped);
        // On success the result is the run directory's "sh" folder, the setup folder the scripts
        // and instructions are written to.
        QCOMPARE(result, std::optional<QString>(runtime + QStringLiteral("/sh")));
        // The server publishes exactly those names, each over its own folder.
        QVERIFY(m_engine->fileServer(id));
        QStringList served;
        // Names are compared in order. For the "unusable folder names give Shared once" row, "CON"
        // and "nul.txt" both fall back to "Shared", and the second is skipped as a duplicate, so
        // only ["Shared"] is served.
        for (const WebDAVShare &share : m_engine->fileServer(id)->configuration().shares)
            served << share.name;
        QCOMPARE(served, published);
    }

    // The configured port when it is free, else the next free one of the range; the
    // configuration names the port in use and the status the one asked for.
    void sharesPorts_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::newRow("configured port free") << QStringLiteral("free");
        QTest::newRow("configured port busy") << QStringLiteral("busy");
        QTest::newRow("configured port outside the range") << QStringLiteral("outside");
        QTest::newRow("every port busy") << QStringLiteral("all busy");
    }
    void sharesPorts()
    {
        QFETCH(QString, situation);
        const QUuid id = QUuid::createUuid();
        GuestAccessBusyPorts busy;
        // Port 8080 lies outside 47000–47099, so the engine has to move the share to a port of
        // that range even though 8080 is not busy.
        int preferred = situation == QLatin1String("outside") ? 8080 : freeGuestAccessPort(47000, 47099);
        QVERIFY(preferred > 0);
        if (situation == QLatin1String("busy"))
            QVERIFY(busy.take(preferred));
        if (situation == QLatin1String("all busy"))
            busy.takeAll(47000, 47099);
        HalvaneVMConfig config = windowsConfig(WindowsSharesConfig{true, preferred, guestAccessTestToken});
        const VMBundle bundle = makeBundle(config);
        const QString runtime = makeRuntime();
        const auto stopping = qScopeGuard([&] { m_engine->stopFileServer(id); });
        // The capture begins before the call, so it records every engine log line written during
        // preparation.
        LogCapture logs;

        const std::optional<QString> result = m_engine->prepareSharedFolders(
            id, config, bundle, withFolders({folder(QStringLiteral("ports"), QStringLiteral("Docs"))}), runtime);
        const std::optional<GuestFileServerStatus> status = m_registry.status(id);
        QVERIFY(status);

        if (situation == QLatin1String("all busy")) {
            const QString reason = QStringLiteral("Could not find a free port for folder sharing.");
            QCOMPARE(*status, GuestFileServerStatus::failed(reason));
            QVERIFY(logs.contains(QStringLiteral("Shared-folder server failed to start: ") + reason,
                                  QStringLiteral("QEMUEngine")));
            QCOMPARE(result, std::nullopt);
            QVERIFY(!m_engine->fileServer(id));
            QCOMPARE(m_registry.contact(id), std::nullopt);
            QVERIFY(QDir(runtime).isEmpty());
            // On failure, config.json still names the port that was asked for, not some other
            // port.
            QCOMPARE(bundle.readConfig().windowsShares->hostPort, qint64(preferred));
            return;
        }
        QCOMPARE(status->kind, GuestFileServerStatus::Kind::running);
        // The status keeps the port asked for, while `port` below is the one actually bound. For
        // example, with 47099 busy, the server binds another port of the range, the configuration
        // records that port, and preferredPort still reads 47099.
        QCOMPARE(status->preferredPort, preferred);
        const int bound = status->port;
        QVERIFY2(bound >= 47000 && bound <= 47099, qPrintable(QString::number(bound)));
        QVERIFY(test::acceptsConnections(quint16(bound)));
        QCOMPARE(status->url, QStringLiteral("http://10.0.2.2:%1/%2/").arg(bound).arg(guestAccessTestToken));
        QCOMPARE(bundle.readConfig().windowsShares->hostPort, qint64(bound));
        QCOMPARE(config.windowsShares->hostPort, qint64(bound));
        // The contact starts as waiting, stamped with the manual clock's current time. No guest
        // request has arrived yet.
        QCOMPARE(m_registry.contact(id), std::optional(GuestContact::waiting(m_clock.now())));
        QVERIFY(result);
        // The guest's script and instructions name the port in use.
        const QString script = readGuestAccessFile(*result + QStringLiteral("/Connect-Halvane-Shares.cmd"));
        // The script may name the share either as an http URL with the token or in the host@port
        // form, so either text is accepted.
        QVERIFY(script.contains(QStringLiteral("10.0.2.2:%1/%2/").arg(bound).arg(guestAccessTestToken))
                || script.contains(QStringLiteral("10.0.2.2@%1").arg(bound)));
        QVERIFY(readGuestAccessFile(*result + QStringLiteral("/halvane-shares.txt"))
                    .contains(QStringLiteral("http://10.0.2.2:%1/%2/").arg(bound).arg(guestAccessTestToken)));
        const QString moved = QStringLiteral("Shared-folder port %1 is taken; using %2").arg(preferred).arg(bound);
        if (situation == QLatin1String("free")) {
            QCOMPARE(bound, preferred);
            QVERIFY(!logs.contains(moved));
        } else {
            QVERIFY(bound != preferred);
            QVERIFY(logs.contains(moved, QStringLiteral("QEMUEngine")));
        }
    }

    // A new VM gets a token and a port kept in "config.json" even when its server then fails;
    // a token that is not 32 lower-case hexadecimal digits is replaced; no log line shows it.
    void sharesToken_data()
    {
        QTest::addColumn<std::optional<QString>>("configured");
        QTest::addColumn<bool>("kept");
        QTest::newRow("new VM") << std::optional<QString>() << false;
        QTest::newRow("well formed") << std::optional<QString>(guestAccessTestToken) << true;
        QTest::newRow("too short") << std::optional<QString>(QStringLiteral("0123abcd")) << false;
        QTest::newRow("upper case") << std::optional<QString>(guestAccessTestToken.toUpper()) << false;
        QTest::newRow("script characters")
            << std::optional<QString>(QStringLiteral("0011223344556677\" & del /q *&00aa")) << false;
    }
    void sharesToken()
    {
        QFETCH(std::optional<QString>, configured);
        QFETCH(bool, kept);
        // Each row runs twice. In the first pass the whole range is busy and the server fails. In
        // the second it starts. The token and port must be written in both passes.
        for (const bool serverStarts : {false, true}) {
            const QUuid id = QUuid::createUuid();
            // Declared inside the loop, so the busy ports are released before the pass in which
            // the server has to start.
            GuestAccessBusyPorts busy;
            if (!serverStarts)
                busy.takeAll(47000, 47099);
            std::optional<WindowsSharesConfig> shares;
            if (configured)
                shares = WindowsSharesConfig{true, 47050, *configured};
            HalvaneVMConfig config = windowsConfig(shares);
            const VMBundle bundle = makeBundle(config);
            const QString runtime = makeRuntime();
            const auto stopping = qScopeGuard([&] { m_engine->stopFileServer(id); });
            LogCapture logs;

            const std::optional<QString> result = m_engine->prepareSharedFolders(
                id, config, bundle, withFolders({folder(QStringLiteral("token"), QString())}), runtime);
            const std::optional<WindowsSharesConfig> written = bundle.readConfig().windowsShares;
            QVERIFY(written);
            QVERIFY(written->enabled);
            QVERIFY2(isGuestAccessToken(written->token), qPrintable(written->token));
            // For "too short", the written token differs from "0123abcd", so the comparison is
            // false and matches kept = false. For a new VM, an optional with no value never equals
            // a token, so that row also expects false.
            QCOMPARE(written->token == configured, kept);
            QCOMPARE(config.windowsShares->token, written->token);
            if (!serverStarts) {
                // Nothing was free, so a new VM's port is the range's first.
                QCOMPARE(written->hostPort, configured ? qint64(47050) : qint64(47000));
                QCOMPARE(result, std::nullopt);
            } else {
                QVERIFY(result);
                QVERIFY(readGuestAccessFile(*result + QStringLiteral("/halvane-shares.txt")).contains(written->token));
                QVERIFY(m_registry.status(id)->url.endsWith(written->token + QStringLiteral("/")));
            }
            for (const LogEntry &entry : logs.entries()) {
                QVERIFY2(!entry.message.contains(written->token), qPrintable(entry.message));
                // An empty configured token is left out, because every message contains the empty
                // string.
                if (configured && !configured->isEmpty())
                    QVERIFY2(!entry.message.contains(*configured), qPrintable(entry.message));
            }
        }
    }

    // The registry's contact turns to connected on the first request with the token, not on a
    // bare connection or a wrong token; clean-up stops the server and forgets the VM.
    void guestContactAndStop()
    {
        const QUuid id = QUuid::createUuid();
        HalvaneVMConfig config =
            windowsConfig(WindowsSharesConfig{true, freeGuestAccessPort(47000, 47099), guestAccessTestToken});
        const VMBundle bundle = makeBundle(config);
        const QString runtime = makeRuntime();
        // The folder reaches the server through a link, as the user picked it.
        const QString real = makeFolder(QStringLiteral("contact"));
        // QFile::link makes a symbolic link, so the folder given to the engine is a link to `real`
        // and not the directory itself.
        QVERIFY(QFile::link(real, path(QStringLiteral("folders/linked"))));
        QVERIFY(writeFileGuestAccess(real + QStringLiteral("/hello.txt"), "hello guest"));
        const SharedFolder linked{QUuid::createUuid(), path(QStringLiteral("folders/linked")), QStringLiteral("Docs"),
                                  true};
        QVERIFY(m_engine->prepareSharedFolders(id, config, bundle, withFolders({linked}), runtime));
        const int port = m_registry.status(id)->port;
        const QDateTime started = m_clock.now();
        QCOMPARE(m_registry.contact(id), std::optional(GuestContact::waiting(started)));
        // The share's root is the link's target in canonical form, so the server serves the real
        // directory.
        QCOMPARE(m_engine->fileServer(id)->configuration().shares.first().rootURL,
                 QFileInfo(real).canonicalFilePath());

        // A connection that never sends a request. It stays open through the checks to show that a
        // bare connection does not count as contact.
        const int silent = test::connectToLoopback(quint16(port));
        QVERIFY(silent >= 0);
        // A path whose first segment is a well-formed but wrong token must be refused with a 4xx
        // or 5xx status.
        QVERIFY(guestAccessRequest(port, "PROPFIND", "/ffffffffffffffffffffffffffffffff/") >= 400);
        // The wait gives any late contact update time to arrive before checking that the contact
        // is still waiting.
        QTest::qWait(200);
        QCOMPARE(m_registry.contact(id), std::optional(GuestContact::waiting(started)));

        QByteArray body;
        QCOMPARE(guestAccessRequest(port, "GET", "/" + guestAccessTestToken.toLatin1() + "/Docs/hello.txt", &body),
                 200);
        QCOMPARE(body, QByteArray("hello guest"));
        // QTRY_COMPARE polls, since the registry may be updated after the HTTP answer has already
        // been sent.
        QTRY_COMPARE(m_registry.contact(id), std::optional(GuestContact::connected()));
        ::close(silent);

        m_engine->stopFileServer(id);
        QVERIFY(!m_engine->fileServer(id));
        QCOMPARE(m_registry.status(id), std::nullopt);
        QCOMPARE(m_registry.contact(id), std::nullopt);
        // After stopping, nothing accepts connections on the port, so the server's listening
        // socket is closed.
        QVERIFY(!test::acceptsConnections(quint16(port)));
    }

    // The SSH forward's port: the configured one when free and held by no other VM, else the
    // next; none when the range is used up or SSH is off.
    void sshPorts_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("forwarded");
        QTest::newRow("new VM") << QStringLiteral("new") << true;
        QTest::newRow("configured port free") << QStringLiteral("free") << true;
        QTest::newRow("configured port busy") << QStringLiteral("busy") << true;
        QTest::newRow("configured port held by another VM") << QStringLiteral("held") << true;
        QTest::newRow("configured port outside the range") << QStringLiteral("outside") << true;
        QTest::newRow("every port busy or held") << QStringLiteral("all busy") << false;
        QTest::newRow("SSH off") << QStringLiteral("off") << false;
        QTest::newRow("not Windows") << QStringLiteral("linux") << false;
    }
    void sshPorts()
    {
        QFETCH(QString, situation);
        QFETCH(bool, forwarded);
        const QUuid id = QUuid::createUuid();
        const QUuid other = QUuid::createUuid();
        GuestAccessBusyPorts busy;
        // Port 2222 lies outside 47100–47199, so the engine must pick a port of that range.
        const int preferred = situation == QLatin1String("outside") ? 2222 : freeGuestAccessPort(47100, 47199);
        QVERIFY(preferred > 0);
        HalvaneVMConfig config = windowsConfig();
        // A new VM has no SSH settings yet.
        config.windowsSSH.reset();
        if (situation != QLatin1String("new"))
            config.windowsSSH = WindowsSSHConfig{situation != QLatin1String("off"), preferred};
        if (situation == QLatin1String("linux"))
            config.os = VMOSType::linux;
        const VMBundle bundle = makeBundle(config);
        const QString runtime = makeRuntime();
        const auto cleaning = qScopeGuard([&] {
            m_engine->stopFileServer(id);
        });
        if (situation == QLatin1String("busy"))
            QVERIFY(busy.take(preferred));
        // The other VM's preparation reserves the preferred port inside the engine without binding
        // it. The engine must therefore consult its own reservations, because a bind test would
        // find the port free.
        if (situation == QLatin1String("held") || situation == QLatin1String("all busy")) {
            // Another VM reserves the port; nothing listens on it yet.
            HalvaneVMConfig otherConfig = windowsConfig();
            otherConfig.windowsSSH = WindowsSSHConfig{true, preferred};
            const VMBundle otherBundle = makeBundle(otherConfig);
            QCOMPARE(preparedSSH(other, otherConfig, otherBundle, makeRuntime()), std::optional<int>(preferred));
            QVERIFY(!test::acceptsConnections(quint16(preferred)));
        }
        if (situation == QLatin1String("all busy")) {
            // Together with the other VM's reservation of the preferred port, this leaves no port
            // of 47100–47199 usable.
            for (int port = 47100; port <= 47199; ++port) {
                if (port != preferred)
                    busy.take(port);
            }
        }
        LogCapture logs;

        const std::optional<int> port = preparedSSH(id, config, bundle, runtime);
        if (!forwarded) {
            QCOMPARE(port, std::nullopt);
            QCOMPARE(m_engine->reservedSSHPort(id), std::nullopt);
            QVERIFY(QDir(runtime).isEmpty());
            // The "taken" log line appears only when the range is used up. Rows where SSH is off
            // or the guest is not Windows return nothing without logging it.
            QCOMPARE(logs.contains(QStringLiteral("Every SSH forwarding port is taken; no SSH this time"),
                                   QStringLiteral("QEMUEngine")),
                     situation == QLatin1String("all busy"));
            return;
        }
        QVERIFY(port);
        QVERIFY2(*port >= 47100 && *port <= 47199, qPrintable(QString::number(*port)));
        QCOMPARE(m_engine->reservedSSHPort(id), port);
        const std::optional<WindowsSSHConfig> written = bundle.readConfig().windowsSSH;
        // config.json records SSH as enabled with the port actually reserved, and the in-memory
        // config matches it.
        QCOMPARE(written, std::optional(WindowsSSHConfig{true, *port}));
        QCOMPARE(config.windowsSSH, written);
        // The key file holds the public key followed by a Windows line ending.
        QCOMPARE(readGuestAccessFile(runtime + QStringLiteral("/sh/halvane-ssh.pub")), m_publicKey + QStringLiteral("\r\n"));
        // section(' ', 0, 1) keeps the key type and key data and drops the "halvane-test" comment,
        // so only those two fields must appear in the script.
        QVERIFY(readGuestAccessFile(runtime + QStringLiteral("/sh/Configure-Halvane-SSH.cmd")).contains(m_publicKey.section(u' ', 0, 1)));
        const QString moved = QStringLiteral("SSH port %1 is taken; using %2").arg(preferred).arg(*port);
        // A new VM has no preferred port in its config, so `preferred` is only the value the
        // "moved" message is built from. The port is not fixed, but no move may be logged.
        if (situation == QLatin1String("free") || situation == QLatin1String("new")) {
            QVERIFY(!logs.contains(moved));
            if (situation == QLatin1String("free"))
                QCOMPARE(*port, preferred);
        } else {
            QVERIFY(*port != preferred);
            QVERIFY(logs.contains(moved, QStringLiteral("QEMUEngine")));
        }
    }

    // A key that cannot be had or a setup drive that cannot be written: no forward, but the
    // port stays reserved for the VM.
    void sshKeyOrDriveFailure_data()
    {
        QTest::addColumn<QString>("keyMode");
        QTest::addColumn<bool>("runtimeWritable");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no key") << QStringLiteral("fails") << true
                                << QStringLiteral("Could not create an SSH key for this VM.");
        QTest::newRow("key the script refuses") << QStringLiteral("rsa") << true
                                                << QStringLiteral("The VM's SSH public key is not an ed25519 OpenSSH key.");
        QTest::newRow("drive not writable") << QString() << false << QString();
    }
    void sshKeyOrDriveFailure()
    {
        QFETCH(QString, keyMode);
        QFETCH(bool, runtimeWritable);
        QFETCH(QString, reason);
        const QUuid id = QUuid::createUuid();
        HalvaneVMConfig config = windowsConfig();
        // The configured port is free, so the reservation checked below must equal it.
        config.windowsSSH = WindowsSSHConfig{true, freeGuestAccessPort(47100, 47199)};
        const VMBundle bundle = makeBundle(config);
        QString runtime = makeRuntime();
        if (!runtimeWritable) {
            // A file where the run directory should be: nothing can be written under it.
            runtime += QStringLiteral("/not-a-folder");
            // Writing a file at that path means the "sh" folder cannot be created under it, so
            // writing the setup drive fails.
            QVERIFY(writeFileGuestAccess(runtime, "x"));
        }
        m_keyMode = keyMode;
        LogCapture logs;

        QCOMPARE(preparedSSH(id, config, bundle, runtime), std::nullopt);
        // Even though preparation failed, the configured port remains reserved for this VM.
        QCOMPARE(m_engine->reservedSSHPort(id), std::optional<int>(int(config.windowsSSH->hostPort)));
        const QStringList messages = logs.messages(QStringLiteral("QEMUEngine"));
        // The anchored pattern finds the failure line and requires some text after the colon.
        const qsizetype failed = messages.indexOf(QRegularExpression(QStringLiteral("^SSH public key preparation failed: .+")));
        QVERIFY2(failed >= 0, qPrintable(messages.join(u'\n')));
        // The drive row has no expected reason, so only the presence of the failure line is
        // checked for it.
        if (!reason.isEmpty())
            QVERIFY2(messages[failed].contains(reason), qPrintable(messages[failed]));
        if (runtimeWritable)
            QVERIFY(!QFileInfo::exists(runtime + QStringLiteral("/sh/halvane-ssh.pub")));
    }

    // One real run: QEMU forwards the SSH port, shows the setup folder with both scripts, the
    // key and the instructions as the guest's "HALVANE" drive; the guest's request reaches the
    // server; the end of the run stops the server and frees the port and the registry.
    void launchPublishesSharesAndSSHOnRealQEMU()
    {
        if (const QString missing = test::QEMUEngineFixture::missingPrograms(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        test::QEMUEngineFixture qemu;
        // The fixture's engine gets this test's registry and key source, so the asserts below read
        // what the launched VM recorded.
        qemu.adjustEnvironment = [this](QEMUEngine::Environment &environment) {
            environment.fileServerRegistry = &m_registry;
            environment.guestSSHPublicKey = keySource();
        };
        QCOMPARE(qemu.setUp(), QString());
        const QUuid id = QUuid::createUuid();
        HalvaneVMConfig newVM = test::QEMUEngineFixture::windowsConfig();
        // Clearing SSH settings makes launch behave as for a new VM that chooses and stores its
        // own SSH port.
        newVM.windowsSSH.reset();
        const VMBundle bundle = qemu.makeBundle(QStringLiteral("Win Shares"), newVM);
        VMAttachments attachments = withFolders({folder(QStringLiteral("real"), QStringLiteral("Docs"))});
        QVERIFY(writeFileGuestAccess(attachments.sharedFolders.first().localPath + QStringLiteral("/a.txt"), "from host"));

        QCOMPARE(qemu.driven(qemu.engine->launch(id, bundle, attachments)), QStringLiteral("ok"));
        // The guard is set after launch, so any later failed check still shuts the VM down.
        const auto stopping = qScopeGuard([&] { qemu.shutDown(); });
        const HalvaneVMConfig config = bundle.readConfig();
        QVERIFY(config.windowsShares && config.windowsSSH);
        const int sshPort = int(config.windowsSSH->hostPort);
        const int sharesPort = int(config.windowsShares->hostPort);
        const QString token = config.windowsShares->token;
        QVERIFY(isGuestAccessToken(token));
        QCOMPARE(qemu.engine->reservedSSHPort(id), std::optional<int>(sshPort));
        // QEMU itself listens on the forward to the guest's port 22.
        QVERIFY(test::acceptsConnections(quint16(sshPort)));

        const QString setup = *qemu.engine->runtimeDirectory(id) + QStringLiteral("/sh");
        // /proc/<pid>/cmdline holds QEMU's arguments separated by NUL bytes. Latin-1 decoding
        // keeps them, so each contains() check below matches within one argument.
        const QString cmdline = readGuestAccessFile(
            QStringLiteral("/proc/%1/cmdline").arg(qemu.engine->supervisor(id)->processID()));
        // The setup folder is attached as a vvfat drive labelled HALVANE.
        QVERIFY2(cmdline.contains(QStringLiteral("file.driver=vvfat,file.dir=") + setup + QStringLiteral(",file.label=HALVANE")),
                 qPrintable(cmdline));
        QVERIFY2(cmdline.contains(QStringLiteral("hostfwd=tcp:127.0.0.1:%1-:22").arg(sshPort)), qPrintable(cmdline));
        QCOMPARE(readGuestAccessFile(setup + QStringLiteral("/halvane-ssh.pub")), m_publicKey + QStringLiteral("\r\n"));
        QVERIFY(readGuestAccessFile(setup + QStringLiteral("/Configure-Halvane-SSH.cmd")).contains(m_publicKey.section(u' ', 0, 1)));
        QVERIFY(QFileInfo::exists(setup + QStringLiteral("/Connect-Halvane-Shares.cmd")));
        QVERIFY(readGuestAccessFile(setup + QStringLiteral("/halvane-shares.txt"))
                    .contains(QStringLiteral("http://10.0.2.2:%1/%2/").arg(sharesPort).arg(token)));
        QVERIFY(QFileInfo::exists(setup + QStringLiteral("/Halvane-Graphics.txt")));

        QCOMPARE(m_registry.status(id)->shareNames, QStringList{QStringLiteral("Docs")});
        // Before any request with the token, the contact is still waiting.
        QVERIFY(m_registry.contact(id)->kind == GuestContact::Kind::waiting);
        QByteArray body;
        QCOMPARE(guestAccessRequest(sharesPort, "GET", "/" + token.toLatin1() + "/Docs/a.txt", &body), 200);
        QCOMPARE(body, QByteArray("from host"));
        QTRY_COMPARE(m_registry.contact(id), std::optional(GuestContact::connected()));

        QCOMPARE(qemu.driven(qemu.engine->stop(id, true)), QStringLiteral("ok"));
        // Stopping is asynchronous, so the fixture is driven until the engine no longer reports a
        // status for the VM. Only then is the clean-up checked.
        QVERIFY(qemu.driveUntil([&] { return !qemu.engine->status(id); }));
        QCOMPARE(qemu.engine->reservedSSHPort(id), std::nullopt);
        QCOMPARE(m_registry.status(id), std::nullopt);
        QCOMPARE(m_registry.contact(id), std::nullopt);
        QVERIFY(!qemu.engine->fileServer(id));
        // The end of the run closes the share server's listening port as well as releasing the SSH
        // reservation.
        QVERIFY(!test::acceptsConnections(quint16(sharesPort)));
    }

private:
    // Writes `data` to `path` through the fixture's helper and returns its result. Tests wrap it
    // in QVERIFY.
    static bool writeFileGuestAccess(const QString &path, const QByteArray &data)
    {
        return test::QEMUEngineFixture::writeFile(path, data);
    }
};

} // namespace halvane

HALVANE_TEST_MAIN(halvane::TestQEMUEngineGuestAccess)

#include "tst_qemuengineguestaccess.moc"
