// Converts a 2 GiB qcow2 image with compressed, allocated, zero-flagged and unallocated
// clusters to raw, once with our converter and once with `qemu-img convert -O raw`, on the same
// file in the same run, and prints both times and their ratio (ours / qemu-img; at most 1.0 is
// the goal). Each side runs three times, alternating, and its best time counts.
//
//   bench_qcow2_to_raw [work folder]     (default: a temporary folder under /var/tmp)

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

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir temporary(QStringLiteral("/var/tmp/qcow2-bench-XXXXXX"));
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : temporary.path();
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

    qint64 bestOurs = -1;
    qint64 bestQemu = -1;
    for (int round = 0; round < 3; ++round) {
        const std::optional<qint64> q = timeQemu(image, theirs);
        const std::optional<qint64> o = timeOurs(image, ours);
        if (!q || !o)
            return 1;
        std::printf("round %d: ours %lld ms, qemu-img %lld ms\n", round + 1, static_cast<long long>(*o),
                    static_cast<long long>(*q));
        bestOurs = bestOurs < 0 ? *o : std::min(bestOurs, *o);
        bestQemu = bestQemu < 0 ? *q : std::min(bestQemu, *q);
    }
    QFile a(ours);
    QFile b(theirs);
    if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly) || a.size() != b.size()) {
        std::fprintf(stderr, "outputs differ in size\n");
        return 1;
    }
    while (!a.atEnd()) {
        if (a.read(8 << 20) != b.read(8 << 20)) {
            std::fprintf(stderr, "outputs differ\n");
            return 1;
        }
    }
    std::printf("best: ours %lld ms, qemu-img %lld ms, ratio %.2f\n", static_cast<long long>(bestOurs),
                static_cast<long long>(bestQemu), double(bestOurs) / double(bestQemu));
    return 0;
}
