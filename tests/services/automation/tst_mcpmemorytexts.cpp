// What the automation server tells its clients, against what the real services do with a
// Linux guest running on QEMU. About keeping a VM's memory (suspend_vm, take_snapshot's
// include_memory and the server's instructions): one row per kind of guest and per state that
// decides whether its memory can be kept. The engine's reasons for a Windows guest and for a
// shared folder are QEMU's own, as the engine words them (checked against QEMU where those
// guests run); here they stand in front of the real guest. About the kinds of guest: every
// text names only guests this build runs, the input tools refuse a Linux VM as they say, and
// an isolated Linux sandbox is made without a network interface.

#include "core/async/Clock.h"
#include "engine/VMBundle.h"
#include "engine/VMConfigurationBuilder.h"
#include "models/VMRecord.h"
#include "models/VMSnapshot.h"
#include "services/automation/AgentActivityLog.h"
#include "services/automation/MCPRequestHandler.h"
#include "services/automation/HTTPRequestParser.h"
#include "services/guest/GuestInputService.h"
#include "services/lifecycle/EphemeralSandboxService.h"
#include "services/snapshots/VMSnapshotService.h"
#include "support/AutomationServerFixture.h"
#include "support/QEMUEngineFixture.h"
#include "support/TestSupport.h"
#include "support/VMServiceFixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QTest>

#include <memory>

using namespace halvane;

namespace {

const QString memoryTextsToken = QStringLiteral("memory-texts-token");

// The reasons the QEMU engine gives for the guests it cannot save.
const QString nvmeReason = QStringLiteral("its system disk is an NVMe drive, which QEMU cannot save");
const QString shareReason = QStringLiteral("a shared folder is attached");

// The application's handler over the real VM and snapshot services, with a Linux guest
// running on QEMU and a Windows VM's record.
struct MemoryTextsFixture
{
    MemoryTextsFixture()
        : vms(test::VMServiceFixture::Options{true, true, nullptr, test::EngineParameter::virtualizationOnQEMU}),
          snapshots(&vms.engine, nullptr, nullptr, &vms.gate, nullptr, vms.under->clock()),
          sandboxes(*vms.service, vms.under->clock()),
          input(vms.engine, Logger(GuestInputService::LogCategory), &vms.under->clock()),
          handler(MCPRequestHandler::Dependencies{
              vms.service.get(), &snapshots, &vms.context(), [] { return std::optional<QString>(memoryTextsToken); },
              &sandboxes, &vms.settings, &log, &vms.under->clock(), QStringLiteral("5.0.1"), nullptr, nullptr,
              &input})
    {
        // Every tool is listed, the destructive ones too.
        vms.settings.setMCPDestructiveToolsEnabled(true);
    }

    QJsonObject rpc(const QString &method, const QJsonObject &params = {})
    {
        const QJsonObject message{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                  {QStringLiteral("id"), 1},
                                  {QStringLiteral("method"), method},
                                  {QStringLiteral("params"), params}};
        HTTPRequest request{QStringLiteral("POST"),
                            QStringLiteral("/mcp"),
                            {{QStringLiteral("authorization"), QStringLiteral("Bearer ") + memoryTextsToken}},
                            QJsonDocument(message).toJson()};
        Task<MCPHTTPResponse> handling = handler.handle(request);
        const MCPHTTPResponse response = vms.under->drive(handling);
        return QJsonDocument::fromJson(response.body).object().value(QStringLiteral("result")).toObject();
    }

    // A tool's result: whether it failed, and its text.
    std::pair<bool, QString> call(const QString &tool, const QJsonObject &arguments)
    {
        const QJsonObject result =
            rpc(QStringLiteral("tools/call"), {{QStringLiteral("name"), tool}, {QStringLiteral("arguments"), arguments}});
        return {result.value(QStringLiteral("isError")).toBool(),
                result.value(QStringLiteral("content")).toArray().first().toObject().value(QStringLiteral("text")).toString()};
    }

