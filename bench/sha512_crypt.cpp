// SHA-512 crypt hashes ("$6$", 5000 rounds, the setup store's parameters) made by
// SHA512Crypt::hash against libcrypt's crypt_r, in the same run. Usage:
// bench_sha512_crypt [hashes per round] [rounds] (default 200 hashes, 7 rounds).
// Both sides hash the same passwords with the same salts and every result is compared. Ours
// takes and returns QString (its interface), the peer gets ready C strings and reuses one
// work area. The sides alternate hash by hash, so both meet the same load. Each hash is timed
// by the CPU time of this thread, so other programs competing for the processors do not
// decide the ratio; the wall time of the same hashes is printed too.

#include "utilities/SHA512Crypt.h"

#include <QElapsedTimer>
#include <QList>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <crypt.h>

using namespace halvane;

namespace {

qint64 threadCpuNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct Sample
{
    double cpu = 0; // milliseconds
    double wall = 0;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

template<typename Work>
Sample timed(Work &&work)
{
    QElapsedTimer timer;
    timer.start();
    const qint64 cpuStart = threadCpuNanoseconds();
    work();
    return {double(threadCpuNanoseconds() - cpuStart) / 1e6, double(timer.nsecsElapsed()) / 1e6};
}

} // namespace

int main(int argc, char *argv[])
{
    const int hashes = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
    const int rounds = argc > 2 ? std::max(3, atoi(argv[2])) : 7;

    // Passwords of the lengths people type (1 to 64 bytes, some non-ASCII), each with its own
    // random salt, as the setup store makes them.
    QList<QString> passwords;
    QList<QString> salts;
    std::vector<QByteArray> keys;
    std::vector<QByteArray> settings;
    for (int i = 0; i < hashes; ++i) {
        QString password = QStringLiteral(u"pässwort-%1-").arg(i);
        password += QString(i % 48, QLatin1Char(char('a' + i % 26)));
        passwords.append(password);
        salts.append(SHA512Crypt::randomSalt());
        keys.push_back(password.toUtf8());
        settings.push_back("$6$" + salts.last().toLatin1());
    }

    auto data = std::make_unique<crypt_data>();
    const auto runOurs = [&](int i) { return SHA512Crypt::hash(passwords[i], salts[i], 5000); };
    const auto runTheirs = [&](int i) {
        const char *result = crypt_r(keys[size_t(i)].constData(), settings[size_t(i)].constData(), data.get());
        return result ? QByteArray(result) : QByteArray();
    };

    std::printf("SHA-512 crypt, 5000 rounds, %d hashes per round, %d rounds; the sides alternate hash by "
                "hash, the first side changing each time\n",
                hashes, rounds);
    std::vector<double> ratios, oursCpu, theirsCpu;
    double oursWall = 0, theirsWall = 0;
    int mismatches = 0;
    for (int round = 0; round < rounds; ++round) {
        Sample a, b;
        for (int i = 0; i < hashes; ++i) {
            QString ours;
            QByteArray theirs;
            const auto timeOurs = [&] { return timed([&] { ours = runOurs(i); }); };
            const auto timeTheirs = [&] { return timed([&] { theirs = runTheirs(i); }); };
            Sample x, y;
            if ((round + i) % 2 == 0) {
                x = timeOurs();
                y = timeTheirs();
            } else {
                y = timeTheirs();
                x = timeOurs();
            }
            a.cpu += x.cpu, a.wall += x.wall;
            b.cpu += y.cpu, b.wall += y.wall;
            if (theirs.isEmpty() || ours.toLatin1() != theirs)
                ++mismatches;
        }
        oursCpu.push_back(a.cpu);
        theirsCpu.push_back(b.cpu);
        ratios.push_back(b.cpu / a.cpu);
        oursWall += a.wall;
        theirsWall += b.wall;
        std::printf("round %d: SHA512Crypt %.1f ms, crypt_r %.1f ms (CPU)\n", round + 1, a.cpu, b.cpu);
    }
    if (mismatches > 0) {
        std::printf("%d hashes differ from crypt_r's\n", mismatches);
        return 1;
    }
    std::printf("median per hash: SHA512Crypt %.3f ms, crypt_r %.3f ms (CPU); all %d hashes equal\n",
                median(oursCpu) / hashes, median(theirsCpu) / hashes, hashes * rounds);
    std::printf("speed of SHA512Crypt::hash relative to crypt_r: %.3fx (median of the rounds' CPU-time "
                "ratios), %.3fx by total wall time; above 1 is faster\n",
                median(ratios), theirsWall / oursWall);
    return 0;
}
