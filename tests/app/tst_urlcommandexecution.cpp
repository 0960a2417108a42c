/*
 * End-to-end tests of AppState::handle for link URLs, run against the VM service fixture. They
 * cover the notice shown when links are off, finding a VM by id or name, what start, stop and show
 * do to the engine, and snapshot commands. LinkFixture gives AppState the fixture's settings,
 * defaults and VM service plus recording dialogs. open() drives handle's task through the engine
 * under test and returns the id of the VM the link opens, if any. Tests enable links through
 * settings first, except turnedOffNoticeOnce, which relies on them being off in a fresh fixture.
 */
#include "engine/VMBundle.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "engine/qemu/QEMUImageTool.h"
#include "models/VMSnapshot.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/app/AppState.h"
#include "services/power/BatteryGuardNotifier.h"
#include "services/power/HostPower.h"
#include "services/snapshots/VMSnapshotService.h"
#include "support/RecordingAppDialogs.h"
#include "support/TestSupport.h"
#include "support/VMServiceFixture.h"

#include <QTest>

using namespace halvane;

namespace {

// The application state over the VM service fixture: its service is the shared one, and each
// snapshot command gets a snapshot service over the same engine and operation gate.
struct LinkFixture
{
    // dependencies(*this) runs before state exists but after vms, dialogs and snapshotServices are
    // built, since they are declared first; the lambdas below keep pointers to those members.
    LinkFixture() : state(dependencies(*this)) {}

    static AppState::Dependencies dependencies(LinkFixture &self)
    {
        AppState::Dependencies d;
        d.settingsService = &self.vms.settings;
        d.userDefaults = &self.vms.defaults;
        d.dialogs = &self.dialogs;
        d.batteryGuardNotifier = std::make_unique<LoggingBatteryGuardNotifier>();
        d.powerProbe = std::make_shared<SystemHostPowerProbe>(QStringLiteral("/nonexistent"));
        VMService *service = self.vms.service.get();
        // The no-op deleter lets AppState hold the fixture's own service as a shared_ptr without
        // ever deleting it; the fixture owns and outlives it. The ModelContext argument is
        // ignored.
        d.makeVMService = [service](ModelContext &) {
            return std::shared_ptr<VMService>(service, [](VMService *) {});
        };
        // Raw pointers into the fixture are safe only because state, declared last, is destroyed
        // before the members they point to.
        test::VMServiceFixture *vms = &self.vms;
        int *snapshotServices = &self.snapshotServices;
        d.makeSnapshotService = [vms, snapshotServices]() -> std::unique_ptr<VMSnapshotServiceProtocol> {
            // Counts the snapshot services AppState asks for; snapshotOfBusyVM expects one even
            // when the snapshot is refused.
            ++*snapshotServices;
            // Real qcow2 chains over qemu-img.
            auto chain = std::make_shared<QEMUImageChainTool>(
                QEMUImageTool::locate().value_or(QEMUImageTool::DebianImageTool));
            // value_or falls back to the fixed DebianImageTool path when locate() finds nothing.
            // The service gets the fixture's engine and operation gate, so a claim a test holds on
            // the gate is seen by the link's snapshot.
            return std::make_unique<VMSnapshotService>(&vms->engine, chain, nullptr, &vms->gate);
        };
        return d;
    }

    std::optional<QUuid> open(const QString &url)
    {
        // handle's task is run by the engine under test, so engine work started by the link
        // happens before open returns.
        return vms.under->drive(state.handle(url, &vms.context()));
    }

    QStringList alertTexts() const
    {
        QStringList texts;
        for (const AppDialogs::Alert &alert : dialogs.alerts) {
            // Each alert is expected to carry the link title and no buttons. Any other shape is
            // recorded with a marker and its title, so the comparison fails and shows what
            // appeared.
            if (alert.messageText != QStringLiteral("Halvane link") || !alert.buttons.isEmpty())
                texts.append(QStringLiteral("unexpected alert shape: ") + alert.messageText);
            else
                texts.append(alert.informativeText);
        }
        return texts;
    }

