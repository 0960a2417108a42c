// The QEMU guest display: the real guest screen over both display transports compared with
// QEMU's own screendump, the pages and notices of a display that cannot connect, the
// graphics-driver notice, the key-combination actions and the file-drop panel, also with
// files pasted into a guest whose tools answer on a SPICE agent socket, and what the screens
// say about pasting files against what the window does.

#include "core/async/Completion.h"
#include "core/settings/UserDefaults.h"
#include "support/MiniQmp.h"
#include "support/QemuPeers.h"
#include "support/TestSupport.h"
#include "views/vmdisplay/FileDropOverlay.h"
#include "views/vmdisplay/VNCDisplayView.h"
#include "views/vmdisplay/VNCGuestView.h"
#include "views/vmmanagement/VMConfigurationEditorSheet.h"

#include <QAction>
#include <QApplication>
#include <QDragEnterEvent>
#include <QClipboard>
#include <QElapsedTimer>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

Q_DECLARE_METATYPE(halvane::FileDropPresentation)

using namespace halvane;
using halvane::test::MiniQmp;
using halvane::test::QemuDisplayGuest;

namespace {

int displayViewDifferences(const QImage &image, const MiniQmp::Picture &picture)
{
    if (image.width() != picture.width || image.height() != picture.height)
        return -1;
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            count += (image.pixel(x, y) | 0xFF000000u) != picture.pixel(x, y) ? 1 : 0;
    }
    return count;
}

VDAgentFileTransfer::Progress displayViewProgress(const QString &name, int index, int total, quint64 sent,
                                                  quint64 size)
{
    VDAgentFileTransfer::Progress progress;
    progress.fileName = name;
    progress.index = index;
    progress.total = total;
    progress.bytesSent = sent;
    progress.bytesTotal = size;
    return progress;
}

// A display connection that only takes input; the agent socket is the real one.
class DisplayViewDropTransport final : public GuestDisplayTransport
{
public:
    FrameCallback onFrame;

    void setOnFrame(FrameCallback callback) override { onFrame = std::move(callback); }
    void setOnResize(ResizeCallback) override {}
    void setOnDisconnect(DisconnectCallback) override {}
    void setOnCursor(CursorCallback) override {}
    void sendPointer(quint8, int, int) override {}
    // Each key event as "keysym/key code" with "+" for a press and "-" for a release.
    void sendKey(GuestKey key, bool down) override
    {
        keys << QStringLiteral("%1%2/%3").arg(QChar(down ? u'+' : u'-')).arg(key.keysym, 0, 16).arg(key.keyCode);
    }
    void close() override {}
    void requestGuestResolution(GuestResolution) override {}
    GuestResolution maximumGuestResolution() const override { return {1024, 768}; }

    QStringList keys;
};

Task<void> displayViewDropConnect()
{
    co_return;
}

// The view over a connected display, with the stand-in guest tools on its agent socket
// answering every finished file with `endStatus`.
struct DisplayViewDropFixture
{
    QTemporaryDir dir;
    UserDefaults defaults{dir.filePath(QStringLiteral("defaults.json"))};
    QProcess guest;
    bool listening = false;
    std::shared_ptr<DisplayViewDropTransport> transport = std::make_shared<DisplayViewDropTransport>();
    std::unique_ptr<VNCDisplayView> view;

    // `acceptsFileDrops` and `sharesClipboard` as the engine's display handle gives them: both
    // for a Windows guest, the clipboard only for a Linux one.
    bool start(int endStatus, bool acceptsFileDrops = true, bool sharesClipboard = false)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HALVANE_VDAGENT_GUEST_MODE"), QStringLiteral("tools"));
        // Clipboard and selection only: file lists do not travel over the clipboard.
        environment.insert(QStringLiteral("HALVANE_VDAGENT_GUEST_BITS"), QString::number((1u << 3) | (1u << 5)));
        environment.insert(QStringLiteral("HALVANE_VDAGENT_END_STATUS"), QString::number(endStatus));
        guest.setProcessEnvironment(environment);
        QObject::connect(&guest, &QProcess::readyReadStandardOutput, &guest, [this] {
            while (guest.canReadLine()) {
                if (guest.readLine().trimmed() == "ready")
                    listening = true;
            }
        });
        guest.start(test::helperProgram(QStringLiteral("vdagent_guest_peer")), {dir.filePath(QStringLiteral("a.sock"))});
        if (!guest.waitForStarted(10000) || !QTest::qWaitFor([this] { return listening; }, 10000))
            return false;

