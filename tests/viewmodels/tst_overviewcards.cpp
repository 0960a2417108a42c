/*
 * Exercises the presenters behind a VM's overview cards (network, notes and tags, the Linux guest
 * identity notice, SSH credentials, Windows guest tools and the guest agent). Most network and
 * Windows checks call the presenters' static content builders with hand-made records,
 * configurations and display info, so no presenter state is involved. The rest drive presenter
 * instances through their dependency structs: a recording clipboard, lambdas that count calls, and
 * configuration reloads answered by an already-finished Task. NotesStoreFixture keeps a library
 * store in a temporary directory, so each note, tag or favorite write can be read back through a
 * second opening of the same file. Every time-based rule (debounced note saves, "Copied" and
 * "Saved" confirmations, the driver-check time-out) is driven only by advancing a ManualClock, so
 * each test decides exactly when a deadline passes.
 */
#include "core/async/Clock.h"
#include "models/HalvaneVMConfig.h"
#include "models/VMRecord.h"
#include "services/storage/PersistenceStore.h"
#include "support/TestSupport.h"
#include "engine/VMBundle.h"
#include "services/guest/GuestIdentityReset.h"
#include "viewmodels/LinuxGuestIdentityNoticePresenter.h"
#include "viewmodels/SidebarDesktopServices.h"
#include "viewmodels/VMGuestAgentCardPresenter.h"
#include "viewmodels/VMSSHCredentialsCardPresenter.h"
#include "viewmodels/WindowsGuestToolsCardPresenter.h"
#include "engine/qemu/AcceleratedDriverRegistry.h"
#include "viewmodels/VMNetworkCardPresenter.h"
#include "viewmodels/VMNotesCardPresenter.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;

namespace {

// Clipboard that only records: each text handed to it is appended in order, so tests can compare
// the exact sequence of copies, repeats included, without touching a system clipboard.
class OverviewCardsClipboard final : public PlainTextClipboard
{
public:
    void replaceWithPlainText(const QString &text) override { copies.append(text); }
    // Never cleared, so two clicks on the same copy button show up as two equal entries.
    QStringList copies;
};

// Builds a record with a fresh random id on each call, so the fixture's two records are distinct
// rows in one store. The path points at a bundle that does not exist, so any bundle lookup finds
// nothing unless a test sets vmPath to a real directory.
std::shared_ptr<VMRecord> overviewCardsRecord(VMOSType os, VMStatus status)
{
    VMRecord::Fields fields;
    fields.id = QUuid::createUuid();
    fields.name = QStringLiteral("dev");
    fields.osType = os;
    fields.status = status;
    fields.vmPath = QStringLiteral("/nonexistent/dev.halvane");
    // Fixed creation time; updatedAt starts equal to it, so a write that stamps the clock's time
    // shows up as a changed updatedAt.
    fields.createdAt = QDateTime(QDate(2025, 6, 1), QTime(8, 0), Qt::UTC);
    fields.updatedAt = fields.createdAt;
    return std::make_shared<VMRecord>(fields);
}

// Only the two ports are set; every other rule field keeps its default.
PortForwardRule overviewCardsRule(qint64 host, qint64 guest)
{
    PortForwardRule rule;
    rule.hostPort = host;
    rule.guestPort = guest;
    return rule;
}

// An empty mode leaves config.network unset, so presenters see a configuration with no stored
// network choice. The bridged interface is passed through untrimmed, which the "bridged padded
// kept as stored" row relies on. An empty rule list leaves portForwards at its default.
HalvaneVMConfig overviewCardsConfig(VMOSType os, std::optional<NetworkConfig::Mode> mode,
                                    QList<PortForwardRule> rules = {}, std::optional<QString> bridged = {})
{
    HalvaneVMConfig config;
    config.os = os;
    if (mode)
        config.network = NetworkConfig{*mode, bridged};
    if (!rules.isEmpty())
        config.portForwards = rules;
    return config;
}

// Coroutine with no awaits: it completes with the given configuration as soon as it is resumed, so
// presenters that reload configuration get their answer without real I/O. Passing nullopt gives
// them no configuration at all.
Task<std::optional<HalvaneVMConfig>> overviewCardsAnswer(std::optional<HalvaneVMConfig> config)
{
    co_return config;
}

// Tooltip that rule rows are expected to carry when isolation makes them inactive.
const QString overviewCardsIsolationText = QStringLiteral(
    "Port forwarding does not work while this VM is isolated, because it has no network adapter.");

// A library store on disk, so what the notes card saved can be read back by a second
// opening of the same file.
class NotesStoreFixture
{
public:
    // Order matters: the store is opened, both records are inserted and saved once, and only then
    // does the spy start listening to didSave, so the setup save is never counted by a test.
    NotesStoreFixture()
    {
        container = ModelContainer::open(dir.filePath(QStringLiteral("library.store")));
        vm = overviewCardsRecord(VMOSType::linux, VMStatus::stopped);
        other = overviewCardsRecord(VMOSType::linux, VMStatus::stopped);
        // The second record carries notes so switching to it shows a non-empty draft.
        other->setNotes(QStringLiteral("second"));
        container->mainContext().insert(vm);
        container->mainContext().insert(other);
        container->mainContext().save();
        saves = std::make_unique<QSignalSpy>(&container->mainContext(), &ModelContext::didSave);
        // The 8 and 24 match the limits the tag tests check: an eighth tag is admitted but not a
        // ninth, a 24-character tag but not a 25-character one, and the counter reads "1/8" after
        // one tag.
        presenter = std::make_unique<VMNotesCardPresenter>(
            VMNotesCardPresenter::Dependencies{&container->mainContext(), &clock, 8, 24});
    }

    // The record as a fresh opening of the store reads it.
    std::shared_ptr<VMRecord> stored(const QUuid &id)
    {
        // Each call opens a new container on the same file, so it sees only what has been saved,
        // never unsaved in-memory edits on the fixture's records.
        std::unique_ptr<ModelContainer> reopened = ModelContainer::open(dir.filePath(QStringLiteral("library.store")));
        return reopened->mainContext().vmRecord(id);
    }

    // Declared first so it exists before the constructor body builds the store path, and destroyed
    // last, after the container that has the file open.
    QTemporaryDir dir;
    // Fixed start time; writes are expected to stamp updatedAt with clock.now().
    ManualClock clock{QDateTime(QDate(2026, 3, 2), QTime(9, 30), Qt::UTC)};
    std::unique_ptr<ModelContainer> container;
    std::shared_ptr<VMRecord> vm;
    std::shared_ptr<VMRecord> other;
    // Held by pointer so it can be created after the setup save in the constructor.
    std::unique_ptr<QSignalSpy> saves;
    std::unique_ptr<VMNotesCardPresenter> presenter;
};

} // namespace

// Registers both optionals with the meta-type system so QTest data columns and QFETCH can carry
// them.
Q_DECLARE_METATYPE(std::optional<NetworkConfig::Mode>)
Q_DECLARE_METATYPE(std::optional<NetworkSummary>)