    test::VMServiceFixture vms;
    test::RecordingAppDialogs dialogs;
    int snapshotServices = 0;
    AppState state;
};

QString linkNoVMNamed(const QString &reference)
{
    // The reference is wrapped in curly quotes exactly as the user typed it; the markup row
    // expects it shown unescaped.
    return QStringLiteral("There is no VM named \u201C") + reference + QStringLiteral("\u201D.");
}

QString canonicalLinkID(const QUuid &id)
{
    // Without braces and in upper case: the canonical id form the lookup rows compare against.
    return id.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

class TestURLCommandExecution : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Links are off in a fresh fixture. The first link shows the notice but logs nothing. A second
    // real command logs one line and shows no second notice, and nothing is launched. A word that
    // does not parse causes neither an alert nor a log line.
    void turnedOffNoticeOnce()
    {
        LinkFixture f;
        f.vms.addVM(QStringLiteral("dev"));
        LogCapture log;
        QCOMPARE(f.open(QStringLiteral("halvane://show?vm=dev")), std::nullopt);
        QCOMPARE(f.alertTexts(),
                 QStringList{QStringLiteral("Halvane links are turned off. To let shortcuts and scripts start, stop "
                                            "and snapshot VMs with halvane:// links, turn them on in Settings > "
                                            "Automation.")});
        QVERIFY(log.messages(QStringLiteral("URLCommand")).isEmpty());
        QCOMPARE(f.open(QStringLiteral("halvane://start?vm=dev")), std::nullopt);
        QCOMPARE(f.dialogs.alerts.size(), 1);
        QCOMPARE(log.messages(QStringLiteral("URLCommand")),
                 QStringList{QStringLiteral("Ignored a halvane:// link because links are turned off")});
        QCOMPARE(f.vms.engine.launches, 0);
        // Not a command at all: nothing, not even a log line.
        QCOMPARE(f.open(QStringLiteral("halvane://reboot?vm=dev")), std::nullopt);
        QCOMPARE(f.dialogs.alerts.size(), 1);
        QCOMPARE(log.messages(QStringLiteral("URLCommand")).size(), 1);
    }

    // The rows set the lookup order. Any case of an id matches before any name does, even a VM
    // whose exact name is that id. After that an exact name beats a case-insensitive one, whatever
    // the list order.
    void lookup_data()
    {
        QTest::addColumn<QStringList>("names"); // in list order; "<id of N>" names a VM after another's id
        QTest::addColumn<QString>("reference"); // "#N" is the canonical id of VM N, "#nN" its lower case, "#mN" mixed
        QTest::addColumn<int>("found");         // index, or -1
        QTest::newRow("canonical identifier") << QStringList{"a", "b"} << "#1" << 1;
        QTest::newRow("lower-case identifier") << QStringList{"a", "b"} << "#n1" << 1;
        QTest::newRow("mixed-case identifier") << QStringList{"a", "b"} << "#m1" << 1;
        QTest::newRow("lower-case identifier before a name") << QStringList{"<id of 1>", "b"} << "#n1" << 1;
        QTest::newRow("exact name wins whatever the order") << QStringList{"Dev", "dev"} << "dev" << 1;
        // -2: whichever of the two comes first in the service's list (it orders by last change).
        QTest::newRow("case-insensitive takes the first") << QStringList{"Dev", "DEV"} << "dEv" << -2;
        QTest::newRow("identifier pass before names") << QStringList{"<id of 1>", "b"} << "#1" << 1;
        QTest::newRow("no match") << QStringList{"a"} << "zzz" << -1;
        QTest::newRow("markup shown as it is") << QStringList{"a"} << "<b>x</b>" << -1;
    }

    void lookup()
    {
        QFETCH(QStringList, names);
        QFETCH(QString, reference);
        QFETCH(int, found);
        LinkFixture f;
        f.vms.settings.setURLCommandsEnabled(true);
        QList<std::shared_ptr<VMRecord>> records;
        // VMs are first added under placeholder names, because a name built from another VM's id
        // can only be set once that id exists.
        for (qsizetype i = 0; i < names.size(); ++i)
            records.append(f.vms.addVM(QStringLiteral("vm%1").arg(i)));
        for (qsizetype i = 0; i < names.size(); ++i) {
            const QString name = names.at(i) == QStringLiteral("<id of 1>") ? canonicalLinkID(records.at(1)->id())
                                                                            : names.at(i);
            records.at(i)->setName(name);
        }
        f.vms.context().save();
        // Publishes the records in table order; the service may reorder them, which is why the -2
        // row reads its list back.
        f.vms.service->setVms(records);
        // Turns the "#" forms into real ids before encoding.
        if (reference.startsWith(QStringLiteral("#n"))) {
            reference = canonicalLinkID(records.at(reference.mid(2).toInt())->id()).toLower();
        } else if (reference.startsWith(QStringLiteral("#m"))) {
            // Lowers every even-indexed character of the upper-case id, giving a mixed-case id.
            // For example "AB12-C" becomes "aB12-C", since positions 0, 2 and 4 hold 'A', '1' and
            // '-'.
            reference = canonicalLinkID(records.at(reference.mid(2).toInt())->id());
            for (qsizetype i = 0; i < reference.size(); i += 2)
                reference[i] = reference.at(i).toLower();
        } else if (reference.startsWith(u'#')) {
            reference = canonicalLinkID(records.at(reference.mid(1).toInt())->id());
        }

        // The reference is percent-encoded so markup and other reserved characters reach the
        // parser whole.
        const std::optional<QUuid> result = f.open(QStringLiteral("halvane://show?vm=")
                                                   + QString::fromLatin1(QUrl::toPercentEncoding(reference)));
        // The expected VM is whichever comes first in the service's published order.
        if (found == -2) {
            const QList<std::shared_ptr<VMRecord>> published = f.vms.service->vms();
            QCOMPARE(published.size(), 2);
            QCOMPARE(result, std::optional<QUuid>(published.first()->id()));
            QVERIFY(f.dialogs.alerts.isEmpty());
        } else if (found < 0) {
            QCOMPARE(result, std::nullopt);
            QCOMPARE(f.alertTexts(), QStringList{linkNoVMNamed(reference)});
        } else {
            // On failure, prints the published order with a star on the VM the link actually
            // opened.
            QStringList order;
            for (const auto &vm : f.vms.service->vms())
                order.append(vm->name() + (result && vm->id() == *result ? QStringLiteral("*") : QString()));
            QVERIFY2(result == std::optional<QUuid>(records.at(found)->id()), qPrintable(order.join(u',')));
            QVERIFY(f.dialogs.alerts.isEmpty());
        }
    }

    // The service lists a record built from empty fields that the fixture never added, ahead of a
    // real one. The link must not match it by name and reports no VM named "gone" instead.
    void deletedRecordSkipped()
    {
        LinkFixture f;
        f.vms.settings.setURLCommandsEnabled(true);
        auto kept = f.vms.addVM(QStringLiteral("kept"));
        auto gone = std::make_shared<VMRecord>(VMRecord::Fields{});
        gone->setName(QStringLiteral("gone"));
        f.vms.service->setVms({gone, kept});
        QCOMPARE(f.open(QStringLiteral("halvane://show?vm=gone")), std::nullopt);
        QCOMPARE(f.alertTexts(), QStringList{linkNoVMNamed(QStringLiteral("gone"))});
    }

    // opensDisplay is invalid when the preference is absent, otherwise the bool or string to
    // store. launches counts only the link's own launches. runsAfter is checked only when
    // "running" or "stopped"; "any" skips it. alerts says whether exactly one alert is expected.
    void commands_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("status"); // stopped, running, error
        QTest::addColumn<bool>("macOS");
        QTest::addColumn<QVariant>("opensDisplay"); // invalid: absent
        QTest::addColumn<bool>("failLaunch");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<int>("launches");
        QTest::addColumn<QString>("runsAfter");
        QTest::addColumn<bool>("alerts");

        // Starting a stopped VM launches it once and, by default, opens it. A false preference
        // starts it without opening, and a preference that is not a bool counts as absent. A
        // running VM is opened without launching again; one in error is launched again.
        QTest::newRow("start stopped") << "start" << "stopped" << false << QVariant() << false << true << 1
                                       << "running" << false;
        QTest::newRow("start, display off") << "start" << "stopped" << false << QVariant(false) << false << false
                                            << 1 << "running" << false;
        QTest::newRow("start, display preference not a flag")
            << "start" << "stopped" << false << QVariant(QStringLiteral("no")) << false << true << 1 << "running"
            << false;
        QTest::newRow("start running") << "start" << "running" << false << QVariant() << false << true << 0
                                       << "running" << false;
        QTest::newRow("start error") << "start" << "error" << false << QVariant() << false << true << 1 << "running"
                                     << false;
        // When the launch fails, nothing opens, the VM stays stopped and one alert with text is
        // shown.
        QTest::newRow("start that fails") << "start" << "stopped" << false << QVariant() << true << false << 1
                                          << "stopped" << true;
        // Stopping a running Linux VM opens it; a macOS one does not; stopping a stopped VM opens
        // nothing. Show on a stopped VM opens it without launching.
        QTest::newRow("stop Linux") << "stop" << "running" << false << QVariant() << false << true << 0 << "any"
                                    << false;
        QTest::newRow("stop macOS") << "stop" << "running" << true << QVariant() << false << false << 0 << "any"
                                    << false;
        QTest::newRow("stop stopped") << "stop" << "stopped" << false << QVariant() << false << false << 0
                                      << "stopped" << false;
        QTest::newRow("show stopped") << "show" << "stopped" << false << QVariant() << false << true << 0
                                      << "stopped" << false;
    }