        VNCDisplayView::Arguments arguments;
        arguments.channel = GuestDisplayChannel::vnc(dir.filePath(QStringLiteral("v.sock")));
        arguments.agentSocketPath = dir.filePath(QStringLiteral("a.sock"));
        arguments.acceptsFileDrops = acceptsFileDrops;
        arguments.sharesClipboard = sharesClipboard;
        view = std::make_unique<VNCDisplayView>(arguments, defaults, nullptr,
                                                [this](const GuestDisplayChannel &, double) {
                                                    return GuestDisplayConnector{
                                                        transport, [] { return displayViewDropConnect(); }};
                                                });
        view->resize(800, 600);
        view->show();
        test::drainEvents();
        GuestDisplayImage image;
        image.width = 1024;
        image.height = 768;
        image.bytesPerLine = 1024 * 4;
        image.pixels = QByteArray(image.bytesPerLine * 768, '\x20');
        transport->onFrame(image);
        view->activateWindow();
        view->guestView()->setFocus();
        // The agent's channel and the display's come up on their own: either may be first.
        return QTest::qWaitFor(
            [this, acceptsFileDrops] {
                return view->session().guestAgentCapabilities() != 0
                       && view->session().canAcceptFileDrops() == acceptsFileDrops
                       && view->state() == VNCDisplayView::State::showing;
            },
            10000);
    }

    // Puts a 5000-byte file of this fixture's folder on the clipboard, as a file manager's copy
    // does. Gives the clipboard's data, or null when the file could not be written.
    const QMimeData *copyFileToClipboard()
    {
        const QString file = dir.filePath(QStringLiteral("notes.txt"));
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(QByteArray(5000, 'n')) != 5000)
            return nullptr;
        out.close();
        auto *data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(file)});
        QApplication::clipboard()->setMimeData(data);
        return data;
    }

    ~DisplayViewDropFixture()
    {
        view.reset();
        if (guest.state() != QProcess::NotRunning) {
            guest.kill();
            guest.waitForFinished(3000);
        }
    }
};

} // namespace

