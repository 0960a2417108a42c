/*
 * Tests the presenter behind the VM configuration editor. The areas covered are host-port choice
 * for new port forwards, per-port notes, validation around Save, the remembered Advanced group,
 * which network, graphics and Rosetta controls each guest gets, bridged interface lists, and
 * attachment edits by position. Each test builds a presenter through the fixture, which wraps a
 * fresh VMRecord and stored HalvaneVMConfig in a VMConfigurationDraft and points it at
 * UserDefaults in a temporary folder. Tests then edit presenter->draft() directly and query the
 * presenter; where validation matters, draftEdited or checkForSave must follow the edit. Port
 * probes are passed in as lambdas returning PortProbeResult, so the searches never open sockets
 * except in the test that holds a real listener.
 */
#include "viewmodels/VMConfigurationEditorPresenter.h"

#include "core/settings/UserDefaults.h"
#include "models/VMRecord.h"
#include "support/OptionalTextMetaType.h"
#include "support/TestSupport.h"

#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;
using EditorPresenterProbeResult = PortForwardRules::PortProbeResult;

namespace {

// Holds the temporary folder and the defaults file inside it for one test, and builds presenters
// over them.
struct EditorPresenterFixture
{
    // Must stay declared before defaults: members initialize in declaration order, so the
    // directory exists before UserDefaults is given a path inside it.
    QTemporaryDir folder;
    UserDefaults defaults{folder.filePath(QStringLiteral("defaults.json"))};

    // Builds a presenter for the given guest. The edit callback runs on the stored configuration
    // before the draft is made, so whatever it sets counts as saved state rather than as an
    // unsaved edit; portNotes and missingInterfaceIsListedLast rely on this. The host facts go
    // both to the presenter and, in part, to the draft's capabilities.
    std::unique_ptr<VMConfigurationEditorPresenter>
    make(VMOSType os, const std::function<void(HalvaneVMConfig &)> &edit = {},
         VMConfigurationEditorPresenter::HostFacts host = {})
    {
        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.osType = os;
        fields.diskSizeBytes = 68719476736;
        fields.cpuCount = 2;
        fields.memoryMB = 2048;
        const VMRecord record(fields);
        HalvaneVMConfig config;
        config.os = os;
        if (edit)
            edit(config);
        VMConfigurationDraft::HostCapabilities caps;
        caps.isBridgingSupported = host.isBridgingSupported;
        // Host-only availability follows the bridging flag, so the sectionsPerGuest rows that turn
        // bridging on or off also decide whether host-only is enabled.
        caps.isHostOnlyAvailable = host.isBridgingSupported;
        caps.mcpServerPort = 59800;
        return std::make_unique<VMConfigurationEditorPresenter>(os, VMConfigurationDraft(record, config, caps),
                                                                host, defaults);
    }
};

// Builds a forward from only the two port numbers, leaving every other field at its default.
PortForwardRule editorPresenterRule(qint64 hostPort, qint64 guestPort)
{
    PortForwardRule rule;
    rule.hostPort = hostPort;
    rule.guestPort = guestPort;
    return rule;
}

// Reduces rules to host/guest pairs so a whole list can be compared with one QCOMPARE.
QList<std::pair<qint64, qint64>> editorPresenterPairs(const QList<PortForwardRule> &rules)
{
    QList<std::pair<qint64, qint64>> pairs;
    for (const auto &rule : rules)
        pairs.append({rule.hostPort, rule.guestPort});
    return pairs;
}

// The validation text expected for a shared-folder row whose path was never chosen.
const QString editorPresenterNoFolder =
    QStringLiteral("A shared folder has no folder chosen. Choose a folder for it, or remove that row.");

} // namespace