    void commands()
    {
        QFETCH(QString, command);
        QFETCH(QString, status);
        QFETCH(bool, macOS);
        QFETCH(QVariant, opensDisplay);
        QFETCH(bool, failLaunch);
        QFETCH(bool, opens);
        QFETCH(int, launches);
        QFETCH(QString, runsAfter);
        QFETCH(bool, alerts);

        LinkFixture f;
        f.vms.settings.setURLCommandsEnabled(true);
        // A bool is stored as a bool; any other valid value is stored as its string form, so the
        // engine-side code sees a preference of the wrong type.
        if (opensDisplay.typeId() == QMetaType::Bool)
            f.vms.defaults.setValue(AppState::OpensDisplayOnStartKey, UserDefaultsValue(opensDisplay.toBool()));
        else if (opensDisplay.isValid())
            f.vms.defaults.setValue(AppState::OpensDisplayOnStartKey, UserDefaultsValue(opensDisplay.toString()));
        const VMOSType os = macOS ? VMOSType::macOS : VMOSType::linux;
        // runningVM itself launches the VM, which is why launches are measured from launchesBefore
        // below.
        std::shared_ptr<VMRecord> vm = status == QStringLiteral("running")
            ? f.vms.runningVM(QStringLiteral("Build Box"), os)
            : f.vms.addVM(QStringLiteral("Build Box"), os);
        // The macOS rows need the bundle's config rewritten to macOS so the link's list refresh
        // reads macOS.
        if (macOS) {
            // The simulated machine boots the Linux configuration; the link's list refresh
            // reads the OS from the bundle, so the bundle says macOS from here on.
            const VMBundle bundle(vm->vmPath());
            HalvaneVMConfig config = bundle.readConfig();
            config.os = VMOSType::macOS;
            config.write(bundle.filePath(VMBundle::configFileName));
        }
        if (status == QStringLiteral("error"))
            vm->setStatus(VMStatus::error);
        // The injected fault makes the next launch of this VM fail, giving the failed-start row.
        if (failLaunch)
            f.vms.under->injectFault(vm->id(), test::EngineUnderTest::Fault::launch);
        const int launchesBefore = f.vms.engine.launches;

        // "build box" in lower case with an encoded space still has to reach the VM named "Build
        // Box".
        const std::optional<QUuid> result = f.open(QStringLiteral("halvane://%1?vm=build%20box").arg(command));
        // Lets engine work still pending after the link, such as a stop, finish before the state
        // is checked.
        f.vms.under->settle();
        // On failure the message shows the result and every alert text.
        QVERIFY2(result == (opens ? std::optional<QUuid>(vm->id()) : std::nullopt),
                 qPrintable(QStringLiteral("result %1, alerts %2").arg(result ? result->toString() : QStringLiteral("none")).arg(f.alertTexts().join(u';'))));
        QCOMPARE(f.vms.engine.launches - launchesBefore, launches);
        if (runsAfter == QStringLiteral("running"))
            QCOMPARE(f.vms.engine.status(vm->id()), std::optional<VMStatus>(VMStatus::running));
        else if (runsAfter == QStringLiteral("stopped"))
            QVERIFY(!f.vms.engine.hasRunningVMs());
        QCOMPARE(f.dialogs.alerts.size(), alerts ? 1 : 0);
        if (alerts)
            QVERIFY(!f.dialogs.alerts.first().informativeText.isEmpty());
        // Stops any VM still running, so no VM is left running when the fixture is destroyed.
        if (f.vms.engine.hasRunningVMs())
            f.vms.under->drive(f.vms.service->stopVM(vm, true));
    }

