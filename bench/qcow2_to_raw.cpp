// Converts a 2 GiB qcow2 image with compressed, allocated, zero-flagged and unallocated
// clusters to raw, once with our converter and once with `qemu-img convert -O raw`, on the same
// file in the same run, and prints both times and their ratio (ours / qemu-img; at most 1.0 is
// the goal). The sides take turns over three rounds or more (order alternating) and the best
// time of each counts. After every round both outputs are compared byte for byte, and each
// must leave a hole wherever the image holds no data (unallocated and zero-flagged clusters);
// a failed conversion, a difference or a filled hole counts as a failure.
//
//   bench_qcow2_to_raw [work folder] [rounds]  (default: a temporary folder under /var/tmp, 3)

#include "services/provisioning/QCOW2Image.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "%s %s failed\n", qPrintable(program), qPrintable(arguments.join(u' ')));
        return false;
    }
    return true;
}

// Text-like data that DEFLATE shrinks to about a third, as the files of a system disk do.
QByteArray textLikeBlock(QRandomGenerator &random, qsizetype length)
{
    static const char *const words[] = {"kernel ", "module ", "usr/lib/", "0x7f3a ", "libc.so.6 ",
                                        "systemd ", "\n", "config ", "ELF\x02\x01 ", "python3 ",
                                        "aarch64 ", "share/doc/", "  ", "GNU ", "copyright "};
    QByteArray block;
    block.reserve(length);
    while (block.size() < length) {
        block.append(words[random.bounded(int(std::size(words)))]);
        if (random.bounded(8) == 0) {
            const quint32 noise = random.generate();
            block.append(reinterpret_cast<const char *>(&noise), sizeof noise);
        }
    }
    block.truncate(length);
    return block;
}

bool writeSourceRaw(const QString &path)
{
    constexpr qint64 MiB = 1024 * 1024;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QRandomGenerator random(17);
    // 0 – 640 MiB: compressible system files (compressed clusters in the image).
    for (qint64 at = 0; at < 640 * MiB; at += MiB)
        file.write(textLikeBlock(random, MiB));
    // 640 – 896 MiB: incompressible data (stored as plain clusters even by convert -c).
    QByteArray noise(MiB, Qt::Uninitialized);
    for (qint64 at = 640 * MiB; at < 896 * MiB; at += MiB) {
        random.fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
        file.write(noise);
    }
    // 896 MiB – 2 GiB: empty, with a scattered 64 KiB of data every 16 MiB.
    const QByteArray scattered = textLikeBlock(random, 64 * 1024);
    for (qint64 at = 896 * MiB; at < 2048 * MiB; at += 16 * MiB) {
        file.seek(at);
        file.write(scattered);
    }
    file.resize(2048 * MiB);
    return true;
}

std::optional<qint64> timeOurs(const QString &image, const QString &raw)
{
    QElapsedTimer timer;
    timer.start();
    try {
        halvane::QCOW2Image::convert(image, raw);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "conversion failed: %s\n", error.what());
        return std::nullopt;
    }
    return timer.elapsed();
}

std::optional<qint64> timeQemu(const QString &image, const QString &raw)
{
    QFile::remove(raw);
    QElapsedTimer timer;
    timer.start();
    if (!run(QStringLiteral("/usr/bin/qemu-img"), {QStringLiteral("convert"), QStringLiteral("-f"),
                                                   QStringLiteral("qcow2"), QStringLiteral("-O"),
                                                   QStringLiteral("raw"), image, raw}))
        return std::nullopt;
    return timer.elapsed();
}

constexpr qint64 benchMiB = 1024 * 1024;

// The ranges of the image that hold no data, by how main() builds it: the two zero-flagged
// ranges and the empty part past 896 MiB, except the scattered 64 KiB blocks and the 256 MiB
// written over it.
std::vector<std::pair<qint64, qint64>> expectedHoles()
{
    std::vector<std::pair<qint64, qint64>> holes{{64 * benchMiB, 128 * benchMiB},
                                                 {700 * benchMiB, 732 * benchMiB}};
    for (qint64 at = 896 * benchMiB; at < 2048 * benchMiB; at += 16 * benchMiB) {
        if (at + 16 * benchMiB <= 1280 * benchMiB || at >= 1536 * benchMiB)
            holes.emplace_back(at + 64 * 1024, at + 16 * benchMiB);
    }
    return holes;
}

// Empty when `path` leaves a hole over every expected range; otherwise what is wrong.
QString checkHoles(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("cannot open");
    QString problem;
    for (const auto &[from, to] : expectedHoles()) {
        const off_t data = ::lseek(fd, off_t(from), SEEK_DATA);
        if (data >= 0 && data < off_t(to)) {
            problem = QStringLiteral("data at %1 MiB where the image has none").arg(double(data) / benchMiB);
            break;
        }
    }
    ::close(fd);
    return problem;
}