class TestOverviewCards : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Rows pin the label precedence: a live network summary beats the stored mode, no stored mode
    // reads "Shared (NAT)", and a bridged interface is shown in parentheses exactly as stored, or
    // dropped when it is only whitespace.
    void networkLabel_data()
    {
        QTest::addColumn<std::optional<NetworkSummary>>("summary");
        QTest::addColumn<std::optional<NetworkConfig::Mode>>("mode");
        QTest::addColumn<QString>("bridgedInterface");
        QTest::addColumn<QString>("expected");
        using M = NetworkConfig::Mode;
        const std::optional<NetworkSummary> none;
        QTest::newRow("nothing known") << none << std::optional<M>() << QString() << "Shared (NAT)";
        QTest::newRow("stored isolated") << none << std::optional(M::isolated) << QString() << "Isolated";
        QTest::newRow("stored host-only") << none << std::optional(M::hostOnly) << QString()
                                          << "Host-only (private network)";
        QTest::newRow("stored nat") << none << std::optional(M::nat) << QString() << "Shared (NAT)";
        QTest::newRow("bridged en0") << none << std::optional(M::bridged) << "en0" << "Bridged (en0)";
        // Space, tab and an ideographic space all count as blank, so the label falls back to a
        // bare "Bridged".
        QTest::newRow("bridged blank") << none << std::optional(M::bridged) << QStringLiteral(" \t\u3000")
                                       << "Bridged";
        QTest::newRow("bridged padded kept as stored") << none << std::optional(M::bridged) << " en1"
                                                       << "Bridged ( en1)";
        // The stored mode says NAT but the running VM reports isolation, and the live report is
        // what the label shows.
        QTest::newRow("live summary wins") << std::optional(NetworkSummary::isolated()) << std::optional(M::nat)
                                           << QString() << "Isolated";
        QTest::newRow("live nat over stored bridged") << std::optional(NetworkSummary::nat())
                                                      << std::optional(M::bridged) << "en0" << "Shared (NAT)";
    }
    void networkLabel()
    {
        QFETCH(std::optional<NetworkSummary>, summary);
        QFETCH(std::optional<NetworkConfig::Mode>, mode);
        QFETCH(QString, bridgedInterface);
        QFETCH(QString, expected);
        std::optional<VMDisplayInfo> display;
        // Display info exists only when a live summary is given; its fourth field carries that
        // summary and the other fields stay empty.
        if (summary)
            display = VMDisplayInfo{std::nullopt, std::nullopt, false, summary, std::nullopt};
        // A null interface string becomes nullopt, while a blank but non-null one is still passed,
        // so the blank row reaches the presenter's whitespace check.
        const auto config = overviewCardsConfig(
            VMOSType::linux, mode, {}, bridgedInterface.isNull() ? std::nullopt : std::optional(bridgedInterface));
        QCOMPARE(VMNetworkCardPresenter::networkLabel(config, display), expected);
        // When nothing is known, passing no configuration at all must read the same as a
        // configuration with no network set.
        if (!mode && !summary)
            QCOMPARE(VMNetworkCardPresenter::networkLabel(std::nullopt, std::nullopt), expected);
    }

    // Windows differs from the other systems: a stored isolated mode gets its own text, and any
    // other stored mode, including none, gets the shared-connection text. For Linux and macOS a
    // live summary overrides the stored mode.
    void modeDetail_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<std::optional<NetworkConfig::Mode>>("mode");
        QTest::addColumn<std::optional<NetworkSummary>>("summary");
        QTest::addColumn<QString>("expected");
        using M = NetworkConfig::Mode;
        const QString windowsIsolated = QStringLiteral(
            "The VM can only reach the ports Halvane forwards on this computer. It cannot reach the internet or anything "
            "else on your network.");
        const QString isolated = QStringLiteral(
            "The VM starts with no network adapter at all: no internet, no local network, nothing. Halvane's "
            "automation tools still reach Linux guests that have the guest agent installed, because that channel "
            "does not use the network.");
        const QString windows = QStringLiteral(
            "Windows VMs always use a shared (NAT) connection. The VM can reach the internet, but other devices on "
            "the network cannot reach it, and this computer cannot look up the guest's address.");
        const QString hostOnly = QStringLiteral(
            "The VM joins a private network shared by every VM set to host-only and by this computer. They can reach "
            "each other, but the VM cannot reach the internet or your local network.");
        const QString bridged = QStringLiteral(
            "The VM gets its own address from your router, so other devices on the network can reach it directly.");
        const QString shared = QStringLiteral(
            "The VM shares this computer's connection. It can reach the internet, but other devices on the network "
            "cannot reach it.");
        const std::optional<NetworkSummary> none;
        QTest::newRow("windows isolated") << VMOSType::windows << std::optional(M::isolated) << none << windowsIsolated;
        QTest::newRow("linux isolated") << VMOSType::linux << std::optional(M::isolated) << none << isolated;
        // macOS with NAT stored but an isolated live summary shows the same isolated text as
        // Linux.
        QTest::newRow("macos isolated by summary") << VMOSType::macOS << std::optional(M::nat)
                                                   << std::optional(NetworkSummary::isolated()) << isolated;
        QTest::newRow("windows bridged") << VMOSType::windows << std::optional(M::bridged) << none << windows;
        // No configuration at all on Windows still yields the NAT-only text, not the generic
        // shared one.
        QTest::newRow("windows nothing known") << VMOSType::windows << std::optional<M>() << none << windows;
        QTest::newRow("host-only") << VMOSType::linux << std::optional(M::hostOnly) << none << hostOnly;
        QTest::newRow("host-only by summary") << VMOSType::linux << std::optional(M::nat)
                                              << std::optional(NetworkSummary::hostOnly()) << hostOnly;
        QTest::newRow("bridged") << VMOSType::linux << std::optional(M::bridged) << none << bridged;
        QTest::newRow("nat") << VMOSType::linux << std::optional(M::nat) << none << shared;
        QTest::newRow("nothing known") << VMOSType::linux << std::optional<M>() << none << shared;
    }
    void modeDetail()
    {
        QFETCH(VMOSType, os);
        QFETCH(std::optional<NetworkConfig::Mode>, mode);
        QFETCH(std::optional<NetworkSummary>, summary);
        QFETCH(QString, expected);
        std::optional<VMDisplayInfo> display;
        if (summary)
            display = VMDisplayInfo{std::nullopt, std::nullopt, false, summary, std::nullopt};
        std::optional<HalvaneVMConfig> config;
        // The configuration is built only when a mode is given, so "nothing known" rows pass no
        // configuration at all.
        if (mode)
            config = overviewCardsConfig(os, mode);
        QCOMPARE(VMNetworkCardPresenter::modeDetail(os, config, display), expected);
    }

    void ruleAddresses_data()
    {
        QTest::addColumn<int>("hostPort");
        QTest::addColumn<int>("guestPort");
        QTest::addColumn<QString>("browser");
        QTest::addColumn<QString>("copy");
        QTest::newRow("https 8443") << 18443 << 8443 << "https://127.0.0.1:18443" << "https://127.0.0.1:18443";
        QTest::newRow("https 443") << 8444 << 443 << "https://127.0.0.1:8444" << "https://127.0.0.1:8444";
        QTest::newRow("http 80") << 8080 << 80 << "http://127.0.0.1:8080" << "http://127.0.0.1:8080";
        QTest::newRow("http 3000") << 3000 << 3000 << "http://127.0.0.1:3000" << "http://127.0.0.1:3000";
        QTest::newRow("http 8888") << 9999 << 8888 << "http://127.0.0.1:9999" << "http://127.0.0.1:9999";
        QTest::newRow("ssh") << 2222 << 22 << QString() << "127.0.0.1:2222";
        QTest::newRow("8081 is no web port") << 8081 << 8081 << QString() << "127.0.0.1:8081";
    }
    void ruleAddresses()
    {
        QFETCH(int, hostPort);
        QFETCH(int, guestPort);
        QFETCH(QString, browser);
        QFETCH(QString, copy);
        const PortForwardRule rule = overviewCardsRule(hostPort, guestPort);
        const std::optional<QUrl> url = VMNetworkCardPresenter::browserURL(rule);
        // An absent URL is compared as a null string, matching the empty browser column.
        QCOMPARE(url ? url->toString() : QString(), browser);
        QCOMPARE(VMNetworkCardPresenter::copyText(rule), copy);
    }

    // Windows rules stay active under a stored isolated mode, consistent with Windows VMs only
    // ever using NAT; Linux and macOS rules go inactive.
    void rulesFollowIsolation_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<bool>("active");
        QTest::newRow("linux") << VMOSType::linux << false;
        QTest::newRow("macos") << VMOSType::macOS << false;
        QTest::newRow("windows") << VMOSType::windows << true;
    }
    void rulesFollowIsolation()
    {
        QFETCH(VMOSType, os);
        QFETCH(bool, active);
        const auto vm = overviewCardsRecord(os, VMStatus::stopped);
        const auto config = overviewCardsConfig(os, NetworkConfig::Mode::isolated,
                                                {overviewCardsRule(8080, 80), overviewCardsRule(2222, 22)});
        // No display info, so only the stored configuration decides activity.
        const auto content = VMNetworkCardPresenter::content(vm.get(), config, std::nullopt);
        // Rules keep the order of the configuration's list.
        QCOMPARE(content.rules.size(), 2);
        QCOMPARE(content.rules.at(0).rule.hostPort, 8080);
        QCOMPARE(content.rules.at(1).rule.hostPort, 2222);
        for (const auto &row : content.rules) {
            QCOMPARE(row.isActive, active);
            QCOMPARE(row.tooltip, active ? QString() : overviewCardsIsolationText);
        }
        QCOMPARE(content.rules.at(0).browserURL.has_value(), active);
        // Copy text keeps the full URL even when the row is inactive and offers no browser link.
        QCOMPARE(content.rules.at(0).copyText, QStringLiteral("http://127.0.0.1:8080"));
        QCOMPARE(content.showsIsolationCaption, !active);

        OverviewCardsClipboard clipboard;
        QList<QUrl> opened;
        // No edit callback, a URL opener that records, and the recording clipboard.
        VMNetworkCardPresenter presenter(nullptr, {{}, [&](const QUrl &url) { opened.append(url); }, &clipboard});
        // Opening an inactive row's link opens nothing, while copying works either way, so the
        // clipboard gets the SSH row's bare address in every case.
        presenter.openInBrowser(content.rules.at(0));
        presenter.copyURL(content.rules.at(1));
        QCOMPARE(opened, active ? QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:8080"))} : QList<QUrl>{});
        QCOMPARE(clipboard.copies, QStringList{QStringLiteral("127.0.0.1:2222")});
    }

    // Rules are read only from the configuration passed in; with none there are no rows and no
    // isolation caption, and the label falls back to "Shared (NAT)".
    void rulesComeOnlyFromTheSnapshot()
    {
        const auto vm = overviewCardsRecord(VMOSType::linux, VMStatus::stopped);
        const auto none = VMNetworkCardPresenter::content(vm.get(), std::nullopt, std::nullopt);
        QVERIFY(none.rules.isEmpty());
        QVERIFY(!none.showsIsolationCaption);
        QCOMPARE(none.networkLabel, QStringLiteral("Shared (NAT)"));
        const auto nat = VMNetworkCardPresenter::content(
            vm.get(), overviewCardsConfig(VMOSType::linux, NetworkConfig::Mode::nat, {overviewCardsRule(8080, 80)}),
            std::nullopt);
        QCOMPARE(nat.rules.size(), 1);
        QVERIFY(nat.rules.at(0).isActive);
        QVERIFY(!nat.showsIsolationCaption);
    }

    // Paused counts as running; starting, stopped and error all report "not running" and ignore
    // any address in the display info. Adding a forward is allowed only when stopped or in error,
    // so a starting VM can neither show an address nor be edited.
    void addressRowAndEditing_data()
    {
        QTest::addColumn<VMStatus>("status");
        // 0 passes no display info, 1 an isolated summary with no address, 2 a NAT summary with an
        // address.
        QTest::addColumn<int>("display"); // 0 none, 1 summary without address, 2 address
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<bool>("canAdd");
        const QString notRunning = QStringLiteral("The VM is not running.");
        const QString isolatedHint = NetworkSummary::isolated().missingAddressHint();
        QTest::newRow("running with address") << VMStatus::running << 2 << "192.168.64.7" << QString() << false;
        QTest::newRow("paused counts as running") << VMStatus::paused << 2 << "192.168.64.7" << QString() << false;
        QTest::newRow("running, summary only") << VMStatus::running << 1 << QString() << isolatedHint << false;
        // Running with no display info at all leaves both the address and its detail empty.
        QTest::newRow("running, nothing known") << VMStatus::running << 0 << QString() << QString() << false;
        QTest::newRow("starting") << VMStatus::starting << 2 << QString() << notRunning << false;
        QTest::newRow("stopped") << VMStatus::stopped << 2 << QString() << notRunning << true;
        QTest::newRow("error") << VMStatus::error << 0 << QString() << notRunning << true;
    }
    void addressRowAndEditing()
    {
        QFETCH(VMStatus, status);
        QFETCH(int, display);
        QFETCH(QString, address);
        QFETCH(QString, detail);
        QFETCH(bool, canAdd);
        const auto vm = overviewCardsRecord(VMOSType::linux, status);
        std::optional<VMDisplayInfo> info;
        // Display info whose fourth field is the isolated summary and whose address is empty,
        // which the presenter answers with the summary's missing-address hint.
        if (display == 1)
            info = VMDisplayInfo{std::nullopt, std::nullopt, false, NetworkSummary::isolated(), std::nullopt};
        if (display == 2)
            info = VMDisplayInfo{QStringLiteral("192.168.64.7"), std::nullopt, true, NetworkSummary::nat(), std::nullopt};
        const auto content = VMNetworkCardPresenter::content(vm.get(), std::nullopt, info);
        QCOMPARE(content.ipAddress.value_or(QString()), address);
        QCOMPARE(content.addressDetail, detail);
        QCOMPARE(content.canAddPortForward, canAdd);
        QCOMPARE(content.addPortForwardTooltip,
                 canAdd ? QString() : QStringLiteral("Shut down the VM to change its configuration."));

        int edits = 0;
        // Only the edit callback is set; it counts calls so the test sees whether addPortForward
        // passed its own status check.
        VMNetworkCardPresenter presenter(nullptr, {[&] { ++edits; }, {}, nullptr});
        presenter.setVM(vm);
        presenter.addPortForward();
        QCOMPARE(edits, canAdd ? 1 : 0);
    }

    // A guest on QEMU's NAT network: the SSH row names the forward, and the address row says
    // whose address it is.
    void forwardedGuestRows()
    {
        const auto vm = overviewCardsRecord(VMOSType::linux, VMStatus::running);
        VMDisplayInfo info{QStringLiteral("10.0.2.15"), std::nullopt, true,
                           NetworkSummary::sharedWithoutHostVisibleAddress(), std::nullopt};
        // Forwarding an SSH port marks the address as the guest's view from inside the NAT network
        // and adds a loopback SSH endpoint on that port.
        info.sshForwardPort = 47123;
        const auto content = VMNetworkCardPresenter::content(vm.get(), std::nullopt, info);
        QCOMPARE(content.sshEndpoint, std::optional<QString>(QStringLiteral("127.0.0.1:47123")));
        QCOMPARE(content.ipAddress, std::optional<QString>(QStringLiteral("10.0.2.15")));
        QCOMPARE(content.addressLabel, QStringLiteral("Guest Address (NAT)"));

        // A bridged guest's address is its own; no forward.
        VMDisplayInfo bridged{QStringLiteral("192.168.1.40"), std::nullopt, true, NetworkSummary::nat(), std::nullopt};
        const auto direct = VMNetworkCardPresenter::content(vm.get(), std::nullopt, bridged);
        QCOMPARE(direct.sshEndpoint, std::nullopt);
        // Without an SSH forward the label stays plain, even with the same NAT summary.
        QCOMPARE(direct.addressLabel, QStringLiteral("IP Address"));
        // Stopped: nothing of the last run.
        const auto stopped = VMNetworkCardPresenter::content(
            overviewCardsRecord(VMOSType::linux, VMStatus::stopped).get(), std::nullopt, info);
        // The display info still carries the forward, but a stopped record hides it.
        QCOMPARE(stopped.sshEndpoint, std::nullopt);
    }

    // --- Notes & Tags --------------------------------------------------------------------------

    void tagAdmission_data()
    {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("candidate");
        QTest::addColumn<bool>("admitted");
        // 23 letters and an e with a combining acute accent: 24 characters, 25 code units.
        const QString accent24 = QString(23, u'a') + QStringLiteral("e\u0301");
        // 23 letters and a family emoji of five code points joined by ZWJ.
        const QString emoji24 = QString(23, u'b') + QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
        // Candidates are trimmed before they are checked, so padding neither fills the length
        // limit nor blocks admission.
        QTest::newRow("plain") << QStringList() << "Build" << true;
        QTest::newRow("padded") << QStringList() << "  Build box  " << true;
        // Line separator and next-line characters count as blank along with ordinary whitespace,
        // so nothing is left after trimming.
        QTest::newRow("only blanks") << QStringList() << QStringLiteral(" \n\t\u2028\u0085 ") << false;
        QTest::newRow("empty") << QStringList() << QString() << false;
        // Length counts user-visible characters rather than code units, so an accent or a joined
        // emoji sequence counts once toward the limit of 24.
        QTest::newRow("24 with accent") << QStringList() << accent24 << true;
        QTest::newRow("25 with accent") << QStringList() << accent24 + u'x' << false;
        QTest::newRow("24 with emoji") << QStringList() << emoji24 << true;
        QTest::newRow("25 with emoji") << QStringList() << emoji24 + u'x' << false;
        // With seven tags an eighth is admitted; with eight a ninth is refused.
        const QStringList seven{"a", "b", "c", "d", "e", "f", "g"};
        QTest::newRow("eighth tag") << seven << "h" << true;
        QTest::newRow("ninth tag") << seven + QStringList{"h"} << "i" << false;
        // Duplicates are matched with case intact but after trimming and Unicode normalization, so
        // composed and decomposed "café" collide while "Linux" and "linux" do not.
        QTest::newRow("case differs") << QStringList{"Linux"} << "linux" << true;
        QTest::newRow("same tag") << QStringList{"Linux"} << " Linux" << false;
        QTest::newRow("NFD equals NFC") << QStringList{QStringLiteral("caf\u00E9")} << QStringLiteral("cafe\u0301")
                                        << false;
    }
    void tagAdmission()
    {
        QFETCH(QStringList, existing);
        QFETCH(QString, candidate);
        QFETCH(bool, admitted);
        NotesStoreFixture f;
        f.vm->setTags(existing);
        f.presenter->setVM(f.vm);
        f.presenter->setNewTag(candidate);
        QCOMPARE(f.presenter->canAddTag(), admitted);
        // Cleared just before addTag so the count reflects only that call: one save when admitted,
        // none when refused.
        f.saves->clear();
        f.presenter->addTag();
        QCOMPARE(f.vm->tags().size(), existing.size() + (admitted ? 1 : 0));
        // A refused candidate stays in the field for editing; an admitted one clears it.
        QCOMPARE(f.presenter->newTag(), admitted ? QString() : candidate);
        QCOMPARE(f.saves->size(), admitted ? 1 : 0);
    }

    // Checks both the trimmed value in the reopened store and that the write stamped updatedAt
    // with the manual clock's time.
    void addedTagIsTrimmedAndStored()
    {
        NotesStoreFixture f;
        f.presenter->setVM(f.vm);
        f.presenter->setNewTag(QStringLiteral("  Build box  "));
        f.presenter->addTag();
        QCOMPARE(f.presenter->tagCounter(), QStringLiteral("1/8"));
        const auto stored = f.stored(f.vm->id());
        QVERIFY(stored);
        QCOMPARE(stored->tags(), QStringList{QStringLiteral("Build box")});
        QCOMPARE(stored->updatedAt(), f.clock.now());
    }

    void removingATagRemovesEveryCopy()
    {
        NotesStoreFixture f;
        // Two exact copies of "ci", "café" in composed and decomposed forms, and an upper-case
        // "CI".
        f.vm->setTags({QStringLiteral("ci"), QStringLiteral("caf\u00E9"), QStringLiteral("ci"),
                       QStringLiteral("cafe\u0301"), QStringLiteral("CI")});
        // Saved first so the duplicated list is on disk before the presenter acts on it.
        f.container->mainContext().save();
        f.presenter->setVM(f.vm);
        // Every entry equal under the same matching as admission goes: both "ci" copies, then both
        // forms of "café"; "CI" survives because case is not folded.
        f.presenter->removeTag(QStringLiteral("ci"));
        f.presenter->removeTag(QStringLiteral("caf\u00E9"));
        QCOMPARE(f.stored(f.vm->id())->tags(), QStringList{QStringLiteral("CI")});
    }

    // Turning the favorite off stores no value at all instead of false, so the reopened record
    // reads an empty optional.
    void favoriteStoresTrueOrNothing()
    {
        NotesStoreFixture f;
        f.vm->setIsFavorite(false);
        f.container->mainContext().save();
        f.presenter->setVM(f.vm);
        QVERIFY(!f.presenter->isFavorite());
        f.presenter->setFavorite(true);
        QCOMPARE(f.stored(f.vm->id())->isFavorite(), std::optional<bool>(true));
        f.presenter->setFavorite(false);
        QCOMPARE(f.stored(f.vm->id())->isFavorite(), std::optional<bool>());
    }

    // Keystroke i lands at (i - 1) * 100 ms, so the tenth is at 900 ms and the loop ends at 1000
    // ms. The test expects the single write at exactly 1500 ms, 600 ms after the last keystroke,
    // and not one millisecond earlier.
    void tenKeystrokesGiveOneWrite()
    {
        NotesStoreFixture f;
        f.presenter->setVM(f.vm);
        f.saves->clear();
        const QString typed = QStringLiteral("abcdefghi ");
        for (int i = 1; i <= typed.size(); ++i) {
            f.presenter->setNotesDraft(typed.left(i));
            f.clock.advance(Milliseconds(100));
        }
        QCOMPARE(f.saves->size(), 0);
        f.clock.advance(Milliseconds(499));
        QCOMPARE(f.saves->size(), 0);
        f.clock.advance(Milliseconds(1));
        QCOMPARE(f.saves->size(), 1);
        // The delayed save keeps the text as typed; leaving the card trims it.
        QCOMPARE(f.stored(f.vm->id())->notes(), std::optional(typed));
        // Leaving the card trims the trailing space and writes, a second save on top of the
        // delayed one.
        f.presenter->saveNotesIfNeeded();
        QCOMPARE(f.stored(f.vm->id())->notes(), std::optional(QStringLiteral("abcdefghi")));
        QCOMPARE(f.saves->size(), 2);
        // Nothing differs any more: leaving again writes nothing.
        f.presenter->saveNotesIfNeeded();
        QCOMPARE(f.saves->size(), 2);
    }

    // An empty draft is stored as no notes once the delay passes. A whitespace-only draft is first
    // stored as typed by the delayed save and only becomes no notes when saveNotesIfNeeded runs.
    void clearedOrBlankNotesBecomeNothing()
    {
        NotesStoreFixture f;
        f.vm->setNotes(QStringLiteral("old"));
        f.container->mainContext().save();
        f.presenter->setVM(f.vm);
        QCOMPARE(f.presenter->notesDraft(), QStringLiteral("old"));
        f.presenter->setNotesDraft(QString());
        f.clock.advance(Milliseconds(600));
        QCOMPARE(f.stored(f.vm->id())->notes(), std::optional<QString>());
        f.presenter->setNotesDraft(QStringLiteral("   "));
        f.clock.advance(Milliseconds(600));
        QCOMPARE(f.stored(f.vm->id())->notes(), std::optional(QStringLiteral("   ")));
        f.presenter->saveNotesIfNeeded();
        QCOMPARE(f.stored(f.vm->id())->notes(), std::optional<QString>());
    }

    // Showing one VM and then another without typing must not write, so the second record's
    // updatedAt and the save count stay as they were.
    void showingAVMWritesNothing()
    {
        NotesStoreFixture f;
        const QDateTime before = f.other->updatedAt();
        f.presenter->setVM(f.vm);
        f.presenter->setVM(f.other);
        QCOMPARE(f.presenter->notesDraft(), QStringLiteral("second"));
        f.clock.advance(Milliseconds(5000));
        f.presenter->saveNotesIfNeeded();
        QCOMPARE(f.saves->size(), 0);
        QCOMPARE(f.other->updatedAt(), before);
    }

    // Switching away writes the pending draft at once, only 200 ms after typing and before the
    // delay would have passed. The new VM's notes load as the draft, and later time passing does
    // not rewrite them.
    void switchingVMsKeepsTypedNotes()
    {
        NotesStoreFixture f;
        f.presenter->setVM(f.vm);
        f.presenter->setNotesDraft(QStringLiteral("half a thought"));
        f.clock.advance(Milliseconds(200));
        f.presenter->setVM(f.other);
        QCOMPARE(f.stored(f.vm->id())->notes(), std::optional(QStringLiteral("half a thought")));
        QCOMPARE(f.presenter->notesDraft(), QStringLiteral("second"));
        f.clock.advance(Milliseconds(5000));
        QCOMPARE(f.stored(f.other->id())->notes(), std::optional(QStringLiteral("second")));
        QCOMPARE(f.vm->notes(), std::optional(QStringLiteral("half a thought")));
    }

    // The record is removed and the removal saved before the delay runs out; afterwards neither
    // the delayed save nor saveNotesIfNeeded writes, and the in-memory record keeps no notes.
    void deletedRecordGetsNoNotes()
    {
        NotesStoreFixture f;
        f.presenter->setVM(f.vm);
        f.presenter->setNotesDraft(QStringLiteral("late"));
        f.container->mainContext().remove(f.vm);
        f.container->mainContext().save();
        f.saves->clear();
        f.clock.advance(Milliseconds(600));
        f.presenter->saveNotesIfNeeded();
        QCOMPARE(f.saves->size(), 0);
        QCOMPARE(f.vm->notes(), std::optional<QString>());
    }

    // --- Network identity notice ---------------------------------------------------------------

    void identityNotice_data()
    {
        // The notice shows only when the marker file exists, the configuration says Linux and the
        // guest agent is not turned on.
        QTest::addColumn<bool>("marker");
        QTest::addColumn<VMOSType>("os");
        // -1 leaves linuxGuestAgent unset; 0 and 1 set it to false or true.
        QTest::addColumn<int>("agent"); // -1 absent, 0 off, 1 on
        QTest::addColumn<bool>("shown");
        QTest::newRow("marker, agent absent") << true << VMOSType::linux << -1 << true;
        QTest::newRow("marker, agent off") << true << VMOSType::linux << 0 << true;
        QTest::newRow("marker, agent on") << true << VMOSType::linux << 1 << false;
        QTest::newRow("no marker") << false << VMOSType::linux << 0 << false;
        // The record itself is Linux, so this row shows that the OS in the loaded configuration
        // decides.
        QTest::newRow("marker, configuration says windows") << true << VMOSType::windows << -1 << false;
    }
    void identityNotice()
    {
        QFETCH(bool, marker);
        QFETCH(VMOSType, os);
        QFETCH(int, agent);
        QFETCH(bool, shown);
        QTemporaryDir bundle;
        if (marker) {
            // Written by hand: the copy code writes nothing for other systems.
            QFile file(GuestIdentityReset::markerPath(VMBundle(bundle.path())));
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The content is arbitrary; the test only needs the file to exist at the marker path.
            file.write("B3F1C7E2-0000-4000-8000-000000000001");
        }
        // Always a Linux record; the os column reaches only the configuration.
        auto vm = overviewCardsRecord(VMOSType::linux, VMStatus::stopped);
        vm->setVmPath(bundle.path());
        HalvaneVMConfig config = overviewCardsConfig(os, NetworkConfig::Mode::nat);
        if (agent >= 0)
            config.linuxGuestAgent = agent == 1;
        int reloads = 0;
        OverviewCardsClipboard clipboard;
        // The reload lambda counts calls and returns the already-finished Task, so each check's
        // reload is visible in the count.
        LinuxGuestIdentityNoticePresenter notice(
            nullptr, {&clipboard, [&] {
                          ++reloads;
                          return overviewCardsAnswer(config);
                      }});
        notice.setVM(vm);
        // The check completes asynchronously, so QTRY_VERIFY spins the event loop until isChecking
        // turns false.
        QTRY_VERIFY(!notice.isChecking());
        QCOMPARE(notice.isShown(), shown);
        QCOMPARE(reloads, 1);

        // A change of status checks again.
        vm->setStatus(VMStatus::starting);
        QTRY_VERIFY(!notice.isChecking());
        QCOMPARE(reloads, 2);
        QCOMPARE(notice.isShown(), shown);
    }

    void identityNoticeCopyAndDismiss()
    {
        QTemporaryDir bundle;
        const VMBundle vmBundle(bundle.path());
        // Writes the marker through the same code a Linux copy uses, instead of by hand.
        GuestIdentityReset::markPending(vmBundle, VMOSType::linux);
        QVERIFY(QFile::exists(GuestIdentityReset::markerPath(vmBundle)));
        auto vm = overviewCardsRecord(VMOSType::linux, VMStatus::stopped);
        vm->setVmPath(bundle.path());
        OverviewCardsClipboard clipboard;
        LinuxGuestIdentityNoticePresenter notice(
            nullptr, {&clipboard, [] {
                          return overviewCardsAnswer(overviewCardsConfig(VMOSType::linux, NetworkConfig::Mode::nat));
                      }});
        notice.setVM(vm);
        QTRY_VERIFY(!notice.isChecking());
        QVERIFY(notice.isShown());
        QCOMPARE(notice.copyButtonTitle(), QStringLiteral("Copy"));

        const QString command = QStringLiteral(
            "sudo rm -f /etc/machine-id /run/systemd/netif/leases/* && sudo systemd-machine-id-setup && sudo "
            "systemctl restart systemd-networkd");
        // Pins the command's length so any change to the text fails here as well as in the
        // comparison below.
        QCOMPARE(command.size(), 130);
        notice.copyCommand();
        // Each click copies again and the title stays "Copied"; the clipboard sees both copies.
        notice.copyCommand();
        QCOMPARE(clipboard.copies, (QStringList{command, command}));
        QCOMPARE(notice.copyButtonTitle(), QStringLiteral("Copied"));

        // Dismissing hides the notice and deletes the marker file, so the check that follows finds
        // no marker and keeps it hidden.
        notice.dismiss();
        QVERIFY(!notice.isShown());
        QVERIFY(!QFile::exists(GuestIdentityReset::markerPath(vmBundle)));
        notice.check();
        QTRY_VERIFY(!notice.isChecking());
        QVERIFY(!notice.isShown());
    }

    // --- SSH access ----------------------------------------------------------------------------

    void sshSaveKeepsThePickedKeyOnFailure()
    {
        ManualClock clock;
        auto vm = overviewCardsRecord(VMOSType::linux, VMStatus::stopped);
        vm->setSshUsername(QStringLiteral("ubuntu"));
        // Mirrors the callback's three arguments so each call can be checked field by field.
        struct Call { QString username; std::optional<QString> key; bool clearKey; };
        QList<Call> calls;
        bool succeeds = false;
        VMSSHCredentialsCardPresenter card(nullptr, {&clock, [&](const QString &u, const std::optional<QString> &k, bool c) {
                                                         calls.append({u, k, c});
                                                         return succeeds;
                                                     }});
        card.setVM(vm);
        QCOMPARE(card.username(), QStringLiteral("ubuntu"));
        // With no key stored the card shows this text instead of a path.
        QCOMPARE(card.keyText(), QStringLiteral("None (password auth or agent)"));
        card.pickKey(QStringLiteral("/home/me/.ssh/id_ed25519"));
        card.save();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.at(0).key, std::optional(QStringLiteral("/home/me/.ssh/id_ed25519")));
        // After the failed save the picked key is still pending, so the next save sends it again.
        QCOMPARE(card.pendingKeyPath(), std::optional(QStringLiteral("/home/me/.ssh/id_ed25519")));
        QVERIFY(!card.saveConfirmation());

        succeeds = true;
        card.save();
        QCOMPARE(calls.at(1).key, std::optional(QStringLiteral("/home/me/.ssh/id_ed25519")));
        QCOMPARE(card.pendingKeyPath(), std::optional<QString>());
        // Success clears the pending key and starts the "Saved" confirmation at 0 ms on the clock.
        QVERIFY(card.saveConfirmation());
        clock.advance(Milliseconds(1500));
        card.save(); // a second "Saved" does not extend the first
        // No key was picked since the last success, so the third save passes no key path.
        QCOMPARE(calls.at(2).key, std::optional<QString>());
        clock.advance(Milliseconds(500));
        // 1500 + 500 = 2000 ms after the first success: the confirmation ends then even though
        // another save succeeded at 1500 ms.
        QVERIFY(!card.saveConfirmation());
    }

    // Clear sends the typed username untrimmed, no key and the clear flag set, drops the key path
    // and shows no "Saved" confirmation.
    void sshClearSavesTheTypedName()
    {
        auto vm = overviewCardsRecord(VMOSType::windows, VMStatus::stopped);
        vm->setSshUsername(QStringLiteral("Administrator"));
        vm->setSshPrivateKeyPath(QStringLiteral("/keys/win"));
        QList<std::tuple<QString, std::optional<QString>, bool>> calls;
        ManualClock clock;
        VMSSHCredentialsCardPresenter card(nullptr, {&clock, [&](const QString &u, const std::optional<QString> &k, bool c) {
                                                         calls.append({u, k, c});
                                                         return true;
                                                     }});
        card.setVM(vm);
        // On a Windows record the placeholder suggests the Windows administrator account name.
        QCOMPARE(card.usernamePlaceholder(), QStringLiteral("e.g. Administrator"));
        QCOMPARE(card.keyText(), QStringLiteral("/keys/win"));
        card.setUsername(QStringLiteral("  dev  "));
        card.clear();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.at(0), std::make_tuple(QStringLiteral("  dev  "), std::optional<QString>(), true));
        QCOMPARE(card.keyPath(), std::optional<QString>());
        QVERIFY(!card.saveConfirmation());
        // Showing the card again discards unsaved edits.
        card.setUsername(QStringLiteral("other"));
        // load rereads the record, which still holds the original name because the callback never
        // changed it.
        card.load();
        QCOMPARE(card.username(), QStringLiteral("Administrator"));
    }

    // --- Windows guest tools -------------------------------------------------------------------

    // Every state of the card against what this build has: a SPICE agent inside Windows, when
    // the user installed one, reached only while the display window is open, and no guest tools
    // of Halvane's own. No text of any state names an installer, a disc or a check this build
    // lacks.
    void guestToolsLine_data()
    {
        // Each row sets VM status, agent capabilities and whether a display window holds the agent
        // channel open.
        QTest::addColumn<VMStatus>("status");
        QTest::addColumn<qint64>("capabilities"); // -1: no agent has answered
        QTest::addColumn<bool>("channelOpen");    // a display window has the agent channel open
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("secondText");
        const QString openWindow = QStringLiteral(
            "Open the display window to see whether a SPICE agent answers inside Windows; it connects together "
            "with the window.");
        const QString startVM =
            QStringLiteral("Start the VM and open its display window to see whether a SPICE agent answers inside "
                           "Windows.");
        const QString silent = QStringLiteral(
            "No SPICE agent answers inside Windows, so the clipboard is not shared and files dropped on the display "
            "window are not taken.");
        const QString noTools = QStringLiteral(
            "Halvane has no guest tools for Windows. A SPICE guest agent installed in Windows answers while the "
            "display window is open.");
        const QString answers = QStringLiteral(
            "A SPICE agent answers inside Windows: the clipboard's text and pictures are shared, and files dropped "
            "on the display window are copied to the Windows desktop.");
        const QString noFilePaste = QStringLiteral(
            "Pasting files inside Windows does nothing: the SPICE agent cannot take files from the clipboard.");
        // Running without a window asks to open one.
        QTest::newRow("running, no window") << VMStatus::running << qint64(-1) << false << "display" << openWindow
                                            << QString();
        QTest::newRow("running, window open, no agent")
            << VMStatus::running << qint64(-1) << true << "info.circle" << silent << noTools;
        // Paused counts as not running here, unlike the address row: with the window open and no
        // agent it still asks to start the VM.
        QTest::newRow("paused, window open, no agent")
            << VMStatus::paused << qint64(-1) << true << "display" << startVM << QString();
        QTest::newRow("stopped") << VMStatus::stopped << qint64(-1) << false << "display" << startVM << QString();
        QTest::newRow("starting") << VMStatus::starting << qint64(-1) << false << "display" << startVM << QString();
        // An agent announcing the clipboard, by demand, with CRLF line ends: the SPICE agent for Windows.
        QTest::newRow("SPICE agent") << VMStatus::running << qint64(0x228) << true << "checkmark.circle" << answers
                                     << noFilePaste;
        // An agent that answered with no capabilities at all still counts as answering.
        QTest::newRow("agent announcing nothing")
            << VMStatus::running << qint64(0) << true << "checkmark.circle" << answers << noFilePaste;
        QTest::newRow("agent that takes file lists, paused")
            << VMStatus::paused << qint64(0x10000228) << true << "checkmark.circle" << answers << QString();
    }
    void guestToolsLine()
    {
        QFETCH(VMStatus, status);
        QFETCH(qint64, capabilities);
        QFETCH(bool, channelOpen);
        QFETCH(QString, symbol);
        QFETCH(QString, text);
        QFETCH(QString, secondText);
        std::optional<GuestToolsState> tools;
        // Negative means no agent has answered, so no tools state is passed; any other value is
        // narrowed to 32 bits.
        if (capabilities >= 0)
            tools = GuestToolsState{quint32(capabilities)};
        const auto content =
            WindowsGuestToolsCardPresenter::content(status, tools, channelOpen, std::nullopt, false, false, false);
        QCOMPARE(content.guestTools.symbol, symbol);
        QVERIFY(!content.guestTools.isWarning);
        QCOMPARE(content.guestTools.text, text);
        QCOMPARE(content.guestTools.secondText, secondText);
        // With no driver status and both flags off there is no driver line, and a VM that was not
        // imported has no basic-display line.
        QVERIFY(!content.driver);
        QVERIFY(!content.basicDisplay);

        // An imported VM on the basic display keeps it, whatever the agent says: only guest tools
        // of Halvane's own would report the full display driver in place.
        const auto imported =
            WindowsGuestToolsCardPresenter::content(status, tools, channelOpen, std::nullopt, true, false, false);
        QVERIFY(imported.basicDisplay);
        QCOMPARE(imported.basicDisplay->symbol, QStringLiteral("display"));
        QVERIFY(imported.basicDisplay->isWarning);
        QCOMPARE(imported.basicDisplay->text,
                 QStringLiteral("This VM was imported and keeps a basic display: Halvane switches to the full "
                                "display only when its own guest tools report in, and it has none for Windows."));

        // Nothing in any line, with any graphics-driver state, names what this build lacks.
        using S = AcceleratedDriverProbe::Status;
        // Every driver status, including none, crossed with both flags off and both on.
        const std::optional<S> drivers[] = {std::nullopt, S::unknown, S::active, S::notInUse};
        for (const std::optional<S> &driver : drivers) {
            for (const bool flags : {false, true}) {
                const auto all =
                    WindowsGuestToolsCardPresenter::content(status, tools, channelOpen, driver, true, flags, flags);
                // basicDisplay is dereferenced without a check because the imported flag is set in
                // every call of the loop.
                QStringList texts{all.guestTools.text, all.guestTools.secondText, all.basicDisplay->text};
                if (all.driver)
                    texts << all.driver->text << all.driver->secondText;
                for (const QString &shown : std::as_const(texts)) {
                    for (const QString &absent :
                         {QStringLiteral("Install-Halvane-Drivers"), QStringLiteral("HALVANE-DRIVERS"),
                          QStringLiteral("up to date"), QStringLiteral("out of date"),
                          QStringLiteral("guest tools are installed"), QStringLiteral("check the guest tools"),
                          QStringLiteral("Ctrl+V")})
                        QVERIFY2(!shown.contains(absent, Qt::CaseInsensitive), qPrintable(shown));
                }
            }
        }
    }

    void driverLine_data()
    {
        // -1 passes no driver status; other values are the status cast to int.
        QTest::addColumn<int>("driver"); // -1 none, else the status
        QTest::addColumn<bool>("autoDisabled");
        QTest::addColumn<bool>("timedOut");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QString>("text");
        using S = AcceleratedDriverProbe::Status;
        // Active wins over both flags: no question mark or turned-off message appears.
        QTest::newRow("active") << int(S::active) << true << true << "cube.transparent"
                                << "Windows is using the graphics acceleration driver.";
        QTest::newRow("not in use") << int(S::notInUse) << false << false << "exclamationmark.triangle"
                                    << "Windows is not using the graphics acceleration driver, so the screen stays "
                                       "black.";
        QTest::newRow("unknown, timed out") << int(S::unknown) << false << true << "questionmark.circle"
                                            << "Could not determine whether Windows is using the graphics "
                                               "acceleration driver.";
        // Unknown without a time-out shows the checking text, whose ellipsis the test below uses
        // to detect checking.
        QTest::newRow("unknown, checking") << int(S::unknown) << true << false << "cube.transparent"
                                           << QStringLiteral("Checking whether Windows is using the graphics "
                                                             "acceleration driver\u2026");
        // With no status, the automatic turn-off warning appears only when that flag is set.
        QTest::newRow("none, turned off") << -1 << true << false << "exclamationmark.triangle"
                                          << "Graphics acceleration was turned off automatically: on two starts in "
                                             "a row, Windows did not use the acceleration driver and the screen "
                                             "stayed black.";
        // No status and no turn-off: no driver line, even if the check timed out.
        QTest::newRow("none") << -1 << false << true << QString() << QString();
    }
    void driverLine()
    {
        QFETCH(int, driver);
        QFETCH(bool, autoDisabled);
        QFETCH(bool, timedOut);
        QFETCH(QString, symbol);
        QFETCH(QString, text);
        std::optional<AcceleratedDriverProbe::Status> status;
        if (driver >= 0)
            status = AcceleratedDriverProbe::Status(driver);
        const auto content = WindowsGuestToolsCardPresenter::content(VMStatus::running, std::nullopt, false, status,
                                                                     false, autoDisabled, timedOut);
        QCOMPARE(content.driver ? content.driver->symbol : QString(), symbol);
        QCOMPARE(content.driver ? content.driver->text : QString(), text);
        // isCheckingDriver must hold exactly when the text ends with U+2026, which only the
        // "unknown, checking" row does.
        QCOMPARE(content.isCheckingDriver, text.endsWith(QChar(0x2026)));
    }

    // The card listens to both registries and reloads configuration through the counting lambda;
    // the test changes the shared config object between reloads.
    void guestToolsFollowRegistriesAndConfiguration()
    {
        ManualClock clock;
        GuestToolsRegistry tools;
        AcceleratedDriverRegistry drivers;
        auto vm = overviewCardsRecord(VMOSType::windows, VMStatus::running);
        HalvaneVMConfig config = overviewCardsConfig(VMOSType::windows, NetworkConfig::Mode::nat);
        // Both flags set so the first load shows a basic display and an automatic turn-off.
        config.windowsDisplayDriverMissing = true;
        config.windowsGraphicsAutoDisabled = true;
        int reloads = 0;
        WindowsGuestToolsCardPresenter card(nullptr, {&tools, &drivers, &clock, [&] {
                                                          ++reloads;
                                                          return overviewCardsAnswer(config);
                                                      }});
        card.setVM(vm);
        QTRY_VERIFY(!card.isRefreshing());
        QCOMPARE(reloads, 1);
        QVERIFY(card.usesBasicDisplay());
        QVERIFY(card.graphicsAutoDisabled());

        // An announcement redraws at once; tools becoming current read the configuration again.
        QSignalSpy redraws(&card, &WindowsGuestToolsCardPresenter::changed);
        // An open channel with no answering agent redraws to the "no agent" symbol without
        // reloading configuration.
        tools.setChannelOpen(vm->id(), true);
        QVERIFY(redraws.size() >= 1);
        QCOMPARE(card.content().guestTools.symbol, QStringLiteral("info.circle"));
        // The first answer redraws to the checkmark, and the reload count stays at 1.
        tools.setState(vm->id(), GuestToolsState{0x1});
        QVERIFY(redraws.size() >= 2);
        QCOMPARE(card.content().guestTools.symbol, QStringLiteral("checkmark.circle"));
        QCOMPARE(reloads, 1);
        config.windowsDisplayDriverMissing = false;
        // Acceleration turned back on: the automatic turn-off no longer counts.
        config.windowsGraphics = WindowsGraphicsMode::accelerated;
        // This second state value leads the card to reload, picking up the changed configuration.
        tools.setState(vm->id(), GuestToolsState{0x10000001});
        QTRY_VERIFY(!card.isRefreshing());
        QCOMPARE(reloads, 2);
        QVERIFY(!card.usesBasicDisplay());
        QVERIFY(!card.graphicsAutoDisabled());
        QVERIFY(!card.content().basicDisplay);
    }

    // The unknown status starts the wait at 0 s. The status change at 100 s restarts it, so the
    // check has not timed out 100 s later but has 120 s after the restart.
    void driverCheckTimesOutOnceAndStays()
    {
        ManualClock clock;
        GuestToolsRegistry tools;
        AcceleratedDriverRegistry drivers;
        auto vm = overviewCardsRecord(VMOSType::windows, VMStatus::starting);
        WindowsGuestToolsCardPresenter card(
            nullptr, {&tools, &drivers, &clock, [] { return overviewCardsAnswer(std::nullopt); }});
        card.setVM(vm);
        drivers.update(vm->id(), AcceleratedDriverProbe::Status::unknown);
        QVERIFY(card.content().isCheckingDriver);
        clock.advance(Milliseconds(100000));
        // A change of status within the wait starts it over.
        vm->setStatus(VMStatus::running);
        clock.advance(Milliseconds(100000));
        QVERIFY(!card.driverCheckTimedOut());
        clock.advance(Milliseconds(20000));
        QVERIFY(card.driverCheckTimedOut());
        QCOMPARE(card.content().driver->symbol, QStringLiteral("questionmark.circle"));

        drivers.update(vm->id(), AcceleratedDriverProbe::Status::active);
        // A known status afterwards replaces the time-out text with that status's own line.
        QCOMPARE(card.content().driver->text, QStringLiteral("Windows is using the graphics acceleration driver."));
        // The time-out sticks: a later unknown says so at once.
        drivers.update(vm->id(), AcceleratedDriverProbe::Status::unknown);
        // The time-out is remembered, so a fresh unknown shows the question mark at once instead
        // of checking again.
        QCOMPARE(card.content().driver->symbol, QStringLiteral("questionmark.circle"));
    }

    // Unknown at 0 s, a known status at 60 s, then 120 s more: 180 s in total with no time-out,
    // because the known status ended the wait. A later unknown starts checking afresh.
    void driverCheckEndsWithItsLine()
    {
        ManualClock clock;
        GuestToolsRegistry tools;
        AcceleratedDriverRegistry drivers;
        auto vm = overviewCardsRecord(VMOSType::windows, VMStatus::running);
        WindowsGuestToolsCardPresenter card(
            nullptr, {&tools, &drivers, &clock, [] { return overviewCardsAnswer(std::nullopt); }});
        card.setVM(vm);
        drivers.update(vm->id(), AcceleratedDriverProbe::Status::unknown);
        clock.advance(Milliseconds(60000));
        drivers.update(vm->id(), AcceleratedDriverProbe::Status::notInUse);
        clock.advance(Milliseconds(120000));
        QVERIFY(!card.driverCheckTimedOut());
        drivers.update(vm->id(), AcceleratedDriverProbe::Status::unknown);
        QVERIFY(card.content().isCheckingDriver);
    }

    // --- Guest agent -----------------------------------------------------------------------------

    void guestAgentAnswer_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("screenshotTool"); // null: none
        QTest::addColumn<bool>("current");
        QTest::addColumn<QString>("warning");
        const QString older = QStringLiteral(
            "This guest has an older agent. Install it again from the options below to pick up newer features, "
            "including screenshots of guests with no desktop installed.");
        const QString noScreenshots = QStringLiteral(
            "Screenshots are not available in this guest: it has no screenshot tool and no readable kernel "
            "framebuffer. Install grim (Wayland) or scrot (X11) to enable them.");
        QTest::newRow("version 3") << 3 << "grim" << false << older;
        QTest::newRow("version 3 without tool") << 3 << QString() << false << older;
        const QString missesRequests = QStringLiteral(
            "This guest has an older agent, which can miss a request sent right after another one. Install it "
            "again from the options below.");
        QTest::newRow("version 4") << 4 << "scrot" << false << missesRequests;
        QTest::newRow("version 5 without tool") << 5 << QString() << false << missesRequests;
        QTest::newRow("version 6 without tool") << 6 << QString() << true << noScreenshots;
        QTest::newRow("version 6 with tool") << 6 << "scrot" << true << QString();
    }
    void guestAgentAnswer()
    {
        QFETCH(int, version);
        QFETCH(QString, screenshotTool);
        QFETCH(bool, current);
        QFETCH(QString, warning);
        // Fields: agent version, guest OS name, Python version, optional screenshot tool and one
        // more optional left empty.
        GuestAgentInfo info{version, QStringLiteral("Ubuntu 24.04"), QStringLiteral("3.12.3"),
                            screenshotTool.isNull() ? std::nullopt : std::optional(screenshotTool), std::nullopt};
        QCOMPARE(VMGuestAgentCardPresenter::isCurrent(info), current);
        QCOMPARE(VMGuestAgentCardPresenter::warning(info), warning);
        // The details line joins OS, Python version and agent version with middle dots, for every
        // version.
        QCOMPARE(VMGuestAgentCardPresenter::detailsLine(info),
                 QStringLiteral("Ubuntu 24.04 \u00B7 Python 3.12.3 \u00B7 agent %1").arg(version));
        // No agent answer is never current.
        QVERIFY(!VMGuestAgentCardPresenter::isCurrent(std::nullopt));
    }

    void guestAgentSSHOptionNeedsAUser_data()
    {
        QTest::addColumn<QString>("username"); // null: none
        QTest::addColumn<bool>("offered");
        QTest::newRow("absent") << QString() << false;
        // An empty name is treated like no name: the SSH option is not offered.
        QTest::newRow("empty") << QStringLiteral("") << false;
        QTest::newRow("set") << QStringLiteral("ubuntu") << true;
    }
    void guestAgentSSHOptionNeedsAUser()
    {
        QFETCH(QString, username);
        QFETCH(bool, offered);
        auto vm = overviewCardsRecord(VMOSType::linux, VMStatus::running);
        if (!username.isNull())
            vm->setSshUsername(username);
        QCOMPARE(VMGuestAgentCardPresenter::offersSSH(vm.get()), offered);
        // Without an agent answer the options show, the SSH one only with a user.
        VMGuestAgentCardPresenter card(nullptr, {});
        card.setVM(vm);
        QVERIFY(card.showsInstallOptions());
        QCOMPARE(card.showsSSHOption(), offered);
    }

    // Copying at 0 ms and again at 1500 ms: "Copied" still holds at 1999 ms and ends at 2000 ms,
    // two seconds after the first click, while both clicks reached the clipboard.
    void guestAgentCopiedEndsTwoSecondsAfterTheFirstClick()
    {
        ManualClock clock;
        OverviewCardsClipboard clipboard;
        VMGuestAgentCardPresenter card(nullptr, {&clock, &clipboard});
        card.copyCommands();
        QVERIFY(card.didCopyCommands());
        clock.advance(Milliseconds(1500));
        card.copyCommands();
        clock.advance(Milliseconds(499));
        QVERIFY(card.didCopyCommands());
        clock.advance(Milliseconds(1));
        QVERIFY(!card.didCopyCommands());
        QCOMPARE(clipboard.copies.size(), 2);
        // Three shell lines: a mount point, the agent's share by its tag, the installer with sudo.
        const QStringList lines = clipboard.copies.at(0).split(u'\n');
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines.at(1).contains(QStringLiteral("halvane-agent")));
        QVERIFY(lines.at(2).contains(QStringLiteral("sudo")));
    }
};

HALVANE_TEST_MAIN(TestOverviewCards)
#include "tst_overviewcards.moc"
