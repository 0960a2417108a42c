// Records what a real VNC server sends to our RFB client, for the rfb_decode benchmark and the
// fuzz seeds. Usage:
//   bench_rfb_record <server socket> <output prefix> <seconds> [most bytes]
// Two clients watch the server side by side for the given time: one asks for Tight first
// (written to <prefix>-tight.rfb), the other for ZRLE first (<prefix>-zrle.rfb). Each file holds
// every byte the server sent to that client, handshake included, up to the end of the last
// complete message (within the first `most bytes`, when given, to keep files small).
//
// bench/data/rfb/record.sh runs it on a scripted desktop session shown by Xvnc and by QEMU's
// own VNC server; that script made the recordings in bench/data/rfb/.

#include "engine/qemu/vnc/RFBConnection.h"
#include "core/settings/UserDefaults.h"
#include "support/RfbRecordingProxy.h"
#include "support/RfbStreamSummary.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

using namespace halvane;

namespace {

// Where the client's SetEncodings starts in its stream: version (12), the chosen security type
// (1), ClientInit (1) and SetPixelFormat (20) come first.
constexpr qsizetype setEncodingsOffset = 34;

// The encodings our client sends with Tight first, with ZRLE and Tight swapped: what a client
// asking for ZRLE first gets from the server.
QByteArray zrleFirstEncodings()
{
    QList<RFBEncoding> encodings(RFBEncodings::tightFirst.begin(), RFBEncodings::tightFirst.end());
    std::swap(encodings[1], encodings[2]);
    return RFBClientMessage{RFBClientMessage::SetEncodings{encodings}}.encoded();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s <server socket> <output prefix> <seconds> [most bytes]\n", argv[0]);
        return 2;
    }
    const QString server = QString::fromLocal8Bit(argv[1]);
    const QString prefix = QString::fromLocal8Bit(argv[2]);
    const double seconds = QByteArray(argv[3]).toDouble();
    const qsizetype mostBytes = argc == 5 ? QByteArray(argv[4]).toLongLong() : -1;
    if (RFBEncodings::tightFirst[1] != RFBEncoding::tight ||
        RFBEncodings::tightFirst[2] != RFBEncoding::zrle) {
        std::fprintf(stderr, "the client's encoding list changed; update zrleFirstEncodings()\n");
        return 1;
    }

    QTemporaryDir dir;
    const QStringList kinds{QStringLiteral("tight"), QStringLiteral("zrle")};
    std::vector<std::unique_ptr<test::RfbRecordingProxy>> proxies;
    std::vector<std::unique_ptr<RFBConnection>> connections;
    // The preference is read at each handshake; the user's own value comes back afterwards.
    const std::optional<UserDefaultsValue> previous =
        UserDefaults::standard().value(RFBConnection::preferTightKey);
    UserDefaults::standard().setValue(RFBConnection::preferTightKey, true);
    for (const QString &kind : kinds) {
        auto proxy = std::make_unique<test::RfbRecordingProxy>(dir.filePath(kind + ".sock"), server);
        if (kind == QStringLiteral("zrle"))
            proxy->setClientRewrite(setEncodingsOffset, zrleFirstEncodings());
        auto connection = std::make_unique<RFBConnection>();
        Task<void> task = connection->connect(proxy->path(), 10);
        while (!task.isDone())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        task.result();
        proxies.push_back(std::move(proxy));
        connections.push_back(std::move(connection));
    }
    if (previous)
        UserDefaults::standard().setValue(RFBConnection::preferTightKey, *previous);
    else
        UserDefaults::standard().removeValue(RFBConnection::preferTightKey);

    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < qint64(seconds * 1000))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    for (const auto &connection : connections)
        connection->close();
    connections.clear();

    for (size_t i = 0; i < proxies.size(); ++i) {
        const QByteArray bytes =
            mostBytes > 0 ? proxies[i]->serverBytes().left(mostBytes) : proxies[i]->serverBytes();
        const test::RfbStreamSummary summary = test::RfbStreamSummary::of(bytes);
        const QString output = prefix + QLatin1Char('-') + kinds[qsizetype(i)] + ".rfb";
        QFile file(output);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(bytes.left(summary.completeLength)) != summary.completeLength) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(output));
            return 1;
        }
        QStringList encodings;
        for (auto it = summary.rectanglesByEncoding.cbegin();
             it != summary.rectanglesByEncoding.cend(); ++it)
            encodings << QStringLiteral("%1:%2").arg(it.key()).arg(it.value());
        std::printf("%s: %lld bytes, %d updates (%d with pixels), rectangles by encoding %s\n",
                    qPrintable(output), qlonglong(summary.completeLength), summary.updates,
                    summary.pixelUpdates, qPrintable(encodings.join(' ')));
    }
    return 0;
}