class TestVMConfigurationEditorPresenter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Uses the presenter's own probing. Trace: the first add lands on 2222 for the Linux SSH guest
    // port 22. The second add skips 2222 because a rule holds it, finds 2223 held by the listener,
    // and lands on 2224. The third add skips 2222 and 2224 as rule ports and 2223 as held, and
    // takes 2225.
    void addPortForwardSkipsAHeldPort()
    {
        // A real listener stands for the other program on the second candidate.
        EditorPresenterFixture f;
        auto presenter = f.make(VMOSType::linux);
        QTcpServer otherProgram;
        otherProgram.listen(QHostAddress::LocalHost, 2223); // held either way when this fails
        for (int i = 0; i < 3; ++i)
            QVERIFY(presenter->addPortForward());
        const QList<std::pair<qint64, qint64>> expected{{2222, 22}, {2224, 22}, {2225, 22}};
        QCOMPARE(editorPresenterPairs(presenter->draft().current.portForwards), expected);
    }

    // failsAt names the port on which the probe reports a failure. An inUse list of exactly {-1}
    // means every probed port reports in use. maximumProbes bounds how many times the probe lambda
    // may be called.
    void addPortForwardSearch_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<QList<qint64>>("existing");
        QTest::addColumn<QList<qint64>>("inUse");
        QTest::addColumn<qint64>("failsAt"); // 0: the probe never fails
        QTest::addColumn<qint64>("expectedHost");
        QTest::addColumn<qint64>("expectedGuest");
        QTest::addColumn<int>("maximumProbes");

        QTest::newRow("Windows remote desktop") << VMOSType::windows << QList<qint64>{} << QList<qint64>{} << qint64(0)
                                                << qint64(13389) << qint64(3389) << 1;
        QTest::newRow("rule ports are skipped without probing")
            << VMOSType::linux << QList<qint64>{2222, 2223} << QList<qint64>{} << qint64(0) << qint64(2224)
            << qint64(22) << 1;
        // A failed probe ends the search on that port instead of moving on: 2222 is in use, 2223
        // fails, and the rule takes 2223 after at most two probes.
        QTest::newRow("a failing probe stops the search")
            << VMOSType::linux << QList<qint64>{} << QList<qint64>{2222} << qint64(2223) << qint64(2223) << qint64(22)
            << 2;
        // When every port reports in use, the search runs from 2222 up to 65535, which is 65535 -
        // 2222 + 1 = 63314 probes at most, and the rule still gets 65535.
        QTest::newRow("everything held ends at 65535")
            << VMOSType::linux << QList<qint64>{} << QList<qint64>{-1} << qint64(0) << qint64(65535) << qint64(22)
            << 65535 - 2222 + 1;
        // With 65535 owned by a rule it is never probed, so at most 63313 probes run and the rule
        // falls back to 65534.
        QTest::newRow("65535 held by a rule takes the highest other port")
            << VMOSType::linux << QList<qint64>{65535} << QList<qint64>{-1} << qint64(0) << qint64(65534)
            << qint64(22) << 65535 - 2222;
    }

    void addPortForwardSearch()
    {
        QFETCH(VMOSType, os);
        QFETCH(QList<qint64>, existing);
        QFETCH(QList<qint64>, inUse);
        QFETCH(qint64, failsAt);
        QFETCH(qint64, expectedHost);
        QFETCH(qint64, expectedGuest);
        QFETCH(int, maximumProbes);

        EditorPresenterFixture f;
        auto presenter = f.make(os);
        // The extra rules forward to guest port 80, yet the expected guest port stays the OS
        // default, so existing rules only affect the host-port choice.
        for (qint64 port : existing)
            presenter->draft().current.portForwards.append(editorPresenterRule(port, 80));
        int probes = 0;
        // The sentinel {-1} makes the lambda answer inUse for every port without building a
        // 63k-entry list.
        const bool everythingHeld = inUse == QList<qint64>{-1};
        QVERIFY(presenter->addPortForward([&](qint64 port) {
            ++probes;
            if (port == failsAt)
                return EditorPresenterProbeResult::failed;
            if (everythingHeld || inUse.contains(port))
                return EditorPresenterProbeResult::inUse;
            return EditorPresenterProbeResult::free;
        }));
        const PortForwardRule added = presenter->draft().current.portForwards.last();
        QCOMPARE(added.hostPort, expectedHost);
        QCOMPARE(added.guestPort, expectedGuest);
        // This bound is what shows rule-held ports are skipped without calling the probe.
        QVERIFY(probes <= maximumProbes);
    }

    // 31 rules still allow another add, and the 32nd rule disables adding.
    void addPortForwardStopsAt32Rules()
    {
        EditorPresenterFixture f;
        auto presenter = f.make(VMOSType::linux);
        for (int i = 0; i < 31; ++i)
            presenter->draft().current.portForwards.append(editorPresenterRule(3000 + i, 22));
        QVERIFY(presenter->canAddPortForward());
        presenter->draft().current.portForwards.append(editorPresenterRule(4000, 22));
        QVERIFY(!presenter->canAddPortForward());
    }

    // The stored configuration already forwards 8080, and the draft adds 80 and 9090. The probe
    // reports 80 as permission denied and every other port as in use, yet 8080 gets no note, so
    // only forwards added in the draft are reported.
    void portNotes()
    {
        EditorPresenterFixture f;
        auto presenter = f.make(VMOSType::linux, [](HalvaneVMConfig &c) {
            c.portForwards = QList<PortForwardRule>{editorPresenterRule(8080, 80)};
        });
        presenter->draft().current.portForwards.append(editorPresenterRule(80, 80));
        presenter->draft().current.portForwards.append(editorPresenterRule(9090, 90));
        const QList<VMConfigurationEditorPresenter::PortNote> notes = presenter->portNotes([](qint64 port) {
            if (port == 80)
                return EditorPresenterProbeResult::permissionDenied;
            return EditorPresenterProbeResult::inUse;
        });
        const QList<VMConfigurationEditorPresenter::PortNote> expected{
            {80, QStringLiteral("Port 80 is below 1024, which only the administrator can open on this computer. If "
                                "that is still so when the VM starts, that forward is skipped.")},
            {9090, QStringLiteral("Another app on this computer is using port 9090 right now. If it is still in use when "
                                  "the VM starts, that forward is skipped.")},
        };
        QCOMPARE(notes, expected);
    }

    void bannerOverTwoProblems()
    {
        EditorPresenterFixture f;
        auto presenter = f.make(VMOSType::linux);
        VMConfigurationDraft &draft = presenter->draft();
        draft.addSharedFolder(); // no folder chosen
        draft.current.portForwards.append(editorPresenterRule(47000, 22));
        presenter->draftEdited();
        // Both problems are already in the draft here, but nothing is shown until a save check has
        // run.
        QCOMPARE(presenter->bannerMessage(QString()), std::optional<QString>()); // problems show only after Save

        QVERIFY(!presenter->checkForSave());
        // After a failed save check, the validation problem replaces the older error passed in;
        // the folder problem is reported first even though the port problem is also present.
        QCOMPARE(presenter->bannerMessage(QStringLiteral("older error")), std::optional(editorPresenterNoFolder));

        presenter->chooseSharedFolder(draft.current.sharedFolders.first().id, QStringLiteral("/srv/data"), std::nullopt);
        presenter->draftEdited();
        // The folder is now chosen, but draftEdited keeps the message from the last save check
        // while the draft still has a problem; the reserved-port message only appears after the
        // next checkForSave.
        QCOMPARE(presenter->validationMessage(), std::optional(editorPresenterNoFolder));

        QVERIFY(!presenter->checkForSave());
        const QString reserved = QStringLiteral("Port 47000 on this computer is reserved for Halvane's Windows shared "
                                                "folders and SSH (47000-47199). Choose another port.");
        QCOMPARE(presenter->validationMessage(), std::optional(reserved));

        // Moving the host port out of the reserved range leaves no problem, and draftEdited then
        // clears the message.
        draft.current.portForwards.first().hostPort = 2222;
        presenter->draftEdited();
        QCOMPARE(presenter->validationMessage(), std::optional<QString>());
        // With no validation problem, bannerMessage passes the given error through unchanged.
        QCOMPARE(presenter->bannerMessage(QStringLiteral("save failed")), std::optional<QString>(QStringLiteral("save failed")));
        QVERIFY(presenter->checkForSave());
    }

    // remembered is the value stored in UserDefaults before the editor appears, or empty for none;
    // usbImage puts a USB storage image in the draft.
    void advancedGroup_data()
    {
        QTest::addColumn<std::optional<bool>>("remembered");
        QTest::addColumn<bool>("usbImage");
        QTest::addColumn<bool>("opensOnAppear");
        QTest::newRow("nothing") << std::optional<bool>() << false << false;
        QTest::newRow("remembered open") << std::optional<bool>(true) << false << true;
        // An attached USB image opens the group even when the stored choice is closed, and leaves
        // that stored value as it was.
        QTest::newRow("USB image opens without writing") << std::optional<bool>(false) << true << true;
        QTest::newRow("USB image with nothing remembered") << std::optional<bool>() << true << true;
    }

    void advancedGroup()
    {
        QFETCH(std::optional<bool>, remembered);
        QFETCH(bool, usbImage);
        QFETCH(bool, opensOnAppear);

        EditorPresenterFixture f;
        if (remembered)
            f.defaults.setValue(VMConfigurationEditorPresenter::ShowsAdvancedKey, UserDefaultsValue(*remembered));
        auto presenter = f.make(VMOSType::macOS);
        if (usbImage)
            presenter->draft().current.usbStorageDevices = {QStringLiteral("/tmp/usb.img")};
        presenter->decideAdvancedOnAppear();
        QCOMPARE(presenter->showsAdvanced(), opensOnAppear);
        // Deciding on appear never writes the default: the stored value reads back exactly as the
        // row set it, including empty.
        QCOMPARE(f.defaults.boolean(VMConfigurationEditorPresenter::ShowsAdvancedKey), remembered);

        // Each toggle flips the group and stores the new state, so the stored value alternates
        // with it.
        presenter->toggleAdvanced();
        QCOMPARE(presenter->showsAdvanced(), !opensOnAppear);
        QCOMPARE(f.defaults.boolean(VMConfigurationEditorPresenter::ShowsAdvancedKey), std::optional(!opensOnAppear));
        presenter->toggleAdvanced();
        QCOMPARE(f.defaults.boolean(VMConfigurationEditorPresenter::ShowsAdvancedKey), std::optional(opensOnAppear));
    }

    void sectionsPerGuest_data()
    {
        using Mode = NetworkConfig::Mode;
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<bool>("bridging");
        QTest::addColumn<bool>("acceleration");
        QTest::addColumn<bool>("storedAccelerated");
        QTest::addColumn<RosettaSupport::Availability>("rosetta");
        QTest::addColumn<QList<NetworkConfig::Mode>>("modes");
        QTest::addColumn<bool>("hostOnlyEnabled");
        QTest::addColumn<bool>("graphics");
        QTest::addColumn<bool>("graphicsSwitch");
        QTest::addColumn<bool>("rosettaSection");
        QTest::addColumn<QString>("summary");

        // Expected advanced summaries: macOS lists only USB storage, Linux always lists the full
        // set, and Windows adds graphics acceleration only when its switch is enabled.
        const QString usb = QStringLiteral("USB storage.");
        const QString linux = QStringLiteral("Mounted images, Rosetta, nested virtualization, automation, Secure "
                                             "Boot, serial console logging and USB storage.");
        const auto na = RosettaSupport::Availability::notSupported;
        // macOS offers NAT and host-only but never bridged or isolated, and has no graphics or
        // Rosetta section.
        QTest::newRow("macOS without bridging") << VMOSType::macOS << false << false << false << na
                                                << QList<Mode>{Mode::nat, Mode::hostOnly} << false << false << false
                                                << false << usb;
        // Bridging support adds the bridged mode for Linux. A Rosetta that is not installed still
        // shows the Rosetta section, unlike a Rosetta that is not supported.
        QTest::newRow("Linux with bridging") << VMOSType::linux << true << false << false
                                             << RosettaSupport::Availability::notInstalled
                                             << QList<Mode>{Mode::nat, Mode::bridged, Mode::isolated, Mode::hostOnly}
                                             << true << false << false << true << linux;
        // Without Rosetta support the section is hidden, but the summary text still names Rosetta.
        QTest::newRow("Linux without Rosetta still names it") << VMOSType::linux << false << false << false << na
                                                              << QList<Mode>{Mode::nat, Mode::isolated, Mode::hostOnly}
                                                              << false << false << false << false << linux;
        // Windows is offered only NAT and isolated whatever the host supports, and it is the only
        // guest with a graphics section.
        QTest::newRow("Windows with acceleration") << VMOSType::windows << true << true << false << na
                                                   << QList<Mode>{Mode::nat, Mode::isolated} << true << true << true
                                                   << false << QStringLiteral("Graphics acceleration and USB storage.");
        QTest::newRow("Windows without acceleration") << VMOSType::windows << true << false << false << na
                                                      << QList<Mode>{Mode::nat, Mode::isolated} << true << false
                                                      << false << false << usb;
        // A stored accelerated setting keeps the switch enabled even though the host reports no
        // acceleration, so the setting can still be turned off.
        QTest::newRow("Windows accelerated without render server")
            << VMOSType::windows << false << false << true << na << QList<Mode>{Mode::nat, Mode::isolated} << false
            << true << true << false << QStringLiteral("Graphics acceleration and USB storage.");
    }

    void sectionsPerGuest()
    {
        QFETCH(VMOSType, os);
        QFETCH(bool, bridging);
        QFETCH(bool, acceleration);
        QFETCH(bool, storedAccelerated);
        QFETCH(RosettaSupport::Availability, rosetta);
        QFETCH(QList<NetworkConfig::Mode>, modes);
        QFETCH(bool, hostOnlyEnabled);
        QFETCH(bool, graphics);
        QFETCH(bool, graphicsSwitch);
        QFETCH(bool, rosettaSection);
        QFETCH(QString, summary);

        EditorPresenterFixture f;
        VMConfigurationEditorPresenter::HostFacts host;
        host.isBridgingSupported = bridging;
        host.isGraphicsAccelerationAvailable = acceleration;
        host.rosettaAvailability = rosetta;
        auto presenter = f.make(
            os,
            [storedAccelerated](HalvaneVMConfig &c) {
                if (storedAccelerated)
                    c.windowsGraphics = WindowsGraphicsMode::accelerated;
            },
            host);
        QCOMPARE(presenter->offeredNetworkModes(), modes);
        QCOMPARE(presenter->isNetworkModeEnabled(NetworkConfig::Mode::hostOnly), hostOnlyEnabled);
        QCOMPARE(presenter->showsGraphicsSection(), graphics);
        QCOMPARE(presenter->isGraphicsSwitchEnabled(), graphicsSwitch);
        QCOMPARE(presenter->showsRosettaSection(), rosettaSection);
        QCOMPARE(presenter->advancedSummary(), summary);
        if (storedAccelerated && !acceleration) {
            // Turning a black-screen VM back to basic graphics stays possible; turning it on
            // again is not.
            presenter->draft().current.graphicsAccelerated = false;
            QVERIFY(!presenter->isGraphicsSwitchEnabled());
        }
    }

    // The stored configuration bridges to en5, which the host does not list.
    void missingInterfaceIsListedLast()
    {
        EditorPresenterFixture f;
        VMConfigurationEditorPresenter::HostFacts host;
        host.isBridgingSupported = true;
        host.availableInterfaces = {{QStringLiteral("en0"), QStringLiteral("Ethernet"), false},
                                    {QStringLiteral("wlan0"), QStringLiteral("Wi-Fi"), true}};
        auto presenter = f.make(
            VMOSType::linux,
            [](HalvaneVMConfig &c) { c.network = NetworkConfig{NetworkConfig::Mode::bridged, QStringLiteral("en5")}; },
            host);
        const auto options = presenter->interfaceOptions();
        // Two real interfaces plus one entry for the missing stored name, placed last.
        QCOMPARE(options.size(), 3);
        QCOMPARE(options.last().label(), QStringLiteral("Unavailable (en5)"));
        QVERIFY(presenter->isSelectedInterfaceUnavailable());
        // An interface the host does not list never counts as wireless.
        QVERIFY(!presenter->isSelectedInterfaceWireless());

        // Once the selection is a listed interface, the extra entry disappears and the wireless
        // flag of that interface (true for wlan0) is reported.
        presenter->draft().current.bridgedInterface = QStringLiteral("wlan0");
        QCOMPARE(presenter->interfaceOptions().size(), 2);
        QVERIFY(!presenter->isSelectedInterfaceUnavailable());
        QVERIFY(presenter->isSelectedInterfaceWireless());
    }

    void bridgedPreselectsFirstInterface()
    {
        EditorPresenterFixture f;
        VMConfigurationEditorPresenter::HostFacts host;
        host.isBridgingSupported = true;
        host.availableInterfaces = {{QStringLiteral("en0"), {}, false}, {QStringLiteral("en1"), {}, false}};
        auto presenter = f.make(VMOSType::linux, {}, host);
        // Switching to bridged with no interface chosen picks the first one the host lists.
        presenter->setNetworkMode(NetworkConfig::Mode::bridged);
        QCOMPARE(presenter->draft().current.bridgedInterface, QStringLiteral("en0"));
        presenter->setNetworkMode(NetworkConfig::Mode::nat);
        // Leaving bridged keeps the chosen interface in the draft, so switching back restores it.
        QCOMPARE(presenter->draft().current.bridgedInterface, QStringLiteral("en0"));
        // changes() compares with the stored configuration; the mode is back to the stored NAT, so
        // no network change is reported despite the kept interface.
        QCOMPARE(presenter->draft().changes().network, std::optional<NetworkConfig>()); // stored nat stays
    }

    void attachmentsByPosition()
    {
        EditorPresenterFixture f;
        auto presenter = f.make(VMOSType::linux);
        QStringList &images = presenter->draft().current.mountedImages;
        images = {QStringLiteral("/a.iso"), QStringLiteral("/b.iso"), QStringLiteral("/c.iso")};
        // Index 0 removes the first image; index 5 is past the end and changes nothing.
        VMConfigurationEditorPresenter::removeAttachment(images, 0);
        VMConfigurationEditorPresenter::removeAttachment(images, 5);
        QCOMPARE(images, (QStringList{QStringLiteral("/b.iso"), QStringLiteral("/c.iso")}));
        // Choosing writes the path into that position and records the bookmark under the path. The
        // same path chosen twice keeps one entry holding the later bookmark, and index 7 is out of
        // range, so /e.iso is never written.
        presenter->chooseAttachment(images, 0, QStringLiteral("/d.iso"), QByteArray("mark"));
        presenter->chooseAttachment(images, 1, QStringLiteral("/d.iso"), QByteArray("mark2"));
        presenter->chooseAttachment(images, 7, QStringLiteral("/e.iso"), std::nullopt);
        QCOMPARE(images, (QStringList{QStringLiteral("/d.iso"), QStringLiteral("/d.iso")}));
        QCOMPARE(presenter->draft().pickedBookmarks.size(), 1);
        QCOMPARE(presenter->draft().pickedBookmarks.value(QStringLiteral("/d.iso")), QByteArray("mark2"));
    }
};

HALVANE_TEST_MAIN(TestVMConfigurationEditorPresenter)
#include "tst_vmconfigurationeditorpresenter.moc"
