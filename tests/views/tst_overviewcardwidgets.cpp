/*
 * Exercises the overview cards of a VM's detail page (network, notes, SSH credentials, guest
 * agent, Windows guest tools and the Linux identity notice) by building each card over a record,
 * driving it with key and mouse events or simulated time, and checking the labels, buttons, saves
 * and pixels it produces. Most cards get a bare record whose model context is a plain QObject or a
 * temporary on-disk store. The guest agent tests instead use AgentCardFixture, which wires a
 * detail model, a ping-counting agent service and the card's presenter over a service fixture
 * whose clock moves only when a test advances it. Those tests need a python3 interpreter, because
 * a real agent program answers on the VM's socket in real time while simulated time is pushed
 * along beside it.
 */
#include "core/async/Clock.h"
#include "services/guest/GuestAgentInstaller.h"
#include "services/guest/GuestAgentService.h"
#include "services/snapshots/SnapshotNotifications.h"
#include "support/GuestAgentPeers.h"
#include "support/VMServiceFixture.h"
#include "viewmodels/VMActivityRegistry.h"
#include "viewmodels/VMDetailViewModel.h"
#include "models/VMRecord.h"
#include "services/storage/PersistenceStore.h"
#include "support/ControlContrast.h"
#include "support/PinnedWidgets.h"
#include "support/TestSupport.h"
#include "viewmodels/SidebarDesktopServices.h"
#include "views/designsystem/HvSectionCard.h"
#include "views/designsystem/HvSectionRow.h"
#include "engine/qemu/AcceleratedDriverRegistry.h"
#include "services/guest/GuestIdentityReset.h"
#include "engine/VMBundle.h"
#include "views/vmmanagement/LinuxGuestIdentityNotice.h"
#include "views/vmmanagement/VMGuestAgentCard.h"
#include "views/vmmanagement/VMNetworkCard.h"
#include "views/vmmanagement/WindowsGuestToolsCard.h"
#include "views/vmmanagement/VMNotesCard.h"
#include "views/vmmanagement/VMSSHCredentialsCard.h"

#include <QCheckBox>
#include <QDeadlineTimer>
#include <QGraphicsOpacityEffect>
#include <QToolButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

using namespace halvane;

namespace {

// Builds a record that belongs to no store, with a fresh id, the given OS and status and fixed
// creation and update times. Callers attach a model context themselves where the card needs one.
std::shared_ptr<VMRecord> overviewWidgetsRecord(VMOSType os, VMStatus status)
{
    VMRecord::Fields fields;
    fields.id = QUuid::createUuid();
    fields.name = QStringLiteral("web");
    fields.osType = os;
    fields.status = status;
    fields.createdAt = QDateTime(QDate(2025, 6, 1), QTime(8, 0), Qt::UTC);
    fields.updatedAt = fields.createdAt;
    return std::make_shared<VMRecord>(fields);
}

// The application's agent service, counting the pings that go to the guest.
class CountingGuestAgent final : public GuestAgentServiceProtocol
{
public:
    // The wrapped service is built from the same engine and clock, so every call takes the
    // application's real path. Only ping is counted; exec and screenshot pass straight through.
    CountingGuestAgent(VMEngineProtocol *engine, Clock *clock) : m_real(engine, clock) {}
    Task<GuestAgentInfo> ping(std::shared_ptr<VMRecord> vm) override
    {
        // Counted before delegating, so a ping that fails still counts. The tests compare this
        // number across run-state changes to see when the card asks.
        ++pings;
        return m_real.ping(std::move(vm));
    }
    Task<GuestCommandResult> exec(QString command, std::shared_ptr<VMRecord> vm, std::optional<QString> username,
                                  double timeoutSeconds) override
    {
        return m_real.exec(std::move(command), std::move(vm), std::move(username), timeoutSeconds);
    }
    Task<QByteArray> screenshot(std::shared_ptr<VMRecord> vm, std::optional<QString> username) override
    {
        return m_real.screenshot(std::move(vm), std::move(username));
    }
    int pings = 0;

private:
    GuestAgentService m_real;
};

// Collects the text of every visible label under the widget, in findChildren order. Hidden labels
// are skipped so that only what is on screen counts.
QStringList overviewWidgetsLabels(QWidget *widget)
{
    QStringList texts;
    for (QLabel *label : widget->findChildren<QLabel *>())
        if (label->isVisible())
            texts.append(label->text());
    return texts;
}

// The guest agent card of a Linux VM with its agent port on, over the real lifecycle core, the
// application's agent service and simulated time.
struct AgentCardFixture
{
    // Members are initialised in declaration order, so service exists before agent, installer and
    // vm read its engine, clock and commands. The VM is added with linuxGuestAgent on so that the
    // card has an agent port to reach.
    AgentCardFixture()
        : agent(&service.engine, &service.under->clock()), installer(*service.commands),
          vm(service.addVM(QStringLiteral("web"), VMOSType::linux,
                           [](HalvaneVMConfig &config) { config.linuxGuestAgent = true; }))
    {
        // The model is handed the counting agent, so every probe it makes on the card's behalf
        // shows up in pings.
        model = std::make_unique<VMDetailViewModel>(service.settings, 1, Milliseconds(1000), &agent, &installer,
                                                    nullptr, &registry, service.under->clock());
        model->setOperationGate(&service.gate);
        model->setSnapshotNotifications(&notifications);
        model->setServiceFactories({});
        model->configure(service.service.get());
        // The model learns its gate, notifications, factories and service before it is given the
        // VM, which comes last.
        model->setVM(vm, &service.context());
        // The card is given the engine's simulated clock, so its re-ask timer follows advance
        // calls rather than wall time.
        card = std::make_unique<VMGuestAgentCard>(
            model.get(), VMGuestAgentCardPresenter::Dependencies{&service.under->clock(), nullptr});
        // The presenter belongs to the card, so this pointer is usable only while card lives.
        presenter = card->presenter();
        presenter->setVM(vm);
    }
    // The card goes before the model it was built from. The engine is then settled so that work
    // either of them started finishes before service is destroyed with the other members.
    ~AgentCardFixture()
    {
        card.reset();
        model.reset();
        service.under->settle();
    }

