// Parse and re-write time of our JSON parser and writer against QJsonDocument, in the same
// run, on configuration-like documents of 1 KiB, 1 MiB and 16 MiB, one string-heavy and one
// number-heavy of each size. Usage: bench_json_parse [rounds] [size] (default 5 rounds, at
// least 3, every size; size is a row's first column, e.g. "1KiB").
// Both sides parse the same text and write compact text; ours also sorts keys and keeps 64-bit
// integers exact, which QJsonDocument does not. What we wrote must read back, through
// QJsonDocument, as the document QJsonDocument parsed, or the row fails.
// The sides take turns in every round (the first place alternating from round to round) and
// the best round of each is compared. A round is timed by the CPU time of this thread
// (including the kernel's time for its page faults), so other programs competing for the
// processors do not decide the ratio; the wall time of the same rounds is printed too.

#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QString>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <vector>

using namespace halvane;

namespace {

// One virtual machine's configuration, text-heavy: names, paths, notes, a few non-ASCII
// letters and escapes.
QByteArray stringEntry(int index)
{
    const QByteArray n = QByteArray::number(index);
    return "{\"name\":\"Ubuntu Server " + n + "\",\"notes\":\"Build machine \\\"" + n
           + "\\\" f\xc3\xbcr die Abteilung \xe2\x80\x94 reset weekly\\nOwner: ops\","
             "\"bundlePath\":\"\\/home\\/user\\/.local\\/share\\/Halvane\\/VMs\\/Ubuntu-" + n
           + ".halvanevm\",\"os\":\"linux\",\"bootLoader\":\"efi\",\"hostname\":\"ubuntu-" + n
           + "\",\"macAddress\":\"52:54:00:12:34:56\",\"disks\":[{\"path\":\"Disk.img\","
             "\"interface\":\"virtio\"},{\"path\":\"Installer.iso\",\"interface\":\"usb\"}],"
             "\"tags\":[\"development\",\"nightly\",\"\xe6\x97\xa5\xe6\x9c\xac\"]}";
}

// The same shape with numbers: sizes beyond 2^53, counters, ratios.
QByteArray numberEntry(int index)
{
    const quint64 big = 18446744073709551000ULL - quint64(index) * 7919;
    return "{\"id\":" + QByteArray::number(index) + ",\"memorySize\":" + QByteArray::number(8589934592LL + index)
           + ",\"diskSize\":" + QByteArray::number(big) + ",\"cpu\":" + QByteArray::number(index % 64)
           + ",\"load\":[" + QByteArray::number(0.125 * index, 'g', 17) + ","
           + QByteArray::number(1.0 / (index + 3), 'g', 17) + "," + QByteArray::number(-3.75e-5 * index, 'g', 17)
           + "],\"ports\":[22,80,443,5900," + QByteArray::number(20000 + index % 40000)
           + "],\"uptime\":" + QByteArray::number(qint64(index) * 86400123LL) + "}";
}

QByteArray document(qsizetype size, const std::function<QByteArray(int)> &entry)
{
    QByteArray text = "{\"formatVersion\":1,\"machines\":[";
    for (int i = 0; text.size() < size - 256; ++i) {
        if (i > 0)
            text += ',';
        text += entry(i);
    }
    text += "]}";
    return text;
}

qint64 threadCpuNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct Timing
{
    double cpu = std::numeric_limits<double>::max(); // milliseconds, best round
    double wall = std::numeric_limits<double>::max();
};

struct Side
{
    std::function<void()> work;
    std::function<void()> untimed; // before each round, not timed
    Timing best;
};

// Times both sides `rounds` times each, taking turns; the first place alternates.
void interleave(int rounds, Side &ours, Side &theirs)
{
    for (int round = 0; round < rounds; ++round) {
        for (Side *side : round % 2 == 0 ? std::array{&ours, &theirs} : std::array{&theirs, &ours}) {
            if (side->untimed)
                side->untimed();
            QElapsedTimer timer;
            timer.start();
            const qint64 cpuStart = threadCpuNanoseconds();
            side->work();
            side->best.cpu = std::min(side->best.cpu, double(threadCpuNanoseconds() - cpuStart) / 1e6);
            side->best.wall = std::min(side->best.wall, double(timer.nsecsElapsed()) / 1e6);
        }
    }
}

} // namespace