qint64 allocatedBytes(const QString &path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? qint64(status.st_blocks) * 512 : -1;
}

bool sameContents(const QString &first, const QString &second)
{
    QFile a(first);
    QFile b(second);
    if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly) || a.size() != b.size())
        return false;
    while (!a.atEnd()) {
        if (a.read(8 << 20) != b.read(8 << 20))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir temporary(QStringLiteral("/var/tmp/qcow2-bench-XXXXXX"));
    const QString folder = argc > 1 && argv[1][0] != '\0' ? QString::fromLocal8Bit(argv[1]) : temporary.path();
    QDir().mkpath(folder);
    const QString source = folder + QStringLiteral("/source.raw");
    const QString image = folder + QStringLiteral("/image.qcow2");
    const QString ours = folder + QStringLiteral("/ours.raw");
    const QString theirs = folder + QStringLiteral("/qemu.raw");

    std::printf("building the image in %s\n", qPrintable(folder));
    if (!writeSourceRaw(source))
        return 1;
    const QString qemuImg = QStringLiteral("/usr/bin/qemu-img");
    const QString qemuIo = QStringLiteral("/usr/bin/qemu-io");
    if (!run(qemuImg, {QStringLiteral("convert"), QStringLiteral("-c"), QStringLiteral("-f"), QStringLiteral("raw"),
                       QStringLiteral("-O"), QStringLiteral("qcow2"), source, image}))
        return 1;
    QFile::remove(source);
    // Plain clusters written after the compressed ones, and zero-flagged clusters over both.
    if (!run(qemuIo, {QStringLiteral("-f"), QStringLiteral("qcow2"), QStringLiteral("-c"),
                      QStringLiteral("write -P 0x5a 1280M 256M"), QStringLiteral("-c"),
                      QStringLiteral("write -z 64M 64M"), QStringLiteral("-c"),
                      QStringLiteral("write -z 700M 32M"), image}))
        return 1;
    std::printf("image: %lld bytes\n", static_cast<long long>(QFile(image).size()));

    const int rounds = argc > 2 ? std::max(3, QByteArray(argv[2]).toInt()) : 3;
    qint64 bestOurs = -1;
    qint64 bestQemu = -1;
    int oursFailures = 0;
    int qemuFailures = 0;
    int differences = 0;
    for (int round = 0; round < rounds; ++round) {
        std::optional<qint64> q, o;
        if (round % 2 == 0) {
            q = timeQemu(image, theirs);
            o = timeOurs(image, ours);
        } else {
            o = timeOurs(image, ours);
            q = timeQemu(image, theirs);
        }
        const QString oursHoles = o ? checkHoles(ours) : QString();
        const QString qemuHoles = q ? checkHoles(theirs) : QString();
        const bool same = o && q && sameContents(ours, theirs);
        if (!oursHoles.isEmpty())
            std::fprintf(stderr, "round %d: ours: %s\n", round + 1, qPrintable(oursHoles));
        if (!qemuHoles.isEmpty())
            std::fprintf(stderr, "round %d: qemu-img: %s\n", round + 1, qPrintable(qemuHoles));
        if (o && q && !same) {
            std::fprintf(stderr, "round %d: the outputs differ\n", round + 1);
            ++differences;
        }
        oursFailures += !o || !oursHoles.isEmpty() ? 1 : 0;
        qemuFailures += !q || !qemuHoles.isEmpty() ? 1 : 0;
        std::printf("round %d: ours %lld ms (%lld MiB allocated), qemu-img %lld ms (%lld MiB "
                    "allocated), contents %s\n",
                    round + 1, static_cast<long long>(o.value_or(-1)),
                    static_cast<long long>(allocatedBytes(ours) / benchMiB),
                    static_cast<long long>(q.value_or(-1)),
                    static_cast<long long>(allocatedBytes(theirs) / benchMiB),
                    same ? "equal" : "NOT equal");
        if (o && oursHoles.isEmpty() && same)
            bestOurs = bestOurs < 0 ? *o : std::min(bestOurs, *o);
        if (q && qemuHoles.isEmpty())
            bestQemu = bestQemu < 0 ? *q : std::min(bestQemu, *q);
    }
    std::printf("failures: ours %d, qemu-img %d; rounds with different contents: %d\n", oursFailures,
                qemuFailures, differences);
    std::printf("best of %d: ours %lld ms, qemu-img convert -O raw %lld ms; ratio ours / qemu-img "
                "time %.2f\n",
                rounds, static_cast<long long>(bestOurs), static_cast<long long>(bestQemu),
                bestOurs > 0 && bestQemu > 0 ? double(bestOurs) / double(bestQemu) : 0.0);
    return oursFailures + qemuFailures + differences > 0 ? 1 : 0;
}