    // What a client reads before it calls: the server's instructions and the two descriptions.
    QStringList texts()
    {
        QStringList found{rpc(QStringLiteral("initialize"), {{QStringLiteral("protocolVersion"), QStringLiteral("2025-06-18")}})
                              .value(QStringLiteral("instructions"))
                              .toString()};
        for (const QJsonValue &tool : rpc(QStringLiteral("tools/list")).value(QStringLiteral("tools")).toArray()) {
            const QJsonObject object = tool.toObject();
            const QString name = object.value(QStringLiteral("name")).toString();
            if (name == QStringLiteral("suspend_vm"))
                found << object.value(QStringLiteral("description")).toString();
            if (name == QStringLiteral("take_snapshot"))
                found << object.value(QStringLiteral("inputSchema"))
                             .toObject()
                             .value(QStringLiteral("properties"))
                             .toObject()
                             .value(QStringLiteral("include_memory"))
                             .toObject()
                             .value(QStringLiteral("description"))
                             .toString();
        }
        return found;
    }

    // Everything a client reads: the instructions, and each tool's description and the
    // descriptions of its arguments, keyed by where they stand ("send_keys", "clone_vm.network").
    QMap<QString, QString> allTexts()
    {
        QMap<QString, QString> found;
        found.insert(QStringLiteral("instructions"),
                     rpc(QStringLiteral("initialize"), {{QStringLiteral("protocolVersion"), QStringLiteral("2025-06-18")}})
                         .value(QStringLiteral("instructions"))
                         .toString());
        for (const QJsonValue &tool : rpc(QStringLiteral("tools/list")).value(QStringLiteral("tools")).toArray()) {
            const QJsonObject object = tool.toObject();
            const QString name = object.value(QStringLiteral("name")).toString();
            found.insert(name, object.value(QStringLiteral("description")).toString());
            const QJsonObject properties =
                object.value(QStringLiteral("inputSchema")).toObject().value(QStringLiteral("properties")).toObject();
            for (auto it = properties.begin(); it != properties.end(); ++it)
                found.insert(name + u'.' + it.key(), it.value().toObject().value(QStringLiteral("description")).toString());
        }
        return found;
    }

    test::VMServiceFixture vms;
    VMSnapshotService snapshots;
    EphemeralSandboxService sandboxes;
    GuestInputService input;
    AgentActivityLog log{std::nullopt};
    MCPRequestHandler handler;
};

} // namespace

class TestMCPMemoryTexts : public QObject
{
    Q_OBJECT