int main(int argc, char *argv[])
{
    const int rounds = argc > 1 ? std::max(3, atoi(argv[1])) : 5;
    const QByteArray onlySize = argc > 2 ? QByteArray(argv[2]) : QByteArray();
    struct Size
    {
        const char *name;
        qsizetype bytes;
        int repeat; // inner repetitions, so small documents are timed over a measurable span
    };
    const Size sizes[] = {{"1 KiB", 1024, 2000}, {"1 MiB", 1024 * 1024, 4}, {"16 MiB", 16 * 1024 * 1024, 1}};
    struct Kind
    {
        const char *name;
        QByteArray (*entry)(int);
    };
    const Kind kinds[] = {{"string-heavy", stringEntry}, {"number-heavy", numberEntry}};

    std::printf("%-7s %-13s %10s %10s %7s %10s %10s %7s %7s %11s\n", "size", "kind", "parse ms", "Qt ms", "ratio",
                "write ms", "Qt ms", "ratio", "total", "wall ratio");
    for (const Size &size : sizes) {
        if (!onlySize.isEmpty() && QByteArray(size.name).replace(' ', "") != onlySize)
            continue;
        for (const Kind &kind : kinds) {
            const QByteArray text = document(size.bytes, kind.entry);
            // Results are kept until the round is timed: freeing them is not parsing.
            std::vector<JsonValue> ours(size_t(size.repeat));
            std::vector<QJsonDocument> theirs(size_t(size.repeat));
            Side parse{[&] {
                           for (int i = 0; i < size.repeat; ++i)
                               ours[size_t(i)] = parseJson(text);
                       },
                       [&] { std::fill(ours.begin(), ours.end(), JsonValue()); }, {}};
            Side qtParse{[&] {
                             for (int i = 0; i < size.repeat; ++i)
                                 theirs[size_t(i)] = QJsonDocument::fromJson(text);
                         },
                         [&] { std::fill(theirs.begin(), theirs.end(), QJsonDocument()); }, {}};
            interleave(rounds, parse, qtParse);
            QByteArray written, qtWritten;
            Side write{[&] {
                           for (int i = 0; i < size.repeat; ++i)
                               written = writeJson(ours.front(), JsonFormat::Compact);
                       },
                       {}, {}};
            Side qtWrite{[&] {
                             for (int i = 0; i < size.repeat; ++i)
                                 qtWritten = theirs.front().toJson(QJsonDocument::Compact);
                         },
                         {}, {}};
            interleave(rounds, write, qtWrite);
            if (theirs.front().isNull() || qtWritten.isEmpty() || QJsonDocument::fromJson(written) != theirs.front()
                || QJsonDocument::fromJson(qtWritten) != theirs.front()) {
                std::fprintf(stderr, "%s %s: the sides did not parse and write the same document\n", size.name,
                             kind.name);
                return 1;
            }
            std::printf("%-7s %-13s %10.3f %10.3f %7.2f %10.3f %10.3f %7.2f %7.2f %11.2f\n", size.name, kind.name,
                        parse.best.cpu / size.repeat, qtParse.best.cpu / size.repeat, parse.best.cpu / qtParse.best.cpu,
                        write.best.cpu / size.repeat, qtWrite.best.cpu / size.repeat,
                        write.best.cpu / qtWrite.best.cpu,
                        (parse.best.cpu + write.best.cpu) / (qtParse.best.cpu + qtWrite.best.cpu),
                        (parse.best.wall + write.best.wall) / (qtParse.best.wall + qtWrite.best.wall));
        }
    }
    return 0;
}