    // The dynamic_cast throws std::bad_cast if the engine under test is not a VZEngineUnderTest.
    QString socket() const { return dynamic_cast<test::VZEngineUnderTest &>(*service.under).guestAgentSocket(vm->id()); }
    // Runs the engine until the model stops probing. A false result means the probe never ended.
    bool settled() { return service.under->driveUntil([&] { return !model->isProbingGuestAgent(); }); }
    // A real agent program answers in real time: simulated time follows it, so that the
    // ping's deadline means what it says (a minute at most).
    bool inRealTime(const std::function<bool()> &condition)
    {
        // Each round advances simulated time by 10 ms and waits 10 ms of real time, so the two
        // clocks move together. If the condition holds after 250 ms of real time, simulated time
        // has also moved about 250 ms. After 60 real seconds the loop gives up, and the final
        // check reports the outcome.
        QDeadlineTimer limit(std::chrono::seconds(60));
        while (!condition() && !limit.hasExpired()) {
            service.under->clock().advance(Milliseconds(10));
            QTest::qWait(10);
        }
        return condition();
    }
    // The card turns Connected with no "Check Again": at its next ask at the latest.
    bool connectsByItself()
    {
        const auto connected = [&] {
            return presenter->statusKind() == VMGuestAgentCardPresenter::StatusKind::connected;
        };
        // When the card sits waiting for its next ask, simulated time jumps one whole
        // reaskInterval so that the ask happens now rather than after an interval's worth of
        // polling. No jump is made when the card is already connected or not waiting.
        if (!connected() && presenter->isWaitingToAskAgain())
            service.under->clock().advance(VMGuestAgentCardPresenter::reaskInterval);
        return inRealTime(connected);
    }

    // Destruction runs in reverse declaration order after the destructor's explicit resets, so
    // service, which every other member reads from, is torn down last.
    test::VMServiceFixture service;
    CountingGuestAgent agent;
    GuestAgentInstaller installer;
    VMActivityRegistry registry;
    SnapshotNotifications notifications;
    std::shared_ptr<VMRecord> vm;
    std::unique_ptr<VMDetailViewModel> model;
    std::unique_ptr<VMGuestAgentCard> card;
    // Taken from card in the constructor.
    VMGuestAgentCardPresenter *presenter = nullptr;
};

} // namespace

