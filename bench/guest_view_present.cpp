// How long the QEMU guest view takes to present one 1920 × 1080 guest frame in a 1280 × 800
// view (session hand-off, scaling, painting), against QPainter::drawImage of the same frames
// into an image of the view's size, in the same run. Frames change fully or in one 64 × 64
// block. The two sides take turns over several rounds (order alternating); after each pass
// the view's picture of the last frame is compared with the drawn image. Prints the median
// milliseconds per frame of each side and their ratio. Run with QT_QPA_PLATFORM=offscreen:
//   bench_guest_view_present [rounds]   (default 5, at least 3)

#include "core/async/Task.h"
#include "core/settings/UserDefaults.h"
#include "engine/qemu/vnc/VNCSession.h"
#include "views/vmdisplay/VNCGuestView.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QPainter>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace halvane;

namespace {

class PresentTransport final : public GuestDisplayTransport
{
public:
    FrameCallback onFrame;
    void setOnFrame(FrameCallback callback) override { onFrame = std::move(callback); }
    void setOnResize(ResizeCallback) override {}
    void setOnDisconnect(DisconnectCallback) override {}
    void setOnCursor(CursorCallback) override {}
    void sendPointer(quint8, int, int) override {}
    void sendKey(GuestKey, bool) override {}
    void close() override {}
    void requestGuestResolution(GuestResolution) override {}
    GuestResolution maximumGuestResolution() const override { return {1920, 1080}; }
};

Task<void> presentConnect()
{
    co_return;
}

QList<GuestDisplayImage> presentFrames(int count, bool full)
{
    QList<GuestDisplayImage> frames;
    GuestDisplayImage base;
    base.width = 1920;
    base.height = 1080;
    base.bytesPerLine = 1920 * 4;
    base.pixels = QByteArray(base.bytesPerLine * 1080, '\0');
    for (int y = 0; y < 1080; ++y) {
        auto *row = reinterpret_cast<quint32 *>(base.pixels.data() + y * base.bytesPerLine);
        for (int x = 0; x < 1920; ++x)
            row[x] = 0xFF000000u | quint32(x * 7 + y * 13);
    }
    for (int i = 0; i < count; ++i) {
        GuestDisplayImage frame = base;
        frame.pixels.detach();
        auto *pixels = reinterpret_cast<quint32 *>(frame.pixels.data());
        if (full) {
            for (qsizetype p = 0; p < qsizetype(1920) * 1080; ++p)
                pixels[p] = pixels[p] ^ quint32(i * 0x010203);
        } else {
            const int left = (i * 97) % (1920 - 64), top = (i * 53) % (1080 - 64);
            for (int y = top; y < top + 64; ++y)
                for (int x = left; x < left + 64; ++x)
                    pixels[y * 1920 + x] = 0xFFFFFFFFu - quint32(i);
        }
        frames << frame;
    }
    return frames;
}

// Counts the view's paints, so a frame painted twice would show.
class PresentPaintCounter final : public QObject
{
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

double presentMedian(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The largest difference of one colour channel between the two pictures inside `rect`.
int presentLargestDifference(const QImage &a, const QImage &b, const QRect &rect)
{
    int largest = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                std::abs(qBlue(p) - qBlue(q))});
        }
    }
    return largest;
}

} // namespace

int main(int argc, char *argv[])
{
    // Paint as soon as the view asks, not after the platform's idle pause.
    qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
    auto transport = std::make_shared<PresentTransport>();
    VNCSession session(nullptr);
    session.setConnectorFactory([transport](const GuestDisplayChannel &, double) {
        return GuestDisplayConnector{transport, [] { return presentConnect(); }};
    });
    VNCGuestView view(defaults, QApplication::clipboard());
    view.resize(1280, 800);
    view.setSession(&session);
    view.show();
    PresentPaintCounter counter;
    view.installEventFilter(&counter);
    VNCSession::ConnectArguments arguments;
    arguments.channel = GuestDisplayChannel::vnc(QStringLiteral("/nonexistent"));
    session.connect(arguments);
    QCoreApplication::processEvents();

    const int count = 60;
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 5;
    int mismatches = 0;
    for (const bool full : {true, false}) {
        const QList<GuestDisplayImage> frames = presentFrames(count, full);
        std::vector<double> viewTimes, drawTimes;
        int extraPaints = 0;
        QImage target(1280, 800, QImage::Format_RGB32);
        for (int round = 0; round < rounds; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                const bool viewTurn = (turn == 0) == (round % 2 == 0);
                QElapsedTimer timer;
                if (viewTurn) {
                    counter.paints = 0;
                    timer.start();
                    for (const GuestDisplayImage &frame : frames) {
                        const int before = counter.paints;
                        transport->onFrame(frame);
                        // The frame hops to the view, which asks for a paint; wait for that paint.
                        while (counter.paints == before)
                            QCoreApplication::processEvents(QEventLoop::AllEvents);
                    }
                    viewTimes.push_back(double(timer.nsecsElapsed()) / 1e6 / count);
                    extraPaints += counter.paints - count;
                } else {
                    target.fill(Qt::black);
                    const QRectF rect = view.displayRect();
                    timer.start();
                    for (const GuestDisplayImage &frame : frames) {
                        const QImage image(reinterpret_cast<const uchar *>(frame.pixels.constData()),
                                           frame.width, frame.height, frame.bytesPerLine,
                                           QImage::Format_RGB32);
                        QPainter painter(&target);
                        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
                        painter.drawImage(rect, image);
                    }
                    drawTimes.push_back(double(timer.nsecsElapsed()) / 1e6 / count);
                }
            }
            // Both sides end on the same frame: the view must show what drawImage drew. The
            // edge pixels of the picture blend with the background, so they are left out.
            const QImage shown = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
            const QRect inside = view.displayRect().toAlignedRect().adjusted(2, 2, -2, -2);
            const int difference = presentLargestDifference(shown, target, inside);
            if (shown.size() != target.size() || difference > 2) {
                std::fprintf(stderr, "round %d: the view's picture differs from drawImage's by %d\n",
                             round, difference);
                ++mismatches;
            }
        }
        const double viewMs = presentMedian(viewTimes), drawMs = presentMedian(drawTimes);
        std::printf("%s frames, %d rounds of %d: view %.2f ms/frame (%d paints beyond one per "
                    "frame), drawImage %.2f ms/frame; ratio view / drawImage %.2f\n",
                    full ? "full" : "damaged", rounds, count, viewMs, extraPaints, drawMs,
                    drawMs > 0 ? viewMs / drawMs : 0.0);
    }
    std::printf("pictures checked: %d of %d rounds differ\n", mismatches, 2 * rounds);
    session.disconnect();
    return mismatches > 0 ? 1 : 0;
}
