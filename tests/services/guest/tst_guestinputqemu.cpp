// The input service reaching a Windows VM the QEMU engine runs on real qemu-system-aarch64
// (TCG, the engine's tiny firmware, its virtio GPU, USB keyboard and tablet) through the
// engine's display handle: over RFB for a plain run, over QEMU's D-Bus display for an
// accelerated one. QEMU's input trace, switched on through the engine's trace setting, shows
// what arrived.

#include "engine/qemu/QEMUEngine.h"
#include "engine/qemu/QEMURuntimeDirectory.h"
#include "models/VMRecord.h"
#include "services/guest/GuestInputPlan.h"
#include "services/guest/GuestInputService.h"
#include "support/QEMUEngineFixture.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTest>

namespace halvane {

namespace {

// The keys and buttons QEMU's trace shows, in order. VNC delivers QEMU key codes and D-Bus PC
// scan codes; the trace names the key either way ("key qcode h, down 1" or
// "key number 0x23 [h], down 1").
struct GuestInputQEMUTrace
{
    QStringList keys;
    QStringList buttons;
    QStringList positions;

    static GuestInputQEMUTrace read(const QByteArray &log)
    {
        GuestInputQEMUTrace trace;
        for (const QByteArray &line : log.split('\n')) {
            if (line.contains("input_event_key_qcode")) {
                trace.keys.append(QString::fromLatin1(line.mid(line.indexOf("key qcode ") + 10)));
            } else if (line.contains("input_event_key_number")) {
                const qsizetype open = line.indexOf('[');
                const qsizetype close = line.indexOf(']', open);
                trace.keys.append(QString::fromLatin1(line.mid(open + 1, close - open - 1) +
                                                      line.mid(close + 1)));
            } else if (line.contains("input_event_btn")) {
                trace.buttons.append(QString::fromLatin1(line.mid(line.indexOf("button ") + 7)));
            } else if (line.contains("input_event_abs")) {
                trace.positions.append(QString::fromLatin1(line.mid(line.indexOf("axis ") + 5)));
            }
        }
        return trace;
    }
};

} // namespace

class TestGuestInputQEMU : public QObject
{
    Q_OBJECT

    test::QEMUEngineFixture m_qemu;

private Q_SLOTS:
    void initTestCase()
    {
        if (const QString missing = test::QEMUEngineFixture::missingPrograms(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        QCOMPARE(m_qemu.setUp(), QString());
        m_qemu.defaults->setValue(
            QEMUEngine::traceDefaultsKey,
            QStringLiteral("input_event_key_*,input_event_btn,input_event_abs"));
        // Accelerated runs need a render server to name; QEMU's software rendering never starts it.
        m_qemu.resources.renderServer = m_qemu.path(QStringLiteral("render-server"));
        m_qemu.engine = m_qemu.makeEngine(m_qemu.resources);
    }

    void cleanupTestCase() { m_qemu.shutDown(); }

    void planArrivesInOrder_data()
    {
        QTest::addColumn<bool>("accelerated");
        QTest::newRow("RFB") << false;
        QTest::newRow("D-Bus display") << true;
    }

    void planArrivesInOrder()
    {
        QFETCH(bool, accelerated);
        QEMUEngine &engine = *m_qemu.engine;
        HalvaneVMConfig config = test::QEMUEngineFixture::windowsConfig();
        if (accelerated)
            config.windowsGraphics = WindowsGraphicsMode::accelerated;
        const QString name = accelerated ? QStringLiteral("Win DBus") : QStringLiteral("Win RFB");
        const VMBundle bundle = m_qemu.makeBundle(name, config);
        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.name = name;
        fields.osType = VMOSType::windows;
        fields.vmPath = bundle.directoryPath();
        const auto vm = std::make_shared<VMRecord>(fields);

        QCOMPARE(m_qemu.driven(engine.launch(vm->id(), bundle, {})), QStringLiteral("ok"));
        const std::optional<GuestDisplayHandle> handle = engine.displayHandle(vm->id());
        QVERIFY(handle);
        QCOMPARE(handle->source.kind(),
                 accelerated ? GuestDisplaySource::Kind::dbus : GuestDisplaySource::Kind::vnc);
        const QString trace = QDir(engine.runtimeDirectory(vm->id()).value_or(QString()))
                                  .filePath(QEMURuntimeDirectory::TraceLogName);

        GuestInputService service(engine, Logger(GuestInputService::LogCategory));
        QList<GuestInputAction> plan = GuestInputPlan::typing(QStringLiteral("Hi"));
        plan += {GuestInputAction::pointer(0, 10, 20),   GuestInputAction::pause(12),
                 GuestInputAction::pointer(1, 10, 20),   GuestInputAction::pause(12),
                 GuestInputAction::pointer(0, 639, 479), GuestInputAction::pause(12)};
        plan += GuestInputPlan::combination(QStringLiteral("ctrl+alt+del"));
        LogCapture log;
        const GuestScreenSize size =
            test::runTask(service.perform(plan, vm), std::chrono::seconds(60));
        // QEMU's placeholder screen while no guest driver has set a mode.
        QCOMPARE(size, (GuestScreenSize{640, 480}));
        QVERIFY(
            log.contains(QStringLiteral("Sent %1 input actions to %2").arg(plan.size()).arg(name),
                         GuestInputService::LogCategory));

        GuestInputQEMUTrace arrived;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         QFile file(trace);
                         arrived = GuestInputQEMUTrace::read(
                             file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
                         return arrived.keys.size() >= 12 && arrived.buttons.size() >= 2;
                     },
                     10'000),
                 qPrintable(arrived.keys.join(u'|')));
        QCOMPARE(arrived.keys,
                 (QStringList{"shift, down 1", "h, down 1", "h, down 0", "shift, down 0",
                              "i, down 1", "i, down 0", "ctrl, down 1", "alt, down 1",
                              "delete, down 1", "delete, down 0", "alt, down 0", "ctrl, down 0"}));
        QCOMPARE(arrived.buttons, (QStringList{"left, down 1", "left, down 0"}));
        // The tablet's absolute axes span 0…0x7fff over the screen, QEMU scaling a pixel
        // position p of an extent e to p * 0x7fff / e: (10, 20) is (0x1ff, 0x555) and the last
        // pixel (639, 479) is (0x7fcb, 0x7fba). Every pointer action sends both axes.
        QStringList points;
        for (qsizetype i = 0; i + 1 < arrived.positions.size(); i += 2) {
            const QString point =
                arrived.positions[i] + QStringLiteral(" / ") + arrived.positions[i + 1];
            if (points.isEmpty() || points.last() != point)
                points.append(point);
        }
        QCOMPARE(points, (QStringList{"x, value 0x1ff / y, value 0x555",
                                      "x, value 0x7fcb / y, value 0x7fba"}));

        QCOMPARE(m_qemu.driven(engine.stop(vm->id(), false)), QStringLiteral("ok"));
        QVERIFY(m_qemu.driveUntil([&] { return !engine.status(vm->id()); }));
    }
};

} // namespace halvane

HALVANE_TEST_MAIN(halvane::TestGuestInputQEMU)
#include "tst_guestinputqemu.moc"
