// PUT and GET of one large file over 127.0.0.1 with curl, against the guest file server and,
// in the same run, against lighttpd with mod_webdav; prints each throughput and the ratio.
// The servers take turns over the rounds (order alternating). After every PUT the stored file,
// and after every GET the downloaded one, must equal the source (SHA-256); a failed transfer
// or a different file counts as a failure and its speed does not count.
// Run by hand: build/bench/bench_webdav_transfer [size in MiB, default 1024] [rounds, default 3]
// Needs curl, lighttpd and lighttpd-mod-webdav.

#include "engine/qemu/fileserver/GuestFileServer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace halvane;

namespace {

quint16 freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Bytes per second that curl reports, or 0 when the transfer failed.
double curl(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("-f")} + arguments);
    if (!process.waitForFinished(600'000) || process.exitCode() != 0) {
        std::fprintf(stderr, "curl failed: %s\n", process.readAllStandardError().constData());
        return 0;
    }
    return process.readAllStandardOutput().toDouble();
}

QByteArray sha256Of(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result();
}

struct Throughput
{
    double put = 0;
    double get = 0;
    int failures = 0;
};

// One PUT of `file` to `url`, checked on disk at `stored`, then one GET into `download`,
// checked too; keeps the better speed of each in `best`.
void measure(const QString &url, const QString &file, const QByteArray &expected, const QString &stored,
             const QString &download, const char *name, Throughput &best)
{
    QFile::remove(download);
    const double put = curl({QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-T"), file,
                             QStringLiteral("-w"), QStringLiteral("%{speed_upload}"), url});
    if (put > 0 && sha256Of(stored) == expected) {
        best.put = std::max(best.put, put);
    } else {
        std::fprintf(stderr, "%s: PUT failed or stored a different file\n", name);
        best.failures += 1;
    }
    const double get = curl({QStringLiteral("-o"), download, QStringLiteral("-w"),
                             QStringLiteral("%{speed_download}"), url});
    if (get > 0 && sha256Of(download) == expected) {
        best.get = std::max(best.get, get);
    } else {
        std::fprintf(stderr, "%s: GET failed or brought a different file\n", name);
        best.failures += 1;
    }
    QFile::remove(download);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const qint64 sizeMiB = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const int rounds = argc > 2 ? std::max(3, QByteArray(argv[2]).toInt()) : 3;
    const QString lighttpd = QStandardPaths::findExecutable(QStringLiteral("lighttpd"), {QStringLiteral("/usr/sbin")});
    if (lighttpd.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty()) {
        std::fprintf(stderr, "needs curl, lighttpd and lighttpd-mod-webdav\n");
        return 2;
    }

    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    const QString source = root + QStringLiteral("/source.bin");
    {
        // Real bytes, so neither server can take a shortcut through holes.
        QFile file(source);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qsizetype i = 0; i < block.size(); ++i)
            block[i] = char((i * 7 + 3) & 0xff);
        // Each MiB starts with its number, so a block out of place shows.
        for (qint64 i = 0; i < sizeMiB; ++i) {
            std::memcpy(block.data(), &i, sizeof i);
            file.write(block);
        }
    }
    const QString ours = root + QStringLiteral("/ours");
    const QString theirs = root + QStringLiteral("/lighttpd");
    QDir().mkpath(ours);
    QDir().mkpath(theirs + QStringLiteral("/uploads"));

    GuestFileServer::Configuration configuration;
    configuration.token = QStringLiteral("0123456789abcdef0123456789abcdef");
    configuration.shares = {{QStringLiteral("Share"), ours, false}};
    configuration.portCandidates = {freePort()};
    GuestFileServer server(configuration);
    const int ourPort = server.start();

    const quint16 theirPort = freePort();
    const QString config = root + QStringLiteral("/lighttpd.conf");
    {
        QFile file(config);
        file.open(QIODevice::WriteOnly);
        QTextStream(&file) << "server.modules = (\"mod_webdav\")\n"
                           << "server.document-root = \"" << theirs << "\"\n"
                           << "server.bind = \"127.0.0.1\"\n"
                           << "server.port = " << theirPort << "\n"
                           << "server.upload-dirs = (\"" << theirs << "/uploads\")\n"
                           << "server.max-request-size = 0\n"
                           << "server.errorlog = \"" << root << "/lighttpd.log\"\n"
                           << "webdav.activate = \"enable\"\n"
                           << "webdav.is-readonly = \"disable\"\n";
    }
    QProcess lighttpdProcess;
    lighttpdProcess.start(lighttpd, {QStringLiteral("-D"), QStringLiteral("-f"), config});
    for (int i = 0; i < 100 && !accepts(theirPort); ++i)
        QThread::msleep(50);
    if (!accepts(theirPort)) {
        std::fprintf(stderr, "lighttpd did not start: %s\n", lighttpdProcess.readAllStandardError().constData());
        return 1;
    }

    const QByteArray expected = sha256Of(source);
    const QString ourUrl = QStringLiteral("http://127.0.0.1:%1/%2/Share/file.bin").arg(ourPort).arg(configuration.token);
    const QString theirUrl = QStringLiteral("http://127.0.0.1:%1/file.bin").arg(theirPort);
    const QString download = root + QStringLiteral("/download.bin");
    // Rounds alternate between the servers and their order, so a change in the machine's load
    // hits both.
    Throughput halvane;
    Throughput reference;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (round % 2 == 0))
                measure(ourUrl, source, expected, ours + QStringLiteral("/file.bin"), download, "Halvane", halvane);
            else
                measure(theirUrl, source, expected, theirs + QStringLiteral("/file.bin"), download, "lighttpd",
                        reference);
        }
    }
    lighttpdProcess.terminate();
    lighttpdProcess.waitForFinished(5000);
    server.stop();

    const auto mib = [](double bytesPerSecond) { return bytesPerSecond / (1 << 20); };
    std::printf("%lld MiB, best of %d rounds, every transfer checked by SHA-256; failures: Halvane %d, "
                "lighttpd %d\n",
                static_cast<long long>(sizeMiB), rounds, halvane.failures, reference.failures);
    std::printf("PUT  Halvane %8.1f MiB/s  lighttpd %8.1f MiB/s  ratio Halvane / lighttpd %.2f\n", mib(halvane.put),
                mib(reference.put), reference.put > 0 ? halvane.put / reference.put : 0.0);
    std::printf("GET  Halvane %8.1f MiB/s  lighttpd %8.1f MiB/s  ratio Halvane / lighttpd %.2f\n", mib(halvane.get),
                mib(reference.get), reference.get > 0 ? halvane.get / reference.get : 0.0);
    return halvane.failures + reference.failures > 0 ? 1 : 0;
}