class TestOverviewCardWidgets : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once, before any test, so every card below is drawn under the same pinned settings that
    // the pixel checks and the reference image rely on.
    void initTestCase() { test::pinWidgetEnvironment(); }

    void networkCardWithoutConfiguration()
    {
        auto vm = overviewWidgetsRecord(VMOSType::linux, VMStatus::running);
        // A plain QObject serves as the record's model context. The end of this test shows that
        // the card draws nothing once the context is taken away.
        QObject store;
        vm->setModelContext(&store);
        int edits = 0;
        // The card gets no model, only an edit callback that counts calls.
        VMNetworkCard card(nullptr, {[&] { ++edits; }, {}, nullptr});
        card.presenter()->setVM(vm);
        card.resize(520, 400);
        card.show();
        const QList<HvSectionRow *> rows = card.sectionCard()->findChildren<HvSectionRow *>();
        QStringList labels;
        for (HvSectionRow *row : rows)
            labels.append(row->labelWidget()->text());
        // With no configuration the card shows exactly these three rows, in this order. The third
        // row's detail explains port forwarding.
        QCOMPARE(labels, (QStringList{"Mode", "IP Address", "Port Forwarding"}));
        QCOMPARE(rows.at(2)->detailWidget()->text(),
                 QStringLiteral("Connect to a port on this computer (127.0.0.1) to reach a port inside the VM. Only this "
                                "computer can use these ports; other devices on your network cannot."));

        auto *add = card.findChild<QPushButton *>(QStringLiteral("addPortForward"));
        QVERIFY(add);
        // While the VM runs, Add is disabled and its tooltip tells the user to shut the VM down.
        QVERIFY(!add->isEnabled());
        QCOMPARE(add->toolTip(), QStringLiteral("Shut down the VM to change its configuration."));

        // Stopping the VM redraws the card with the button enabled.
        vm->setStatus(VMStatus::stopped);
        // The card rebuilds its widgets when the status changes, so several buttons with this name
        // can exist and the old pointer is not reused. The loop keeps the visible one.
        QTRY_VERIFY(card.findChild<QPushButton *>(QStringLiteral("addPortForward"))->isVisible());
        add = nullptr;
        for (QPushButton *button : card.findChildren<QPushButton *>(QStringLiteral("addPortForward")))
            if (button->isVisible())
                add = button;
        QVERIFY(add && add->isEnabled());
        QVERIFY(add->toolTip().isEmpty());
        QTest::mouseClick(add, Qt::LeftButton);
        // One click reaches the edit callback exactly once.
        QCOMPARE(edits, 1);

        // Once the record left its store the card draws nothing.
        vm->setModelContext(nullptr);
        // The status change triggers a redraw. With no context left, the section card is hidden.
        vm->setStatus(VMStatus::error);
        QTRY_VERIFY(!card.sectionCard()->isVisible());
    }

    void notesCardSavesTypingOnceAndOnHiding()
    {
        QTemporaryDir dir;
        // A real store in a temporary folder, so each save emits didSave and the spy counts it.
        auto container = ModelContainer::open(dir.filePath(QStringLiteral("library.store")));
        auto vm = overviewWidgetsRecord(VMOSType::linux, VMStatus::stopped);
        container->mainContext().insert(vm);
        container->mainContext().save();
        QSignalSpy saves(&container->mainContext(), &ModelContext::didSave);
        ManualClock clock;
        // The tag counter's "0/8" shows that the 8 passed here is the tag limit.
        VMNotesCard card({&container->mainContext(), &clock, 8, 24});
        card.presenter()->setVM(vm);
        card.resize(480, 500);
        card.show();
        QCOMPARE(card.tagCounter()->text(), QStringLiteral("0/8"));

        // The field's surrounding spaces are trimmed on Return: the stored tag is "Build box", the
        // field empties and the counter reads 1/8. Typing the same tag again leaves Add disabled,
        // so a duplicate is refused.
        QTest::keyClicks(card.tagField(), QStringLiteral("  Build box  "));
        QVERIFY(card.addButton()->isEnabled());
        QTest::keyClick(card.tagField(), Qt::Key_Return);
        QCOMPARE(vm->tags(), QStringList{QStringLiteral("Build box")});
        QVERIFY(card.tagField()->text().isEmpty());
        QCOMPARE(card.tagCounter()->text(), QStringLiteral("1/8"));
        QTest::keyClicks(card.tagField(), QStringLiteral("Build box"));
        QVERIFY(!card.addButton()->isEnabled());

        QTest::mouseClick(card.favoriteSwitch(), Qt::LeftButton);
        QCOMPARE(vm->isFavorite(), std::optional<bool>(true));
        // Cleared after the favourite toggle, so only saves caused by the notes are counted below.
        saves.clear();

        card.notesEditor()->setFocus();
        QTest::keyClicks(card.notesEditor(), QStringLiteral("hello "));
        // Typing does not save at once. After 600 ms on the manual clock there is a single save
        // for all the keystrokes, with the trailing space kept. Hiding the card makes a second
        // save that stores the trimmed "hello".
        QCOMPARE(saves.size(), 0);
        clock.advance(Milliseconds(600));
        QCOMPARE(saves.size(), 1);
        QCOMPARE(vm->notes(), std::optional(QStringLiteral("hello ")));
        card.hide();
        QCOMPARE(saves.size(), 2);
        QCOMPARE(vm->notes(), std::optional(QStringLiteral("hello")));
        // Shown again, the editor holds what is stored, and showing it writes nothing.
        card.show();
        QCOMPARE(card.notesEditor()->toPlainText(), QStringLiteral("hello"));
        // A full second after showing still brings no third save, so showing alone schedules no
        // write.
        clock.advance(Milliseconds(1000));
        QCOMPARE(saves.size(), 2);
    }

    void sshCardPicksAndClears()
    {
        auto vm = overviewWidgetsRecord(VMOSType::linux, VMStatus::stopped);
        QObject store;
        vm->setModelContext(&store);
        // Each call to the save callback is recorded as username, key path and the third flag.
        QList<std::tuple<QString, std::optional<QString>, bool>> calls;
        ManualClock clock;
        VMSSHCredentialsCard card(
            nullptr,
            {&clock,
             [&](const QString &u, const std::optional<QString> &k, bool c) {
                 calls.append({u, k, c});
                 return true;
             }},
            nullptr, [](QWidget *) { return QStringLiteral("/home/me/.ssh/id_ed25519"); });
        card.presenter()->setVM(vm);
        card.show();
        QCOMPARE(card.usernameField()->placeholderText(), QStringLiteral("e.g. ubuntu"));
        QVERIFY(!card.clearButton()->isVisible());
        QTest::keyClicks(card.usernameField(), QStringLiteral("ubuntu"));
        // Choosing a key shows Clear but sends nothing. Only Save sends the username, the key and
        // false.
        QTest::mouseClick(card.chooseButton(), Qt::LeftButton);
        QVERIFY(card.clearButton()->isVisible());
        QVERIFY(calls.isEmpty());
        QTest::mouseClick(card.saveButton(), Qt::LeftButton);
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.at(0), std::make_tuple(QStringLiteral("ubuntu"),
                                              std::optional(QStringLiteral("/home/me/.ssh/id_ed25519")), false));
        // Clear sends the username with no key and true, then hides itself.
        QTest::mouseClick(card.clearButton(), Qt::LeftButton);
        QCOMPARE(calls.at(1), std::make_tuple(QStringLiteral("ubuntu"), std::optional<QString>(), true));
        QVERIFY(!card.clearButton()->isVisible());
    }

    // Under the dark palette the SSH card's "Username" field and the notes card's switch, tag
    // field and notes stand out from the card they sit on (3:1, read from the grabbed pixels),
    // with and without text in them.
    void cardControlsStandOutInDark()
    {
        QApplication::setPalette(HvAppearance::darkPalette());
        // The guard restores the light palette even when a QVERIFY below returns early, so later
        // tests are drawn in light.
        const auto restore = qScopeGuard([] { QApplication::setPalette(HvAppearance::lightPalette()); });
        auto vm = overviewWidgetsRecord(VMOSType::linux, VMStatus::stopped);
        QTemporaryDir dir;
        auto container = ModelContainer::open(dir.filePath(QStringLiteral("library.store")));
        container->mainContext().insert(vm);
        ManualClock clock;
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *ssh = new VMSSHCredentialsCard(
            nullptr, {&clock, [](const QString &, const std::optional<QString> &, bool) { return true; }}, nullptr,
            [](QWidget *) { return QString(); });
        ssh->presenter()->setVM(vm);
        auto *notes = new VMNotesCard({&container->mainContext(), &clock, 8, 24});
        notes->presenter()->setVM(vm);
        layout->addWidget(ssh);
        layout->addWidget(notes);
        window.resize(520, 900);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Two passes, empty and then filled, because text and a checked switch change what is
        // drawn.
        for (const bool filled : {false, true}) {
            if (filled) {
                ssh->usernameField()->setText(QStringLiteral("tester"));
                notes->tagField()->setText(QStringLiteral("build"));
                notes->notesEditor()->setPlainText(QStringLiteral("Nightly images."));
                notes->favoriteSwitch()->setChecked(true);
            }
            int measured = 0;
            // Returns one message for each control below the contrast bar and counts the controls
            // it measured.
            const QStringList failures = test::controlsFallingShort(&window, &measured);
            QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
            // Username, Favorite, Add Tag and Notes.
            QVERIFY2(measured >= 4, qPrintable(QString::number(measured)));
        }
    }

    // An isolated Linux VM's stored configuration, read by a real detail model from its bundle.
    void isolatedLinuxNetworkCard()
    {
        test::VMServiceFixture service;
        GuestAgentService agent(&service.engine);
        GuestAgentInstaller installer(*service.commands);
        VMActivityRegistry registry;
        SnapshotNotifications notifications;
        // Isolated mode with two forwards, 8080 to 80 and 2222 to 22. The card still lists both
        // rules even though isolation leaves them unusable.
        auto vm = service.addVM(QStringLiteral("web"), VMOSType::linux, [](HalvaneVMConfig &config) {
            config.network = NetworkConfig{NetworkConfig::Mode::isolated, std::nullopt};
            PortForwardRule web;
            web.hostPort = 8080;
            web.guestPort = 80;
            PortForwardRule ssh;
            ssh.hostPort = 2222;
            ssh.guestPort = 22;
            config.portForwards = QList<PortForwardRule>{web, ssh};
        });
        auto model = std::make_unique<VMDetailViewModel>(service.settings, 1, Milliseconds(1000), &agent, &installer,
                                                         nullptr, &registry, service.under->clock());
        model->setOperationGate(&service.gate);
        model->setSnapshotNotifications(&notifications);
        model->setServiceFactories({});
        model->configure(service.service.get());
        model->setVM(vm, &service.context());
        // drive runs the reload to completion, so configSnapshot is filled before the card reads
        // it.
        service.under->drive(model->reloadConfigSnapshot());
        QVERIFY(model->configSnapshot());

        {
            // The card lives in its own scope, so it is destroyed before the model reset and the
            // clock advance below.
            VMNetworkCard card(model.get(), {});
            card.resize(520, 500);
            card.show();
            const QList<HvSectionRow *> rows = card.sectionCard()->findChildren<HvSectionRow *>();
            QCOMPARE(rows.at(0)->labelWidget()->text(), QStringLiteral("Mode"));
            QCOMPARE(rows.at(0)->detailWidget()->text(),
                     QStringLiteral("The VM starts with no network adapter at all: no internet, no local network, "
                                    "nothing. Halvane's automation tools still reach Linux guests that have the guest "
                                    "agent installed, because that channel does not use the network."));
            const QList<QWidget *> rules = card.sectionCard()->findChildren<QWidget *>(QStringLiteral("portForwardRule"));
            QCOMPARE(rules.size(), 2);
            for (QWidget *rule : rules) {
                auto *effect = qobject_cast<QGraphicsOpacityEffect *>(rule->graphicsEffect());
                QVERIFY(effect);
                // Each rule is faded to 0.55 and explains why in its tooltip. The test expects no
                // "openInBrowser" button but one "copyURL" button per rule.
                QCOMPARE(effect->opacity(), 0.55);
                QCOMPARE(rule->toolTip(), QStringLiteral("Port forwarding does not work while this VM is isolated, "
                                                         "because it has no network adapter."));
                QVERIFY(rule->findChildren<QToolButton *>(QStringLiteral("openInBrowser")).isEmpty());
                QCOMPARE(rule->findChildren<QToolButton *>(QStringLiteral("copyURL")).size(), 1);
            }
            auto *caption = card.sectionCard()->findChild<QLabel *>(QStringLiteral("isolationCaption"));
            QVERIFY(caption && caption->isVisible());

            // As drawn: the rule's digits are the label colour at 55 % over the card.
            const QImage image = test::grabAt1x(&card);
            // Returns the lowest HSL lightness inside the widget's rectangle, mapped into the
            // card's coordinates, which is the darkest ink drawn there.
            const auto darkest = [&](QWidget *widget) {
                const QRect area(widget->mapTo(&card, QPoint(0, 0)), widget->size());
                int lightness = 255;
                for (int y = area.top(); y <= area.bottom(); ++y)
                    for (int x = area.left(); x <= area.right(); ++x)
                        lightness = std::min(lightness, QColor(image.pixel(x, y)).lightness());
                return lightness;
            };
            QWidget *firstRule = rules.at(0);
            // The card's own lightness is sampled 2 px inside the rule's left edge at mid height,
            // a point taken as free of text.
            const int background = QColor(image.pixel(firstRule->mapTo(&card, QPoint(2, firstRule->height() / 2))))
                                       .lightness();
            const int opaque = darkest(rows.at(0)->labelWidget());
            const int faded = darkest(firstRule);
            // A linear blend at 55 %. For a card at 240 and a label at 40: 240 + int(0.55 × -200)
            // = 240 - 110 = 130. A faded reading between 110 and 150 then passes.
            const int expected = background + int(0.55 * (opaque - background));
            QVERIFY2(std::abs(faded - expected) <= 20,
                     qPrintable(QStringLiteral("faded %1, expected %2 (label %3, card %4)")
                                    .arg(faded).arg(expected).arg(opaque).arg(background)));
            // And the whole card as pinned.
            HV_COMPARE_REFERENCE(image, QStringLiteral(HALVANE_TEST_DATA_DIR "/reference/isolated-network-card.png"));
        }
        // After the model goes, an hour of simulated time passes and the engine settles, so timers
        // left pending fire and finish before service is destroyed.
        model.reset();
        service.under->clock().advance(Milliseconds(3600 * 1000));
        service.under->settle();
    }

    // The guest agent card through a start, a suspend and a resume: it asks again at every
    // change of the VM's run state, and by itself while the agent has not answered it, so an
    // agent that comes up after the VM runs turns it Connected without "Check Again". It never
    // shows "Connected" while the VM does not run.
    void guestAgentCardFollowsTheRun()
    {
        // Fails instead of skipping when the interpreter is missing.
        QVERIFY2(QFile::exists(test::PythonGuestAgent::python), "python3 is needed to run the guest agent");
        AgentCardFixture f;
        auto &vm = f.vm;
        VMGuestAgentCardPresenter *presenter = f.presenter;
        QStringList connectedWhileNotRunning;
        // On every presenter change, the listener records the VM's status whenever the card claims
        // Connected while the VM is not running. The list must be empty at the end. The card is
        // the context object, so the connection ends when the card is reset.
        connect(presenter, &VMGuestAgentCardPresenter::changed, f.card.get(), [&] {
            if (vm->status() != VMStatus::running
                && (presenter->statusKind() == VMGuestAgentCardPresenter::StatusKind::connected
                    || overviewWidgetsLabels(f.card.get()).contains(QStringLiteral("Connected"))))
                connectedWhileNotRunning.append(rawValue(vm->status()));
        });
        f.card->show();
        QVERIFY(f.settled());
        QCOMPARE(presenter->statusKind(), VMGuestAgentCardPresenter::StatusKind::unreachable);
        QCOMPARE(presenter->problem(), QStringLiteral("The VM is not running. Start it to reach its guest agent."));
        // A stopped VM is never pinged.
        QCOMPARE(f.agent.pings, 0);
        // Nothing to ask while the VM does not run.
        QVERIFY(!presenter->isWaitingToAskAgain());

        // A fresh boot: the card asks as soon as the VM runs, before the guest has its agent up,
        // then again by itself once the interval has passed.
        f.service.under->drive(f.service.service->startVM(vm));
        QVERIFY(f.settled());
        // Exactly one ping, made before any agent listens, so the card reads unreachable and waits
        // to ask again.
        QCOMPARE(f.agent.pings, 1);
        QCOMPARE(presenter->statusKind(), VMGuestAgentCardPresenter::StatusKind::unreachable);
        QVERIFY(presenter->isWaitingToAskAgain());
        // The agent program starts only after that first ping has failed, so Connected can come
        // only from an ask the card makes by itself.
        auto guest = std::make_unique<test::PythonGuestAgent>(f.socket(), f.service.under->folder() + QStringLiteral("/boot"));
        QVERIFY(guest->isReady());
        QVERIFY(f.connectsByItself());
        QTRY_VERIFY(overviewWidgetsLabels(f.card.get()).contains(QStringLiteral("Connected")));
        // Connected: no more asks of its own.
        QVERIFY(!presenter->isWaitingToAskAgain());
        const int pingsWhenConnected = f.agent.pings;
        // Three whole intervals pass without a new ping once the card is connected.
        f.service.under->clock().advance(VMGuestAgentCardPresenter::reaskInterval * 3);
        f.service.under->settle();
        QCOMPARE(f.agent.pings, pingsWhenConnected);

        // Suspended: the card asks again and says why the agent cannot answer.
        f.service.under->drive(f.service.service->suspendVM(vm));
        // The agent stops with the suspend. The test expects status stopped, with a problem text
        // that tells suspended apart from not running.
        guest.reset();
        QVERIFY(f.settled());
        QCOMPARE(vm->status(), VMStatus::stopped);
        QCOMPARE(presenter->statusKind(), VMGuestAgentCardPresenter::StatusKind::unreachable);
        QCOMPARE(presenter->problem(), QStringLiteral("The VM is suspended. Resume it to reach its guest agent."));
        QTRY_VERIFY(!overviewWidgetsLabels(f.card.get()).contains(QStringLiteral("Connected")));

        // Resumed: asked again at once; what it hears is of this run. An agent that comes back
        // after that first ask gave up is heard at a later one.
        const int pingsWhileSuspended = f.agent.pings;
        f.service.under->drive(f.service.service->startVM(vm));
        QCOMPARE(vm->status(), VMStatus::running);
        // startVM's completion brings exactly one new ping.
        QCOMPARE(f.agent.pings, pingsWhileSuspended + 1);
        guest = std::make_unique<test::PythonGuestAgent>(f.socket(), f.service.under->folder() + QStringLiteral("/resumed"));
        QVERIFY(guest->isReady());
        QVERIFY(f.connectsByItself());
        QTRY_VERIFY(overviewWidgetsLabels(f.card.get()).contains(QStringLiteral("Connected")));

        QCOMPARE(connectedWhileNotRunning, QStringList());
        // The card goes first, so its listener and presenter are gone before the guest and the VM
        // stop.
        f.card.reset();
        guest.reset();
        f.service.under->drive(f.service.service->stopVM(vm, true));
    }

    // An answer of the agent to anything else (here the command an exec_shell sends) turns the
    // card Connected at once, without waiting for its next ask. A card off screen asks nothing.
    void guestAgentCardHearsOtherAnswers()
    {
        QVERIFY2(QFile::exists(test::PythonGuestAgent::python), "python3 is needed to run the guest agent");
        AgentCardFixture f;
        VMGuestAgentCardPresenter *presenter = f.presenter;
        f.card->show();
        f.service.under->drive(f.service.service->startVM(f.vm));
        QVERIFY(f.settled());
        QCOMPARE(presenter->statusKind(), VMGuestAgentCardPresenter::StatusKind::unreachable);
        // Pings made while visible, the baseline for the hidden stretch.
        const int pingsBeforeHidden = f.agent.pings;

        // Off screen: no asks of its own however long the agent stays silent.
        f.card->hide();
        // A hidden card waits for nothing, and three intervals bring no ping.
        QVERIFY(!presenter->isWaitingToAskAgain());
        f.service.under->clock().advance(VMGuestAgentCardPresenter::reaskInterval * 3);
        f.service.under->settle();
        QCOMPARE(f.agent.pings, pingsBeforeHidden);
        f.card->show();
        // Shown again, the card probes once more and still hears nothing, since no agent runs yet.
        QVERIFY(f.settled());
        QCOMPARE(presenter->statusKind(), VMGuestAgentCardPresenter::StatusKind::unreachable);

        test::PythonGuestAgent guest(f.socket(), f.service.under->folder() + QStringLiteral("/agent"));
        QVERIFY(guest.isReady());
        // Simulated time stands still meanwhile: the card's own next ask never comes, and the
        // real agent answers in real time well within every limit.
        const QDateTime asked = f.service.under->clock().now();
        // exec passes straight through the counting agent, so it adds no ping. qWaitFor's 60000 ms
        // limit is real time.
        auto command = f.agent.exec(QStringLiteral("echo here"), f.vm, std::nullopt, 10);
        QVERIFY(QTest::qWaitFor([&] {
            return command.isDone() && presenter->statusKind() == VMGuestAgentCardPresenter::StatusKind::connected;
        }, 60000));
        QCOMPARE(test::runTask(command).stdout, QByteArray("here\n"));
        // The simulated clock has not moved, so no ask of the card's own can have produced the
        // Connected state.
        QCOMPARE(f.service.under->clock().now(), asked);
        QTRY_VERIFY(overviewWidgetsLabels(f.card.get()).contains(QStringLiteral("Connected")));
        f.card.reset();
        f.service.under->drive(f.service.service->stopVM(f.vm, true));
    }

    void reportingCardsDrawTheirLines()
    {
        auto vm = overviewWidgetsRecord(VMOSType::linux, VMStatus::running);
        QObject store;
        vm->setModelContext(&store);
        QTemporaryDir bundle;
        vm->setVmPath(bundle.path());
        // Marks a pending identity reset in the temporary bundle, so the notice has a marker to
        // find and must still stay hidden for lack of a configuration.
        GuestIdentityReset::markPending(VMBundle(bundle.path()), VMOSType::linux);

        const auto labelTexts = [](QWidget *widget) {
            QStringList texts;
            for (QLabel *label : widget->findChildren<QLabel *>())
                if (label->isVisible())
                    texts.append(label->text());
            return texts;
        };
        const auto buttonTexts = [](QWidget *widget) {
            QStringList texts;
            for (QPushButton *button : widget->findChildren<QPushButton *>())
                if (button->isVisible())
                    texts.append(button->text());
            return texts;
        };

        // Without an agent answer: not reachable, options 1 and 2 (no SSH user).
        VMGuestAgentCard agent(nullptr, {});
        agent.presenter()->setVM(vm);
        agent.show();
        QTRY_VERIFY(labelTexts(&agent).contains(QStringLiteral("Not reachable")));
        QCOMPARE(buttonTexts(&agent),
                 (QStringList{"Check Again", "Copy Commands", "Attach Disc"}));
        vm->setSshUsername(QStringLiteral("ubuntu"));
        QTRY_VERIFY(buttonTexts(&agent).contains(QStringLiteral("Install Over SSH")));

        GuestToolsRegistry tools;
        AcceleratedDriverRegistry drivers;
        ManualClock clock;
        auto windows = overviewWidgetsRecord(VMOSType::windows, VMStatus::running);
        windows->setModelContext(&store);
        // Both registries are local, so the test moves the card through its texts by setting the
        // channel and state directly.
        WindowsGuestToolsCard toolsCard(nullptr, {&tools, &drivers, &clock, {}});
        toolsCard.presenter()->setVM(windows);
        toolsCard.show();
        QTRY_VERIFY(labelTexts(&toolsCard).contains(QStringLiteral(
            "Open the display window to see whether a SPICE agent answers inside Windows; it connects together with "
            "the window.")));
        tools.setChannelOpen(windows->id(), true);
        QTRY_VERIFY(labelTexts(&toolsCard).contains(QStringLiteral(
            "Halvane has no guest tools for Windows. A SPICE guest agent installed in Windows answers while the "
            "display window is open.")));
        // Once a state is reported for the VM, the card shows the line about pasting files.
        tools.setState(windows->id(), GuestToolsState{0x1});
        QTRY_VERIFY(labelTexts(&toolsCard).contains(QStringLiteral(
            "Pasting files inside Windows does nothing: the SPICE agent cannot take files from the clipboard.")));

        // Without a configuration the identity notice stays hidden, marker or not.
        LinuxGuestIdentityNotice notice(nullptr, {});
        notice.presenter()->setVM(vm);
        notice.show();
        // The test waits for the check to end before asserting, so a pending check cannot show the
        // notice afterwards.
        QTRY_VERIFY(!notice.presenter()->isChecking());
        QVERIFY(!notice.presenter()->isShown());
        QVERIFY(!notice.copyButton()->isVisible());
    }
};

HALVANE_TEST_MAIN(TestOverviewCardWidgets)
#include "tst_overviewcardwidgets.moc"
