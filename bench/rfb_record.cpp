// Records what a real VNC server sends to our RFB client, for the rfb_decode benchmark and the
// fuzz seeds. Usage:
//   bench_rfb_record <server socket> <output file> <seconds> <tight|zrle>
// The client asks for Tight first ("tight"), or switches to ZRLE first right after the
// handshake ("zrle"). The file holds every byte the server sent, handshake included.
//
// The recordings in bench/data/rfb/ came from:
//   QEMU 7.2 booting AAVMF on virtio-gpu-pci:
//     qemu-system-aarch64 -M virt -cpu cortex-a57 -nodefaults -display none
//       -drive if=pflash,format=raw,readonly=on,file=/usr/share/AAVMF/AAVMF_CODE.fd
//       -device virtio-gpu-pci -vnc unix:/tmp/q/v.sock,lossy=on
//   Xvnc (TigerVNC) 1024x768 with a gradient picture (xwud) and xclock -update 1.

#include "engine/qemu/vnc/RFBConnection.h"
#include "core/settings/UserDefaults.h"
#include "support/RfbRecordingProxy.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace halvane;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <server socket> <output> <seconds> <tight|zrle>\n", argv[0]);
        return 2;
    }
    const QString server = QString::fromLocal8Bit(argv[1]);
    const QString output = QString::fromLocal8Bit(argv[2]);
    const int seconds = QByteArray(argv[3]).toInt();
    const bool zrle = QByteArray(argv[4]) == "zrle";

    QTemporaryDir dir;
    test::RfbRecordingProxy proxy(dir.filePath("p.sock"), server);
    // The preference is read at the handshake; the user's own value comes back afterwards.
    const std::optional<UserDefaultsValue> previous =
        UserDefaults::standard().value(RFBConnection::preferTightKey);
    UserDefaults::standard().setValue(RFBConnection::preferTightKey, !zrle);
    RFBConnection connection;
    Task<void> task = connection.connect(proxy.path(), 10);
    while (!task.isDone())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    task.result();
    if (previous)
        UserDefaults::standard().setValue(RFBConnection::preferTightKey, *previous);
    else
        UserDefaults::standard().removeValue(RFBConnection::preferTightKey);
    if (zrle) {
        connection.send(RFBClientMessage{RFBClientMessage::SetEncodings{
            {RFBEncoding::zrle, RFBEncoding::copyRect, RFBEncoding::raw,
             RFBEncoding::extendedDesktopSize, RFBEncoding::desktopSize, RFBEncoding::cursor}}});
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < seconds * 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    connection.close();
    QFile file(output);
    if (!file.open(QIODevice::WriteOnly) || file.write(proxy.serverBytes()) < 0)
        return 1;
    std::printf("%lld bytes\n", qlonglong(proxy.serverBytes().size()));
    return 0;
}