class TestVNCDisplayView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void showsTheRealScreen_data()
    {
        QTest::addColumn<int>("display");
        QTest::newRow("vnc") << int(QemuDisplayGuest::Display::vnc);
        QTest::newRow("dbus") << int(QemuDisplayGuest::Display::dbus);
    }
    void showsTheRealScreen()
    {
        QFETCH(int, display);
        if (test::qemuSystemProgram().isEmpty())
            QSKIP("qemu-system-aarch64 is not installed");
        QTemporaryDir dir;
        QemuDisplayGuest guest;
        QVERIFY2(guest.start(dir.path(), QemuDisplayGuest::Display(display), QStringLiteral("VGA,romfile=")),
                 qPrintable(guest.errorText()));
        MiniQmp qmp;
        QVERIFY(qmp.open(guest.qmpSocketPath()));
        UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
        VNCDisplayView::Arguments arguments;
        arguments.channel = display == int(QemuDisplayGuest::Display::vnc)
                                ? GuestDisplayChannel::vnc(guest.vncSocketPath())
                                : GuestDisplayChannel::dbus(guest.displaySocketPath());
        VNCDisplayView view(arguments, defaults);
        QCOMPARE(view.state(), VNCDisplayView::State::waiting);
        QVERIFY(!view.controlAltDeleteAction()->isEnabled());
        view.show();
        QTRY_COMPARE_WITH_TIMEOUT(view.state(), VNCDisplayView::State::showing, 30000);
        QVERIFY(view.controlAltDeleteAction()->isEnabled());
        QVERIFY(view.sendKeysAction()->isEnabled());

        // At the guest's own size the view shows every guest pixel once.
        const QSizeF guestSize = view.session().guestSize();
        view.resize(guestSize.toSize());
        test::drainEvents();
        QCOMPARE(view.guestView()->displayRect(), QRectF(QPointF(), guestSize));
        const MiniQmp::Picture picture = qmp.screendump(dir.filePath(QStringLiteral("screen.ppm")));
        QVERIFY(!picture.isNull());
        QTRY_COMPARE_WITH_TIMEOUT(
            displayViewDifferences(view.guestView()->grab().toImage().convertToFormat(QImage::Format_RGB32), picture),
            0, 5000);

        // Reconnect opens a fresh connection that shows the screen again.
        view.reconnect();
        QTRY_COMPARE_WITH_TIMEOUT(view.state(), VNCDisplayView::State::showing, 30000);
    }

    void unreachableDisplayOffersReconnect()
    {
        QTemporaryDir dir;
        UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
        VNCDisplayView::Arguments arguments;
        arguments.channel = GuestDisplayChannel::vnc(dir.filePath(QStringLiteral("<b>missing</b>.sock")));
        VNCDisplayView view(arguments, defaults);
        view.show();
        QTRY_COMPARE_WITH_TIMEOUT(view.state(), VNCDisplayView::State::unavailable, 20000);
        QVERIFY(view.noticeReason().contains(QStringLiteral("<b>missing</b>")));
        auto *reconnect = view.findChild<QPushButton *>(QStringLiteral("unavailableReconnect"));
        QVERIFY(reconnect && reconnect->isVisible());
        QVERIFY(!view.showsConnectionLostNotice());
        QVERIFY(!view.controlAltDeleteAction()->isEnabled());
        QVERIFY(view.setupStepsAction()->isEnabled());
        const int generation = view.session().generation();
        reconnect->click();
        QVERIFY(view.session().generation() > generation);
    }

    // The Send Keys menu offers what the guest's system answers to, and each item presses
    // its keys in order and lets go of them in reverse. Key codes are the physical keys' (US
    // layout), keysyms X11's.
    void sendKeysMenu_data()
    {
        QTest::addColumn<int>("os");
        QTest::addColumn<QStringList>("menu"); // "-" for a divider
        QTest::addColumn<QStringList>("presses"); // one per item, in menu order
        const auto consoleKeys = [](const char *function) {
            return QStringLiteral("+ffe3/59 +ffe9/58 +%1 -%1 -ffe9/58 -ffe3/59").arg(QLatin1String(function));
        };
        QTest::newRow("Linux guest")
            << int(VMOSType::linux)
            << QStringList{"Switch App (Alt+Tab)", "Close Window (Alt+F4)", "-", "Console 1 (Ctrl+Alt+F1)",
                           "Console 2 (Ctrl+Alt+F2)", "Console 3 (Ctrl+Alt+F3)", "Console 4 (Ctrl+Alt+F4)",
                           "Console 5 (Ctrl+Alt+F5)", "Console 6 (Ctrl+Alt+F6)"}
            << QStringList{"+ffe9/58 +ff09/48 -ff09/48 -ffe9/58", "+ffe9/58 +ffc1/118 -ffc1/118 -ffe9/58",
                           consoleKeys("ffbe/122"), consoleKeys("ffbf/120"), consoleKeys("ffc0/99"),
                           consoleKeys("ffc1/118"), consoleKeys("ffc2/96"), consoleKeys("ffc3/97")};
        QTest::newRow("Windows guest")
            << int(VMOSType::windows)
            << QStringList{"Task Manager (Ctrl+Shift+Esc)", "Switch App (Alt+Tab)", "Close Window (Alt+F4)", "-",
                           "Lock Windows (Win+L)", "Run (Win+R)", "File Explorer (Win+E)"}
            << QStringList{"+ffe3/59 +ffe1/56 +ff1b/53 -ff1b/53 -ffe1/56 -ffe3/59",
                           "+ffe9/58 +ff09/48 -ff09/48 -ffe9/58", "+ffe9/58 +ffc1/118 -ffc1/118 -ffe9/58",
                           "+ffeb/55 +6c/37 -6c/37 -ffeb/55", "+ffeb/55 +72/15 -72/15 -ffeb/55",
                           "+ffeb/55 +65/14 -65/14 -ffeb/55"};
    }
    void sendKeysMenu()
    {
        QFETCH(int, os);
        QFETCH(QStringList, menu);
        QFETCH(QStringList, presses);
        QTemporaryDir dir;
        UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
        auto transport = std::make_shared<DisplayViewDropTransport>();
        VNCDisplayView::Arguments arguments;
        arguments.channel = GuestDisplayChannel::vnc(dir.filePath(QStringLiteral("v.sock")));
        arguments.os = VMOSType(os);
        VNCDisplayView view(arguments, defaults, nullptr, [transport](const GuestDisplayChannel &, double) {
            return GuestDisplayConnector{transport, [] { return displayViewDropConnect(); }};
        });
        view.show();
        QTRY_VERIFY(view.sendKeysAction()->isEnabled());
        QStringList shown;
        QStringList sent;
        for (QAction *action : view.sendKeysAction()->menu()->actions()) {
            shown << (action->isSeparator() ? QStringLiteral("-") : action->text());
            if (action->isSeparator())
                continue;
            transport->keys.clear();
            action->trigger();
            sent << transport->keys.join(u' ');
        }
        QCOMPARE(shown, menu);
        QCOMPARE(sent, presses);
    }

    void driverNotice_data()
    {
        QTest::addColumn<bool>("dbus");
        QTest::addColumn<bool>("shown");
        QTest::newRow("dbus guest without the driver") << true << true;
        QTest::newRow("vnc never") << false << false;
    }
    void driverNotice()
    {
        QFETCH(bool, dbus);
        QFETCH(bool, shown);
        QTemporaryDir dir;
        UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
        VNCDisplayView::Arguments arguments;
        const QString path = dir.filePath(QStringLiteral("missing.sock"));
        arguments.channel = dbus ? GuestDisplayChannel::dbus(path) : GuestDisplayChannel::vnc(path);
        int asked = 0;
        AcceleratedDriverProbe::Status reported = AcceleratedDriverProbe::Status::notInUse;
        if (dbus) {
            arguments.acceleratedDriverStatus = [&asked, &reported]() -> std::optional<AcceleratedDriverProbe::Status> {
                ++asked;
                return reported;
            };
        }
        VNCDisplayView view(arguments, defaults);
        test::drainEvents();
        QCOMPARE(view.showsDriverNotice(), shown);
        if (!shown)
            return;
        QCOMPARE(asked, 1);
        // A later active driver hides the notice and ends the asking.
        reported = AcceleratedDriverProbe::Status::active;
        view.pollDriver();
        QVERIFY(!view.showsDriverNotice());
        QVERIFY(!view.isPollingDriver());

        VNCDisplayView again(arguments, defaults);
        reported = AcceleratedDriverProbe::Status::notInUse;
        test::drainEvents();
        QVERIFY(again.showsDriverNotice());
        again.dismissDriverNotice();
        QVERIFY(!again.showsDriverNotice());
        // The guest keeps reporting it; the dismissed notice stays away.
        again.pollDriver();
        QVERIFY(!again.showsDriverNotice());
    }

    void fileDropPanel_data()
    {
        QTest::addColumn<FileDropPresentation>("state");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("bar"); // -1: no bar
        QTest::addColumn<QString>("count");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QString>("icon");
        const QString arrow = QStringLiteral("arrow.down.doc.fill");
        QTest::newRow("starting") << FileDropPresentation{} << QStringLiteral("Copying to the Windows desktop\u2026")
                                  << -1 << QString() << false << arrow;
        QTest::newRow("one file") << FileDropPresentation{displayViewProgress("a.txt", 1, 1, 25, 100), {}, false, false}
                                  << QStringLiteral("a.txt") << 250 << QString() << true << arrow;
        QTest::newRow("second of three")
            << FileDropPresentation{displayViewProgress("b.txt", 2, 3, 1, 4), {}, false, false}
            << QStringLiteral("b.txt") << 250 << QStringLiteral("File 2 of 3") << true << arrow;
        QTest::newRow("empty file is full")
            << FileDropPresentation{displayViewProgress("e", 1, 1, 0, 0), {}, false, false} << QStringLiteral("e")
            << 1000 << QString() << true << arrow;
        QTest::newRow("overflow is capped")
            << FileDropPresentation{displayViewProgress("o", 1, 1, 300, 100), {}, false, false} << QStringLiteral("o")
            << 1000 << QString() << true << arrow;
        QTest::newRow("done") << FileDropPresentation{{}, {}, false, true}
                              << QStringLiteral("Copied to the Windows desktop.") << -1 << QString() << false
                              << QStringLiteral("checkmark.circle.fill");
        QTest::newRow("failed, reason as plain text")
            << FileDropPresentation{{}, QStringLiteral("<i>disk full</i>"), true, true}
            << QStringLiteral("<i>disk full</i>") << -1 << QString() << false
            << QStringLiteral("exclamationmark.triangle.fill");
    }
    void fileDropPanel()
    {
        QFETCH(FileDropPresentation, state);
        QFETCH(QString, title);
        QFETCH(int, bar);
        QFETCH(QString, count);
        QFETCH(bool, cancel);
        QFETCH(QString, icon);
        int cancelled = 0;
        FileDropOverlay overlay([&cancelled] { ++cancelled; });
        overlay.setState(state);
        QCOMPARE(overlay.titleText(), title);
        QCOMPARE(overlay.showsBar(), bar >= 0);
        if (bar >= 0)
            QCOMPARE(overlay.barValue(), bar);
        QCOMPARE(overlay.countText(), count);
        QCOMPARE(overlay.showsCancel(), cancel);
        QCOMPARE(overlay.iconName(), icon);
        QVERIFY(overlay.maximumWidth() <= 340);
    }

    // Command-V with files on the clipboard copies them into the guest; the panel shows the
    // outcome for 2 s after a copy and 6 s after a failure.
    void pastedFilesPanelComesAndGoes_data()
    {
        QTest::addColumn<int>("endStatus");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<int>("shownMilliseconds");
        QTest::newRow("copied") << int(VDAgentFileTransferStatus::success) << QStringLiteral("checkmark.circle.fill")
                                << 2000;
        QTest::newRow("failed") << int(VDAgentFileTransferStatus::error)
                                << QStringLiteral("exclamationmark.triangle.fill") << 6000;
    }
    void pastedFilesPanelComesAndGoes()
    {
        QFETCH(int, endStatus);
        QFETCH(QString, icon);
        QFETCH(int, shownMilliseconds);
        DisplayViewDropFixture f;
        QVERIFY(f.start(endStatus));
        const QMimeData *data = f.copyFileToClipboard();
        QVERIFY(data);

        // Meta + V (X keyboard code 55) is the host's Command-V.
        QKeyEvent override(QEvent::ShortcutOverride, Qt::Key_V, Qt::MetaModifier, 55, 0, 0, QStringLiteral("v"));
        override.ignore();
        QApplication::sendEvent(f.view->guestView(), &override);
        QVERIFY(override.isAccepted());
        QKeyEvent press(QEvent::KeyPress, Qt::Key_V, Qt::MetaModifier, 55, 0, 0, QStringLiteral("v"));
        QApplication::sendEvent(f.view->guestView(), &press);

        FileDropOverlay *overlay = f.view->fileDropOverlay();
        // Timed from the moment the outcome arrives (connected after the view, so never early).
        QElapsedTimer shown;
        VNCSession &session = f.view->session();
        QObject::connect(&session, &VNCSession::fileDropChanged, overlay, [&session, &shown] {
            if (!shown.isValid() && session.fileDrop() && session.fileDrop()->isFinished)
                shown.start();
        });
        QTRY_VERIFY_WITH_TIMEOUT(shown.isValid(), 10000);
        QVERIFY(overlay->isVisible());
        QCOMPARE(overlay->iconName(), icon);
        QTRY_VERIFY_WITH_TIMEOUT(!overlay->isVisible(), shownMilliseconds + 5000);
        // Coarse timers may fire up to 5 % early.
        QVERIFY2(shown.elapsed() >= shownMilliseconds * 9 / 10, qPrintable(QString::number(shown.elapsed())));
        QVERIFY(!f.view->session().fileDrop());
        QApplication::clipboard()->clear();
    }

    // What the screens say about files and the clipboard, against what the display window does
    // with a guest whose SPICE agent answers without taking file lists (the SPICE agent for
    // Windows, and spice-vdagent in Linux): Ctrl+V inside the guest pastes no files, Super+V in
    // the window and a drop copy them where the guest takes dropped files, and the window says
    // so once when files reach the clipboard.
    void filePasteTextsAgreeWithTheGuest_data()
    {
        QTest::addColumn<bool>("acceptsFileDrops");
        QTest::addColumn<QString>("windowMessage"); // shown when files reach the clipboard; "" none
        QTest::addColumn<QString>("filesNote");     // the editor's "Files" text; "" no such section
        QTest::newRow("Windows")
            << true
            << QStringLiteral("Pasting files inside Windows does nothing: its SPICE agent cannot take files from the "
                              "clipboard. To copy them to the Windows desktop, drag them onto this window or press "
                              "Super+V here.")
            << QStringLiteral("Pasting files inside Windows does nothing: its SPICE agent cannot take files from the "
                              "clipboard. To copy files to the Windows desktop, drag them onto the display window, "
                              "or copy them in the file manager and press Super+V in the display window. Folders "
                              "are not supported, and both ways need a SPICE agent running in Windows.");
        QTest::newRow("Linux") << false << QString() << QString();
    }
    void filePasteTextsAgreeWithTheGuest()
    {
        QFETCH(bool, acceptsFileDrops);
        QFETCH(QString, windowMessage);
        QFETCH(QString, filesNote);
        DisplayViewDropFixture f;
        QVERIFY(f.start(int(VDAgentFileTransferStatus::success), acceptsFileDrops, true));
        if (!filesNote.isEmpty())
            QCOMPARE(VMConfigurationEditorSheet::windowsFilesNote(), filesNote);
        const QMimeData *data = f.copyFileToClipboard();
        QVERIFY(data);
        const auto cleared = qScopeGuard([] { QApplication::clipboard()->clear(); });
        VNCSession &session = f.view->session();
        if (!windowMessage.isEmpty())
            QTRY_COMPARE_WITH_TIMEOUT(session.fileDrop(), std::optional<FileDropPresentation>(FileDropPresentation{
                                                              std::nullopt, windowMessage, true, true}),
                                      10000);
        const std::optional<FileDropPresentation> before = session.fileDrop();

        // Ctrl+V goes to the guest as keys; no file is copied.
        f.transport->keys.clear();
        QKeyEvent paste(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, 55, 0, 0, QStringLiteral("\x16"));
        QApplication::sendEvent(f.view->guestView(), &paste);
        QVERIFY(!f.transport->keys.isEmpty());
        QCOMPARE(session.fileDrop(), before);

        // A drop is taken only where the texts say so.
        QDragEnterEvent drag(QPoint(10, 10), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(f.view->guestView(), &drag);
        QCOMPARE(drag.isAccepted(), acceptsFileDrops);

        // Super+V in the window copies them, where the texts say it does.
        QKeyEvent override(QEvent::ShortcutOverride, Qt::Key_V, Qt::MetaModifier, 55, 0, 0, QStringLiteral("v"));
        QApplication::sendEvent(f.view->guestView(), &override);
        QKeyEvent copy(QEvent::KeyPress, Qt::Key_V, Qt::MetaModifier, 55, 0, 0, QStringLiteral("v"));
        QApplication::sendEvent(f.view->guestView(), &copy);
        if (acceptsFileDrops) {
            QTRY_VERIFY_WITH_TIMEOUT(session.fileDrop() && session.fileDrop()->isFinished
                                         && !session.fileDrop()->isError,
                                     10000);
            QCOMPARE(f.view->fileDropOverlay()->titleText(), QStringLiteral("Copied to the Windows desktop."));
            for (const QString &text : {windowMessage, filesNote}) {
                QVERIFY(text.contains(QStringLiteral("Super+V")));
                QVERIFY(text.contains(QStringLiteral("drag them onto")));
                QVERIFY(!text.contains(QStringLiteral("Ctrl+V")));
            }
        } else {
            QCOMPARE(session.fileDrop(), std::nullopt);
        }
    }
};

HALVANE_TEST_MAIN(TestVNCDisplayView)

#include "tst_vncdisplayview.moc"