    std::unique_ptr<MemoryTextsFixture> m_fixture;
    std::shared_ptr<VMRecord> m_linux;
    std::shared_ptr<VMRecord> m_windows;

private Q_SLOTS:
    void initTestCase()
    {
        if (const QString missing = test::QEMUEngineFixture::missingPrograms(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        m_fixture = std::make_unique<MemoryTextsFixture>();
        m_linux = m_fixture->vms.runningVM(QStringLiteral("Lin"));
        QCOMPARE(m_linux->status(), VMStatus::running);
        // Windows runs on the QEMU engine, which never saves it: only its reason is asked.
        m_windows = m_fixture->vms.addVM(QStringLiteral("Win"), VMOSType::windows);
        m_fixture->vms.engine.reportedStatus.insert(m_windows->id(), VMStatus::running);
        m_windows->setStatus(VMStatus::running);
        m_fixture->vms.engine.saveStateBlockers.insert(m_windows->id(), nvmeReason);
    }

    void cleanupTestCase()
    {
        m_linux.reset();
        m_windows.reset();
        m_fixture.reset();
    }

    // The last row suspends the Linux guest.
    void memoryAsDescribed_data()
    {
        QTest::addColumn<QString>("vm");
        QTest::addColumn<QString>("blocker");   // what the engine says keeps the state; "" nothing
        QTest::addColumn<bool>("locked");       // this computer's session is locked
        QTest::addColumn<QString>("refusal");   // of take_snapshot with memory; "" taken
        QTest::addColumn<QString>("suspended"); // suspend_vm's refusal; "" suspended
        QTest::addColumn<QString>("described"); // what each text says of this case, as a pattern
        QTest::newRow("Windows")
            << "Win" << nvmeReason << false
            << QStringLiteral("Failed to take snapshot: A snapshot with memory can't be taken of this VM now: %1. "
                              "Take a disk-only snapshot instead.")
                   .arg(nvmeReason)
            << QStringLiteral("Could not suspend Win: %1. Shut it down instead.").arg(nvmeReason)
            << "Windows VMs (never|cannot)|never for Windows VMs";
        QTest::newRow("Linux with a shared folder")
            << "Lin" << shareReason << false
            << QStringLiteral("Failed to take snapshot: A snapshot with memory can't be taken of this VM now: %1. "
                              "Take a disk-only snapshot instead.")
                   .arg(shareReason)
            << QStringLiteral("Could not suspend Lin: %1. Shut it down instead.").arg(shareReason)
            << "shared folder";
        QTest::newRow("Linux, computer locked")
            << "Lin" << QString() << true
            << QStringLiteral("Failed to take snapshot: A snapshot with memory can only be taken while this computer "
                              "is unlocked. Unlock it, or take a disk-only snapshot.")
            << QStringLiteral("Invalid configuration: VMs can only be suspended while this computer is unlocked.")
            << "unlocked";
        QTest::newRow("Linux, nothing attached") << "Lin" << QString() << false << QString() << QString()
                                                 << "Only Linux VMs|Linux VMs only";
    }
    void memoryAsDescribed()
    {
        QFETCH(QString, vm);
        QFETCH(QString, blocker);
        QFETCH(bool, locked);
        QFETCH(QString, refusal);
        QFETCH(QString, suspended);
        QFETCH(QString, described);
        MemoryTextsFixture &f = *m_fixture;
        if (!blocker.isEmpty())
            f.vms.engine.saveStateBlockers.insert(m_linux->id(), blocker);
        else
            f.vms.engine.saveStateBlockers.remove(m_linux->id());
        f.vms.under->setHostLocked(locked);

        for (const QString &text : f.texts())
            QVERIFY2(text.contains(QRegularExpression(described)),
                     qPrintable(described + QStringLiteral(" not in: ") + text));

        const QJsonObject target{{QStringLiteral("vm"), vm}};
        QJsonObject memory = target;
        memory.insert(QStringLiteral("name"), QStringLiteral("with memory"));
        memory.insert(QStringLiteral("include_memory"), true);
        const auto [takeFailed, taken] = f.call(QStringLiteral("take_snapshot"), memory);
        QCOMPARE(takeFailed, !refusal.isEmpty());
        if (takeFailed) {
            QCOMPARE(taken, refusal);
        } else {
            // Taken of the running guest with its memory, so it restores the running guest whole,
            // not a disk as a power loss leaves it: the same when taken and when listed.
            const QJsonObject snapshot = QJsonDocument::fromJson(taken.toUtf8()).object();
            QCOMPARE(snapshot.value(QStringLiteral("includesRAMState")), QJsonValue(true));
            QCOMPARE(snapshot.value(QStringLiteral("takenWhileRunning")), QJsonValue(false));
            const auto [listFailed, listed] = f.call(QStringLiteral("list_snapshots"), target);
            QVERIFY(!listFailed);
            const QJsonArray all = QJsonDocument::fromJson(listed.toUtf8()).array();
            QCOMPARE(all.size(), 1);
            QCOMPARE(all.first().toObject(), snapshot);
        }

        const auto [suspendFailed, suspendText] = f.call(QStringLiteral("suspend_vm"), target);
        QCOMPARE(suspendFailed, !suspended.isEmpty());
        if (suspendFailed)
            QCOMPARE(suspendText, suspended);
        else
            QCOMPARE(QJsonDocument::fromJson(suspendText.toUtf8()).object(),
                     QJsonObject({{"status", "suspended"}, {"vm", vm}}));
        QCOMPARE(m_linux->status(), suspended.isEmpty() ? VMStatus::stopped : VMStatus::running);
    }

    // This build runs Linux and Windows guests only; no text offers or describes another kind.
    void textsNameOnlyGuestsThisBuildRuns()
    {
        const QMap<QString, QString> texts = m_fixture->allTexts();
        // The whole catalogue is there, the destructive tools with it.
        for (const char *tool : {"clone_vm", "create_vm", "send_keys", "mouse_click", "mouse_move", "mouse_drag",
                                 "scroll", "exec_shell", "screenshot"})
            QVERIFY2(texts.contains(QString::fromLatin1(tool)), tool);
        static const QRegularExpression otherGuest(QStringLiteral("mac ?os|\\bos x\\b"),
                                                   QRegularExpression::CaseInsensitiveOption);
        for (auto it = texts.begin(); it != texts.end(); ++it)
            QVERIFY2(!it.value().contains(otherGuest), qPrintable(it.key() + QStringLiteral(": ") + it.value()));
    }

    // The input tools say they are for Windows VMs and that a Linux VM is driven with
    // exec_shell; a Linux VM is refused with those words before anything reaches it.
    void inputToolsRefuseALinuxVMAsDescribed_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QJsonObject>("arguments");
        QTest::newRow("send_keys") << "send_keys" << QJsonObject{{"text", "ls\n"}};
        QTest::newRow("mouse_click") << "mouse_click" << QJsonObject{{"x", 10}, {"y", 10}};
        QTest::newRow("mouse_move") << "mouse_move" << QJsonObject{{"x", 10}, {"y", 10}};
        QTest::newRow("mouse_drag") << "mouse_drag"
                                    << QJsonObject{{"from_x", 1}, {"from_y", 1}, {"to_x", 20}, {"to_y", 20}};
        QTest::newRow("scroll") << "scroll" << QJsonObject{{"x", 10}, {"y", 10}, {"direction", "down"}};
    }
    void inputToolsRefuseALinuxVMAsDescribed()
    {
        QFETCH(QString, tool);
        QFETCH(QJsonObject, arguments);
        const QString description = m_fixture->allTexts().value(tool);
        QVERIFY2(description.contains(QStringLiteral("Windows VM")), qPrintable(description));
        QVERIFY2(description.endsWith(QStringLiteral("Not available for Linux VMs: drive those with exec_shell.")),
                 qPrintable(description));
        arguments.insert(QStringLiteral("vm"), QStringLiteral("Lin"));
        const auto [failed, text] = m_fixture->call(tool, arguments);
        QVERIFY(failed);
        QCOMPARE(text, QStringLiteral("Keyboard and mouse input is only available for Windows VMs; drive 'Lin' with "
                                      "exec_shell instead."));
    }

    // clone_vm's "isolated": a Linux sandbox without any network interface, so only the guest
    // agent reaches it.
    void isolatedLinuxSandboxAsDescribed()
    {
        MemoryTextsFixture &f = *m_fixture;
        const QString described = f.allTexts().value(QStringLiteral("clone_vm.network"));
        QVERIFY2(described.contains(QStringLiteral("An isolated Linux sandbox has no network interface at all, so "
                                                   "exec_shell, screenshot, upload_file and download_file work only "
                                                   "through the Halvane guest agent there")),
                 qPrintable(described));
        const std::shared_ptr<VMRecord> source = f.vms.addVM(QStringLiteral("Plain"));
        QCOMPARE(source->osType(), VMOSType::linux);
        const auto [failed, text] = f.call(QStringLiteral("clone_vm"), {{QStringLiteral("vm"), QStringLiteral("Plain")},
                                                                        {QStringLiteral("network"), QStringLiteral("isolated")}});
        QVERIFY2(!failed, qPrintable(text));
        const QJsonObject result = QJsonDocument::fromJson(text.toUtf8()).object();
        QCOMPARE(result.value(QStringLiteral("network")).toString(), QStringLiteral("isolated"));
        std::shared_ptr<VMRecord> clone;
        for (const std::shared_ptr<VMRecord> &vm : f.vms.service->vms()) {
            if (vm->name() == result.value(QStringLiteral("vm")).toString())
                clone = vm;
        }
        QVERIFY(clone);
        // The machine the engine builds for the clone has no network device at all.
        const HalvaneVMConfig config = VMBundle(clone->vmPath()).readConfig();
        QVERIFY(config.network && config.network->mode == NetworkConfig::Mode::isolated);
        QVERIFY(VMConfigurationBuilder::networkDevices(config).isEmpty());
        // The source keeps its network.
        QVERIFY(!VMConfigurationBuilder::networkDevices(VMBundle(source->vmPath()).readConfig()).isEmpty());
    }
};

HALVANE_TEST_MAIN(TestMCPMemoryTexts)
#include "tst_mcpmemorytexts.moc"