    void snapshotTaken_data()
    {
        QTest::addColumn<QString>("query");
        // An empty name means the default "Shortcut " name, checked by shape and time instead of
        // by value.
        QTest::addColumn<QString>("name"); // empty: the default name
        QTest::newRow("default name") << QString() << QString();
        QTest::newRow("plus kept") << QStringLiteral("&name=before+update") << QStringLiteral("before+update");
    }

    void snapshotTaken()
    {
        QFETCH(QString, query);
        QFETCH(QString, name);
        LinkFixture f;
        f.vms.settings.setURLCommandsEnabled(true);
        auto vm = f.vms.addVM(QStringLiteral("dev"));
        // The default name is stamped from the real current UTC time, so the test reads the wall
        // clock just before the link to bracket it.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        // A snapshot link opens nothing, so handle gives no id even when it works.
        QCOMPARE(f.open(QStringLiteral("halvane://snapshot?vm=dev") + query), std::nullopt);
        QVERIFY2(f.dialogs.alerts.isEmpty(), qPrintable(f.alertTexts().join(u';')));
        // A second snapshot service over the same engine and gate lists what the link's own
        // service wrote.
        VMSnapshotService snapshots(&f.vms.engine, nullptr, nullptr, &f.vms.gate);
        const QList<std::shared_ptr<VMSnapshot>> taken = snapshots.listSnapshots(*vm, f.vms.context());
        QCOMPARE(taken.size(), 1);
        if (name.isEmpty()) {
            const QString given = taken.first()->name();
            QVERIFY2(given.startsWith(QStringLiteral("Shortcut ")) && given.size() == 28, qPrintable(given));
            // mid(9) drops the 9-character prefix, leaving the 19-character time; the appended Z
            // makes it parse as UTC.
            const QDateTime stamp = QDateTime::fromString(given.mid(9) + u'Z', Qt::ISODate);
            // The stamp may be up to 1 s before `before`, because seconds are cut, and at most 600
            // s after it.
            QVERIFY(stamp.isValid() && stamp.secsTo(before) <= 1 && before.secsTo(stamp) <= 600);
        } else {
            QCOMPARE(taken.first()->name(), name);
        }
    }

    void snapshotOfBusyVM()
    {
        LinkFixture f;
        f.vms.settings.setURLCommandsEnabled(true);
        auto vm = f.vms.addVM(QStringLiteral("dev"));
        // The claim is held until the test ends, so the gate reports the VM busy while the link
        // runs.
        VMOperationGate::Claim claim = f.vms.gate.claim(vm->id(), vm->name());
        QCOMPARE(f.open(QStringLiteral("halvane://snapshot?vm=dev&name=before")), std::nullopt);
        // The snapshot service is still created once; the busy refusal comes from it, not before
        // it.
        QCOMPARE(f.snapshotServices, 1);
        QCOMPARE(f.alertTexts(), QStringList{HalvaneError::vmBusy(QStringLiteral("dev")).description()});
    }
};

HALVANE_TEST_MAIN(TestURLCommandExecution)
#include "tst_urlcommandexecution.moc"
