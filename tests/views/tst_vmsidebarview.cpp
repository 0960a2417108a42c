/*
 * Exercises the VM sidebar: its list rows and badges, the sections, tag filter, search and sort,
 * selection and keys, the sheets, confirmations and alerts the view raises, and the desktop
 * revealer over D-Bus. SidebarViewFixture builds the view over the VM service fixture with a
 * recording clipboard, revealer and display opener; its settle() drives the service until the view
 * model stops loading, then delivers posted events and deferred deletions so replaced widgets are
 * really gone before checks. Row cases build a VMListRow alone, while column cases go through the
 * fixture, where list index 0 is a section header and index 1 the first VM. SidebarFakeFileManager
 * answers for the desktop's file manager on a private bus.
 */
#include "core/files/FileIO.h"
#include "models/VMRecord.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMPowerProgress.h"
#include "support/OptionalTextMetaType.h"
#include "support/PinnedWidgets.h"
#include "support/SidebarStateFixture.h"
#include "views/designsystem/HvStatusBadge.h"
#include "views/vmdisplay/VMDisplayWindow.h"
#include "views/vmmanagement/DesktopFileRevealer.h"
#include "views/vmmanagement/VMListRow.h"
#include "views/vmmanagement/VMPowerConfirmationDialog.h"
#include "views/vmmanagement/VMSidebarSheets.h"
#include "views/vmmanagement/VMSidebarView.h"

#include <QCheckBox>
#include <QDBusConnection>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <algorithm>

using namespace halvane;

// A file manager on a private session bus that records what it was asked to show.
class SidebarFakeFileManager final : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    // One entry per ShowItems call, holding the URIs it was given.
    QList<QStringList> shown;

public Q_SLOTS:
    // Made callable as a D-Bus method by ExportAllSlots in the reveal case; the startup id is
    // ignored.
    void ShowItems(const QStringList &uris, const QString &startupId)
    {
        Q_UNUSED(startupId);
        shown.append(uris);
    }
};

namespace {

// The sidebar widget over the VM service fixture, with recording desktop services.
class SidebarViewFixture
{
public:
    // The prompt recorder member is built from service.defaults, which works only because service
    // is declared before it; the dependencies hold pointers to members and lambdas capturing this,
    // so they stay valid only while this fixture lives.
    SidebarViewFixture() : review(service.defaults, ReviewPromptPolicy{}, false)
    {
        VMSidebarView::Dependencies d;
        d.settingsService = &service.settings;
        d.userDefaults = &service.defaults;
        d.modelContext = &service.context();
        // The service is looked up through a lambda on each use rather than stored as a pointer.
        d.vmService = [this]() -> VMServiceProtocol * { return service.service.get(); };
        // Records each open and whether the sidebar's alert was already up at that moment, then
        // hands on to the optional onOpen hook; view is tested because it is null until the
        // constructor's end.
        d.openDisplay = [this](const QUuid &id) {
            opened.append(id);
            alertUpWhenOpened.append(view && view->alert());
            if (onOpen)
                onOpen(id);
        };
        d.activityRegistry = &registry;
        d.operationGate = &service.gate;
        d.reviewPromptRecorder = &review;
        d.clipboard = &clipboard;
        d.revealer = &revealer;
        // Lets the activity registry see power progress entries, such as the suspend begun in
        // rowNamesTheSuspend.
        registry.followPowerProgress(service.powerProgress);
        view = std::make_unique<VMSidebarView>(std::move(d));
        view->resize(300, 420);
    }

    // Drops the view first, then settles the service so its remaining work runs with the view gone
    // while the service fixture still exists.
    ~SidebarViewFixture()
    {
        view.reset();
        service.under->settle();
    }

    void show()
    {
        view->show();
        settle();
    }

    void settle()
    {
        // Waits for the view model's load to finish before the service's other pending work is
        // settled.
        service.under->driveUntil([this] { return !view->viewModel().isLoading(); });
        service.under->settle();
        // processEvents alone may leave deferred deletions pending, so each round also sends them;
        // three rounds let work that posts further work finish, and QPointers to replaced rows or
        // closed dialogs go null.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    // The rows' VM names in list order.
    QStringList listedNames() const
    {
        QStringList names;
        QListWidget *list = view->list();
        // Section headers are listed as "# " plus their title; items without a widget are skipped.
        for (int i = 0; i < list->count(); ++i) {
            QWidget *widget = list->itemWidget(list->item(i));
            if (auto *row = qobject_cast<VMListRow *>(widget))
                names.append(row->vm()->name());
            else if (widget)
                names.append(QStringLiteral("# ") + widget->findChild<QLabel *>(QStringLiteral("sectionTitle"))->text());
        }
        return names;
    }

    test::VMServiceFixture service;
    VMActivityRegistry registry;
    ReviewPromptService review;
    test::RecordingPlainTextClipboard clipboard;
    test::RecordingFileRevealer revealer;
    QList<QUuid> opened;
    QList<bool> alertUpWhenOpened; // for each opened display: whether the sidebar's alert was up
    std::function<void(const QUuid &)> onOpen;
    std::unique_ptr<VMSidebarView> view;
};

QString sidebarArtifactPath(const QString &name)
{
    // The folder sits beside the test binary and is created as needed, so grabbed images can be
    // looked at after the run.
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/artifacts");
    QDir().mkpath(folder);
    return folder + u'/' + name;
}

} // namespace

class TestVMSidebarView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { test::pinWidgetEnvironment(); }


    void selectedRowKeepsItsBadgeReadable_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    // A suspended VM's row, selected, in the light and the dark appearance: read from the grabbed
    // pixels, the "Suspended" badge stands out from the selection's highlight (WCAG 2.1's 3:1 for
    // a component's boundary, success criterion 1.4.11) and its text from the badge's ground
    // (4.5:1 for text, 1.4.3).
    void selectedRowKeepsItsBadgeReadable()
    {
        QFETCH(bool, dark);
        // As the appearance sets it when the desktop prefers dark.
        QApplication::setPalette(dark ? HvAppearance::darkPalette() : HvAppearance::lightPalette());
        // Restores the light palette when the case ends, failing or not, so later cases start from
        // it.
        const auto restore = qScopeGuard([] { QApplication::setPalette(HvAppearance::lightPalette()); });
        SidebarViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        // A saved state file on a shut-down VM makes it count as suspended, which shows the badge
        // under test.
        files::writeInPlace(vm->vmPath() + QStringLiteral("/state.vzvmsave"), "saved");
        f.show();
        // Index 1 is the VM's row; index 0 is the section header.
        f.view->list()->setCurrentRow(1);
        // Focus makes the list draw its selection as a focused list does.
        f.view->list()->setFocus();
        f.settle();
        auto *row = qobject_cast<VMListRow *>(f.view->list()->itemWidget(f.view->list()->item(1)));
        QVERIFY(row);
        QCOMPARE(row->vm(), vm);
        QVERIFY(row->isSelected());
        auto *badge = row->findChild<HvStatusBadge *>(QStringLiteral("suspendedBadge"));
        QVERIFY(badge && badge->isVisible());

        // Pixels are read at badge coordinates mapped into the view, so the image must be at one
        // pixel per unit.
        const QImage image = test::grabAt1x(f.view.get());
        QVERIFY(image.save(sidebarArtifactPath(QStringLiteral("sidebar-selected-suspended-%1.png")
                                                   .arg(dark ? QStringLiteral("dark") : QStringLiteral("light")))));
        const QRect area(badge->mapTo(f.view.get(), QPoint(0, 0)), badge->size());
        // The highlight just beside the badge (the style shades it a little); the badge's ground
        // inside its capsule, between its rounded end and its dot.
        const QColor highlight = image.pixelColor(area.right() + 4, area.center().y());
        // This first confirms the sample really is the highlight, not the badge or the row's text,
        // within closeTo's tolerance of 40.
        QVERIFY2(test::closeTo(highlight, QApplication::palette().color(QPalette::Highlight), 40),
                 test::describe(highlight).constData());
        const QColor ground = image.pixelColor(area.left() + 3, area.center().y());
        const double boundary = test::contrastRatio(ground, highlight);
        QVERIFY2(boundary >= 3.0, qPrintable(QStringLiteral("badge %1 on the highlight %2: %3:1")
                                                 .arg(QString::fromLatin1(test::describe(ground)),
                                                      QString::fromLatin1(test::describe(highlight)))
                                                 .arg(boundary, 0, 'f', 2)));
        // Text is sought right of the padding, the dot and a 4 pixel gap, and left of the right
        // padding; any pixel there reaching 4.5:1 against the ground counts, and at least 20 must,
        // so a few stray edge pixels cannot pass alone.
        const int textLeft = area.left() + badge->horizontalPadding() + badge->dotDiameter() + 4;
        int readable = 0;
        // The strongest ratio is kept only for the failure message.
        double strongest = 1;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = textLeft; x < area.right() - badge->horizontalPadding(); ++x) {
                const double contrast = test::contrastRatio(image.pixelColor(x, y), ground);
                strongest = std::max(strongest, contrast);
                if (contrast >= 4.5)
                    ++readable;
            }
        }
        QVERIFY2(readable >= 20, qPrintable(QStringLiteral("%1 text pixels reach 4.5:1 on the badge, the best %2:1")
                                                .arg(readable)
                                                .arg(strongest, 0, 'f', 2)));

        // Off the selection the row is as before: the badge has no ground of its own.
        f.view->list()->clearSelection();
        f.settle();
        QVERIFY(!row->isSelected());
        QVERIFY(!badge->isOnHighlight());
    }

    // --- Rows --------------------------------------------------------------------------------

    void rowBadgesInOrder()
    {
        // Gives the VM every condition at once so all three badges show and their left-to-right
        // order can be compared.
        test::VMServiceFixture f;
        auto vm = f.addVM(QStringLiteral("Ubuntu Noble"));
        vm->setOsVersionLabel(QStringLiteral("Ubuntu 24.04"));
        vm->setCpuCount(4);
        vm->setMemoryMB(4096);
        vm->setIsFavorite(true);
        vm->setPendingInstallerImagePath(QStringLiteral("/isos/ubuntu.iso"));
        // Creation and expiry a day apart make the VM a sandbox; the third field is left empty.
        vm->setEphemeral(EphemeralInfo{QDateTime(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC),
                                       QDateTime(QDate(2025, 6, 2), QTime(9, 0), Qt::UTC), std::nullopt});
        files::writeInPlace(vm->vmPath() + QStringLiteral("/state.vzvmsave"), "saved");

        // false means no action in progress, so the primary button shows; with an installer
        // pending its tooltip reads Start Installer.
        VMListRow row(vm, false, [] {}, QStringLiteral("play.fill"));
        row.resize(380, row.sizeHint().height());
        row.show();
        QVERIFY(QTest::qWaitForWindowExposed(&row));

        auto *installer = row.findChild<HvStatusBadge *>(QStringLiteral("installerBadge"));
        auto *suspended = row.findChild<HvStatusBadge *>(QStringLiteral("suspendedBadge"));
        auto *sandbox = row.findChild<HvStatusBadge *>(QStringLiteral("sandboxBadge"));
        QVERIFY(installer && suspended && sandbox);
        QVERIFY(installer->isVisible() && suspended->isVisible() && sandbox->isVisible());
        QCOMPARE(installer->text(), QStringLiteral("Installer"));
        QCOMPARE(suspended->text(), QStringLiteral("Suspended"));
        QCOMPARE(sandbox->text(), QStringLiteral("Sandbox"));
        QVERIFY(installer->x() < suspended->x());
        QVERIFY(suspended->x() < sandbox->x());
        // 4096 MB is told as 4 GB.
        QCOMPARE(row.findChild<QLabel *>(QStringLiteral("specSummary"))->text(),
                 QStringLiteral("Ubuntu \u00B7 4 cores \u00B7 4 GB"));
        QCOMPARE(row.findChild<QLabel *>(QStringLiteral("statusDot"))->toolTip(), QStringLiteral("Stopped"));
        QCOMPARE(row.findChild<QToolButton *>(QStringLiteral("primaryButton"))->toolTip(),
                 QStringLiteral("Start Installer"));
        QVERIFY(row.grab().save(sidebarArtifactPath(QStringLiteral("sidebar-row-every-badge.png"))));

        // Each badge follows its own condition.
        vm->setPendingInstallerImagePath(QStringLiteral("  \n"));
        vm->setEphemeral(std::nullopt);
        // No refresh call is made: the record's setters update the row at once.
        QVERIFY(installer->isHidden() && sandbox->isHidden());
        QVERIFY(suspended->isVisible());
        vm->setStatus(VMStatus::running); // a saved state counts only while shut down
        QVERIFY(suspended->isHidden());
    }

    // The row names a suspend under way, whoever began it, and a suspended VM, as the detail
    // header does; another operation holding the VM leaves the status as it is.
    void rowNamesTheSuspend_data()
    {
        // Rows give the VM's status, who holds the gate (nobody, a suspend, or another operation),
        // whether a saved state file exists, the expected badge text (empty when hidden) and the
        // status dot's tooltip.
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("holder");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<QString>("badge");
        QTest::addColumn<QString>("dot");
        QTest::newRow("paused by the user") << "paused" << "" << false << "" << "Paused";
        QTest::newRow("a suspend under way") << "paused" << "suspend" << false << "Suspending\u2026"
                                             << "Suspending\u2026";
        // The saved state's file is already there while the suspend writes it.
        QTest::newRow("a suspend writing its file") << "paused" << "suspend" << true << "Suspending\u2026"
                                                    << "Suspending\u2026";
        QTest::newRow("another operation under way") << "paused" << "other" << false << "" << "Paused";
        QTest::newRow("suspended") << "stopped" << "" << true << "Suspended" << "Stopped";
    }

    void rowNamesTheSuspend()
    {
        QFETCH(QString, status);
        QFETCH(QString, holder);
        QFETCH(bool, saved);
        QFETCH(QString, badge);
        QFETCH(QString, dot);
        SidebarViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        // Paused is reached by driving a real start and then a pause through the service.
        if (status == QLatin1String("paused")) {
            f.service.under->drive(f.service.service->startVM(vm));
            f.service.under->drive(f.service.service->pauseVM(vm));
        }
        if (saved)
            files::writeInPlace(vm->vmPath() + QStringLiteral("/state.vzvmsave"), "saved");
        f.show();
        // A suspend holds the VM and is on the lifecycle core's board, as the controller does it.
        VMPowerProgress::Entry suspending;
        // Any holder takes the gate; only a suspend also begins a power progress entry, so "other"
        // holds the VM with no suspend on the board.
        if (!holder.isEmpty())
            f.service.gate.begin(vm->id(), vm->name());
        if (holder == QLatin1String("suspend"))
            suspending = f.service.powerProgress.beginSuspend(vm->id());
        f.settle();
        VMListRow *row = nullptr;
        // Takes the first item whose widget is a VMListRow, skipping the header.
        for (int i = 0; i < f.view->list()->count() && !row; ++i)
            row = qobject_cast<VMListRow *>(f.view->list()->itemWidget(f.view->list()->item(i)));
        QVERIFY(row);
        auto *shown = row->findChild<HvStatusBadge *>(QStringLiteral("suspendedBadge"));
        // A hidden badge compares as an empty string, matching the rows that expect none.
        QCOMPARE(shown->isVisible() ? shown->text() : QString(), badge);
        QCOMPARE(row->findChild<QLabel *>(QStringLiteral("statusDot"))->toolTip(), dot);

        // The holder's end.
        if (!holder.isEmpty()) {
            // Both holder rows are paused VMs, so once the entry ends and the gate is released the
            // dot reads Paused again.
            suspending.end();
            f.service.gate.release(vm->id());
            f.settle();
            QCOMPARE(row->findChild<QLabel *>(QStringLiteral("statusDot"))->toolTip(), QStringLiteral("Paused"));
        }
    }

    void star_data()
    {
        QTest::addColumn<std::optional<bool>>("favorite");
        QTest::addColumn<bool>("shown");
        // Only an explicit true shows the star; unset and false both hide it, while its accessible
        // name stays Favorite.
        QTest::newRow("never set") << std::optional<bool>() << false;
        QTest::newRow("false") << std::optional(false) << false;
        QTest::newRow("true") << std::optional(true) << true;
    }

    void star()
    {
        QFETCH(std::optional<bool>, favorite);
        QFETCH(bool, shown);
        test::VMServiceFixture f;
        auto vm = f.addVM(QStringLiteral("Debian"));
        vm->setIsFavorite(favorite);
        VMListRow row(vm, false, {}, std::nullopt);
        row.show();
        QLabel *star = row.findChild<QLabel *>(QStringLiteral("favoriteStar"));
        QVERIFY(star);
        QCOMPARE(star->isVisible(), shown);
        QCOMPARE(star->accessibleName(), QStringLiteral("Favorite"));
    }

    void trailingControl()
    {
        test::VMServiceFixture f;
        auto vm = f.addVM(QStringLiteral("Debian"));
        int presses = 0;
        // true starts the row with an action in progress: the busy indicator shows in place of the
        // primary button.
        VMListRow row(vm, true, [&] { ++presses; }, QStringLiteral("play.fill"));
        row.show();
        QWidget *busy = row.findChild<QWidget *>(QStringLiteral("busyIndicator"));
        auto *button = row.findChild<QToolButton *>(QStringLiteral("primaryButton"));
        QVERIFY(busy->isVisible());
        QVERIFY(button->isHidden());
        QCOMPARE(busy->toolTip(), QStringLiteral("Updating VM state\u2026"));

        row.setActionInProgress(false);
        QVERIFY(busy->isHidden());
        QVERIFY(button->isVisible());
        QCOMPARE(button->toolTip(), QStringLiteral("Start VM"));
        QCOMPARE(button->accessibleName(), QStringLiteral("Start VM"));
        // A real mouse click reaches the callback given to the constructor exactly once.
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(presses, 1);

        // An action without a symbol, or a symbol without an action, gives no button.
        row.setPrimaryAction({}, QStringLiteral("play.fill"));
        QVERIFY(button->isHidden());
        row.setPrimaryAction([] {}, std::nullopt);
        QVERIFY(button->isHidden());
    }

    void outsideTextAndDeletedRecords()
    {
        test::VMServiceFixture f;
        auto vm = f.addVM(QStringLiteral("Plain"));
        // Markup in the name must show as literal characters.
        vm->setName(QStringLiteral("<b>x</b>"));
        VMListRow row(vm, false, {}, std::nullopt);
        row.resize(320, row.sizeHint().height());
        row.show();
        auto *name = row.findChild<QLabel *>(QStringLiteral("nameLabel"));
        QCOMPARE(name->text(), QStringLiteral("<b>x</b>"));
        QCOMPARE(name->textFormat(), Qt::PlainText);

        // A record deleted from the store while its row is up draws nothing.
        f.context().remove(vm);
        // A rename after removal must not reach the row: the label keeps its old text.
        vm->setName(QStringLiteral("Changed after deletion"));
        QVERIFY(row.findChild<QWidget *>(QStringLiteral("rowContent"))->isHidden());
        // A zero size hint leaves the list nothing to reserve for the row.
        QCOMPARE(row.sizeHint(), QSize(0, 0));
        QCOMPARE(name->text(), QStringLiteral("<b>x</b>"));
    }

    // --- The column ----------------------------------------------------------------------------

    void sectionsSearchAndFooter()
    {
        SidebarViewFixture f;
        f.show();
        // With no VMs only the Virtual Machines header is listed, and no filter button exists
        // while no VM has tags; the sort button is there regardless.
        QCOMPARE(f.listedNames(), QStringList{"# Virtual Machines"});
        QCOMPARE(f.view->findChild<QLabel *>(QStringLiteral("vmCount"))->text(), QStringLiteral("0 VMs"));
        QVERIFY(!f.view->findChild<QToolButton *>(QStringLiteral("filterMenuButton")));
        QVERIFY(f.view->findChild<QToolButton *>(QStringLiteral("sortMenuButton")));

        auto beta = f.service.addVM(QStringLiteral("Beta"));
        auto alpha = f.service.addVM(QStringLiteral("alpha"));
        auto gamma = f.service.addVM(QStringLiteral("Gamma"));
        gamma->setIsFavorite(true);
        beta->setTags({QStringLiteral("work"), QStringLiteral("R&D")});
        f.settle();
        // Favorites come first in their own section; the rest sort by name without regard to case,
        // so alpha precedes Beta.
        QCOMPARE(f.listedNames(), (QStringList{"# Favorites", "Gamma", "# Virtual Machines", "alpha", "Beta"}));
        QCOMPARE(f.view->findChild<QLabel *>(QStringLiteral("vmCount"))->text(), QStringLiteral("3 VMs"));
        auto *filter = f.view->findChild<QToolButton *>(QStringLiteral("filterMenuButton"));
        QVERIFY(filter);
        QStringList tags;
        for (QAction *action : filter->menu()->actions())
            tags.append(action->text());
        // Tags follow All Tags in sorted order; R&D shows doubled because a single & in a
        // QAction's text marks a shortcut, while the stored tag stays R&D.
        QCOMPARE(tags, (QStringList{"All Tags", "R&&D", "work"}));
        filter->menu()->actions().at(1)->trigger();
        QCOMPARE(f.view->state().selectedTag(), std::optional(QStringLiteral("R&D")));
        f.settle();
        // Filtering to Beta's tag also drops the Favorites section, which has no match left.
        QCOMPARE(f.listedNames(), (QStringList{"# Virtual Machines", "Beta"}));
        // Clearing the tag through the state brings every row back before the artifact grab at a
        // shorter height.
        f.view->state().setSelectedTag(std::nullopt);
        f.settle();
        f.view->resize(300, 300);
        QVERIFY(f.view->grab().save(sidebarArtifactPath(QStringLiteral("sidebar-both-sections.png"))));

        // The search hides rows; the footer still counts every VM.
        f.view->findChild<QLineEdit *>(QStringLiteral("searchField"))->setText(QStringLiteral("WORK"));
        f.settle();
        // WORK finds Beta through its work tag, regardless of case, since the name does not
        // contain it.
        QCOMPARE(f.listedNames(), (QStringList{"# Virtual Machines", "Beta"}));
        QCOMPARE(f.view->findChild<QLabel *>(QStringLiteral("vmCount"))->text(), QStringLiteral("3 VMs"));

        // Choosing "Status" in the sort menu stores its raw value.
        auto *sort = f.view->findChild<QToolButton *>(QStringLiteral("sortMenuButton"));
        QStringList titles;
        for (QAction *action : sort->menu()->actions())
            titles.append(action->text());
        QCOMPARE(titles, (QStringList{"Name", "Status", "Recently Used", "Guest System"}));
        // Index 1 is Status, matching the titles checked just above.
        sort->menu()->actions().at(1)->trigger();
        QCOMPARE(f.service.defaults.text(QStringLiteral("HalvaneSidebarSortOrder")), std::optional(QStringLiteral("status")));
    }

    void rowsStayAcrossUpdates()
    {
        SidebarViewFixture f;
        auto alpha = f.service.addVM(QStringLiteral("Alpha"));
        auto beta = f.service.addVM(QStringLiteral("Beta"));
        auto gamma = f.service.addVM(QStringLiteral("Gamma"));
        f.show();
        QCOMPARE(f.listedNames(), (QStringList{"# Virtual Machines", "Alpha", "Beta", "Gamma"}));
        const auto rowOf = [&f](const QString &name) -> VMListRow * {
            QListWidget *list = f.view->list();
            for (int i = 0; i < list->count(); ++i) {
                auto *row = qobject_cast<VMListRow *>(list->itemWidget(list->item(i)));
                if (row && row->vm()->name() == name)
                    return row;
            }
            return nullptr;
        };
        // QPointers go null once a row widget is deleted, so both row identity and removal can be
        // checked.
        const QPointer<VMListRow> alphaRow = rowOf(QStringLiteral("Alpha"));
        const QPointer<VMListRow> betaRow = rowOf(QStringLiteral("Beta"));
        const QPointer<VMListRow> gammaRow = rowOf(QStringLiteral("Gamma"));
        QVERIFY(alphaRow && betaRow && gammaRow);
        f.view->setSelectedVM(alpha);
        f.settle();

        // The same list published again (a refresh that found nothing new) touches no row.
        f.service.service->store().sync();
        // Settling after the sync lets any row replacement happen before identities are compared.
        f.settle();
        QCOMPARE(rowOf(QStringLiteral("Alpha")), alphaRow.data());
        QCOMPARE(rowOf(QStringLiteral("Beta")), betaRow.data());
        QCOMPARE(rowOf(QStringLiteral("Gamma")), gammaRow.data());

        // One record changes: its row shows it, every row stays.
        beta->setMemoryMB(8192);
        f.settle();
        QVERIFY(betaRow->findChild<QLabel *>(QStringLiteral("specSummary"))->text().contains(QStringLiteral("8 GB")));
        QCOMPARE(rowOf(QStringLiteral("Alpha")), alphaRow.data());
        QCOMPARE(rowOf(QStringLiteral("Beta")), betaRow.data());
        QCOMPARE(rowOf(QStringLiteral("Gamma")), gammaRow.data());

        // A rename and a new favorite move rows, widgets and selection with them.
        alpha->setName(QStringLiteral("Zulu"));
        gamma->setIsFavorite(true);
        f.settle();
        QCOMPARE(f.listedNames(), (QStringList{"# Favorites", "Gamma", "# Virtual Machines", "Beta", "Zulu"}));
        QCOMPARE(rowOf(QStringLiteral("Zulu")), alphaRow.data());
        QCOMPARE(rowOf(QStringLiteral("Gamma")), gammaRow.data());
        // The current item's widget is still Alpha's row and the selected VM still alpha, though
        // both moved in the list.
        QCOMPARE(f.view->list()->itemWidget(f.view->list()->currentItem()), alphaRow.data());
        QCOMPARE(f.view->selectedVM(), alpha);

        // A VM leaves the library: its row goes, the others stay.
        f.service.context().remove(beta);
        // The removal is saved and the store synced so the list is published again without beta.
        f.service.context().save();
        f.service.service->store().sync();
        f.settle();
        QCOMPARE(f.listedNames(), (QStringList{"# Favorites", "Gamma", "# Virtual Machines", "Zulu"}));
        // Beta's row was deleted, not merely hidden: settle forced its deferred deletion.
        QVERIFY(!betaRow);
        QCOMPARE(rowOf(QStringLiteral("Zulu")), alphaRow.data());
        QCOMPARE(rowOf(QStringLiteral("Gamma")), gammaRow.data());
    }

    void selectionReturnAndDoubleClick()
    {
        SidebarViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.show();
        QSignalSpy selected(f.view.get(), &VMSidebarView::selectedVMChanged);
        QListWidget *list = f.view->list();
        // Selecting row 1 picks the VM and emits selectedVMChanged exactly once.
        list->setCurrentRow(1);
        QCOMPARE(f.view->selectedVM(), vm);
        QCOMPARE(selected.count(), 1);

        // Return on a stopped VM travels on; on a paused one it opens the display.
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Return);
        QVERIFY(f.opened.isEmpty());
        // setStatus changes the record directly; settling lets the list catch up before the key is
        // sent again.
        vm->setStatus(VMStatus::paused);
        f.settle();
        QTest::keyClick(f.view->list(), Qt::Key_Return);
        QCOMPARE(f.opened, QList<QUuid>{vm->id()});
        // Emitting the signal directly stands in for a double click and opens the display a second
        // time.
        Q_EMIT f.view->list()->itemDoubleClicked(f.view->list()->item(1));
        QCOMPARE(f.opened.size(), 2);

        // The Delete key offers the delete sheet only for a shut-down VM.
        QTest::keyClick(f.view->list(), Qt::Key_Delete);
        // While the VM is paused no sheet opens; after it is set stopped, the same key opens a
        // DeleteVMSheet.
        QVERIFY(!f.view->activeSheetDialog());
        vm->setStatus(VMStatus::stopped);
        QTest::keyClick(f.view->list(), Qt::Key_Delete);
        QVERIFY(qobject_cast<DeleteVMSheet *>(f.view->activeSheetDialog()));
    }

    // The row's stop button asks first; the confirmed stop runs and the row shows the result.
    void stopButtonConfirmsThenStops()
    {
        SidebarViewFixture f;
        // runningVM gives a VM already started, so the row's primary button is a stop.
        auto vm = f.service.runningVM(QStringLiteral("Debian"));
        f.show();
        auto *row = qobject_cast<VMListRow *>(f.view->list()->itemWidget(f.view->list()->item(1)));
        QVERIFY(row);
        auto *stop = row->findChild<QToolButton *>(QStringLiteral("primaryButton"));
        QCOMPARE(stop->toolTip(), QStringLiteral("Stop VM"));
        // The click selects the VM and raises the confirmation instead of stopping straight away.
        QTest::mouseClick(stop, Qt::LeftButton);
        QCOMPARE(f.view->selectedVM(), vm);
        QMessageBox *confirmation = f.view->powerConfirmation()->dialog();
        QVERIFY(confirmation);
        confirmation->findChild<QPushButton *>(QStringLiteral("confirmButton"))->click();
        // Confirming clears the pending request at once; the stop itself runs asynchronously and
        // is driven until the status is stopped.
        QVERIFY(!f.view->viewModel().pendingPowerRequest().has_value());
        QVERIFY(f.service.under->driveUntil([&] { return vm->status() == VMStatus::stopped; }));
        f.settle();
        QCOMPARE(f.view->viewModel().errorMessage(), std::nullopt);
        // The row is read again from index 1 after settling before its new tooltip is checked.
        row = qobject_cast<VMListRow *>(f.view->list()->itemWidget(f.view->list()->item(1)));
        QCOMPARE(row->findChild<QToolButton *>(QStringLiteral("primaryButton"))->toolTip(), QStringLiteral("Start VM"));
    }

    void completeInstallConfirmation()
    {
        SidebarViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        vm->setPendingInstallerImagePath(QStringLiteral("/isos/debian.iso"));
        f.show();

        // Cancel changes nothing.
        f.view->state().requestCompleteInstallConfirmation(vm);
        QMessageBox *dialog = f.view->completeInstallDialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->text(), QStringLiteral("Complete Installation?"));
        QCOMPARE(dialog->informativeText(),
                 QStringLiteral("Halvane will no longer automatically mount the installer image on subsequent boots. "
                                "Please confirm that the system installation is complete."));
        dialog->findChild<QPushButton *>(QStringLiteral("cancelButton"))->click();
        // The dialog closes, no VM is left awaiting completion, and the installer image stays
        // pending.
        QVERIFY(!f.view->completeInstallDialog());
        QCOMPARE(f.view->state().vmToCompleteInstall(), nullptr);
        QVERIFY(vm->hasPendingInstallerImage());

        f.view->state().requestCompleteInstallConfirmation(vm);
        f.view->completeInstallDialog()->findChild<QPushButton *>(QStringLiteral("confirmButton"))->click();
        // The confirmed completion finishes asynchronously: the service is driven until no VM
        // awaits it, after which the image is no longer pending and no error is set.
        QVERIFY(f.service.under->driveUntil([&] { return f.view->state().vmToCompleteInstall() == nullptr; }));
        QVERIFY(!vm->hasPendingInstallerImage());
        QCOMPARE(f.view->viewModel().errorMessage(), std::nullopt);
    }

    void deleteSheet()
    {
        SidebarViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.show();
        f.view->state().openDeleteSheet(vm);
        auto *sheet = qobject_cast<DeleteVMSheet *>(f.view->activeSheetDialog());
        QVERIFY(sheet);
        auto *message = sheet->findChild<QLabel *>(QStringLiteral("deleteMessage"));
        auto *confirm = sheet->findChild<QPushButton *>(QStringLiteral("confirmButton"));
        QCOMPARE(message->text(), QStringLiteral("\"Debian\" will be moved to the Trash. You can restore it from there "
                                                 "until you empty the Trash."));
        QCOMPARE(confirm->text(), QStringLiteral("Move to Trash"));
        // The warning for a permanent delete stays hidden until the toggle is checked.
        QVERIFY(sheet->findChild<QWidget *>(QStringLiteral("permanentWarning"))->isHidden());

        // The name shown is the one the sheet opened with.
        vm->setName(QStringLiteral("Renamed"));
        sheet->findChild<QCheckBox *>(QStringLiteral("permanentToggle"))->setChecked(true);
        // Checking the toggle is reflected in the state, the message, the button's title and the
        // warning together.
        QVERIFY(f.view->state().deletesPermanently());
        QCOMPARE(message->text(), QStringLiteral("\"Debian\" will be erased immediately. This cannot be undone."));
        QCOMPARE(confirm->text(), QStringLiteral("Delete Permanently"));
        // isVisibleTo answers relative to the sheet, so the result does not hang on the sheet
        // being on screen.
        QVERIFY(sheet->findChild<QWidget *>(QStringLiteral("permanentWarning"))->isVisibleTo(sheet));

        QTest::mouseClick(sheet->findChild<QPushButton *>(QStringLiteral("cancelButton")), Qt::LeftButton);
        // Cancel clears the state's sheet at once; the dialog widget is gone only after settling.
        QVERIFY(!f.view->state().activeSheet());
        f.settle();
        QVERIFY(!f.view->activeSheetDialog());
    }

    void renameAndCloneSheets()
    {
        SidebarViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.show();
        f.view->state().openRenameSheet(vm);
        auto *rename = qobject_cast<RenameVMSheet *>(f.view->activeSheetDialog());
        QVERIFY(rename);
        auto *field = rename->findChild<QLineEdit *>(QStringLiteral("nameField"));
        auto *confirm = rename->findChild<QPushButton *>(QStringLiteral("confirmButton"));
        QCOMPARE(field->text(), QStringLiteral("Debian"));
        QVERIFY(confirm->isEnabled());
        field->selectAll();
        // Two blanks in place of the name disable confirm, since a name of only blanks is refused,
        // while the state keeps the raw text.
        QTest::keyClicks(field, QStringLiteral("  "));
        QCOMPARE(f.view->state().renameText(), QStringLiteral("  "));
        QVERIFY(!confirm->isEnabled());

        // The sheet's error shows under the field and goes when the sheet is dismissed.
        f.view->viewModel().setSheetErrorMessage(QStringLiteral("A VM named <i>x</i> exists"));
        auto *error = rename->findChild<QLabel *>(QStringLiteral("sheetErrorText"));
        QVERIFY(error->isVisibleTo(rename));
        QCOMPARE(error->textFormat(), Qt::PlainText);
        rename->reject();
        QCOMPARE(f.view->viewModel().sheetErrorMessage(), std::nullopt);

        // A busy clone sheet can be neither edited nor dismissed.
        f.view->state().openCloneSheet(vm);
        auto *clone = qobject_cast<CloneVMSheet *>(f.view->activeSheetDialog());
        QVERIFY(clone);
        // A clone sheet proposes the source's name with Copy appended.
        QCOMPARE(clone->findChild<QLineEdit *>(QStringLiteral("nameField"))->text(), QStringLiteral("Debian Copy"));
        clone->setBusy(true);
        QVERIFY(!clone->findChild<QLineEdit *>(QStringLiteral("nameField"))->isEnabled());
        QVERIFY(!clone->findChild<QPushButton *>(QStringLiteral("cancelButton"))->isEnabled());
        // While busy, reject is ignored and the sheet stays; once not busy the same call closes
        // it.
        clone->reject();
        QVERIFY(f.view->state().activeSheet().has_value());
        clone->setBusy(false);
        clone->reject();
        QVERIFY(!f.view->state().activeSheet().has_value());
    }

    // The row's start of a suspended VM whose saved state no longer fits opens the display
    // first; the alert saying it started afresh comes after it, in front of it.
    void freshStartAlertComesAfterItsDisplay()
    {
        SidebarViewFixture f;
        std::unique_ptr<VMDisplayWindow> display;
        // The hook stands in for the app: each open builds and shows a real display window, which
        // the alert is later checked to sit on.
        f.onOpen = [&](const QUuid &id) {
            VMDisplayWindow::Dependencies d;
            d.vmService = f.service.service.get();
            d.engine = &f.service.engine;
            d.defaults = &f.service.defaults;
            display = std::make_unique<VMDisplayWindow>(id, std::move(d));
            display->show();
        };
        auto vm = f.service.runningVM(QStringLiteral("Debian"));
        // suspendOutOfStep leaves the running VM holding a saved state, which the next check
        // confirms.
        f.service.suspendOutOfStep(vm);
        QVERIFY(vm->hasSuspendedState());
        f.show();
        auto *row = qobject_cast<VMListRow *>(f.view->list()->itemWidget(f.view->list()->item(1)));
        QVERIFY(row);
        QTest::mouseClick(row->findChild<QToolButton *>(QStringLiteral("primaryButton")), Qt::LeftButton);
        // Starting from the row runs asynchronously; the service is driven until the display
        // opener has been called.
        QVERIFY(f.service.under->driveUntil([&] { return !f.opened.isEmpty(); }));
        f.settle();
        QCOMPARE(f.opened, QList<QUuid>{vm->id()});
        // No alert was up when the display opened, so the alert came only afterwards.
        QCOMPARE(f.alertUpWhenOpened, QList<bool>{false});
        QVERIFY(f.view->alert());
        // The alert is parented to the display window, not to the sidebar.
        QCOMPARE(f.view->alert()->parentWidget(), display.get());
        QCOMPARE(f.view->alert()->text(), QStringLiteral("The VM Started Afresh"));
        QCOMPARE(f.view->alert()->informativeText(),
                 QStringLiteral("\u201cDebian\u201d started afresh: its saved state was made with a different "
                                "configuration, so it could not be resumed."));
        // Rejecting the alert clears the notice on the view model.
        f.view->alert()->reject();
        QCOMPARE(f.view->viewModel().freshStartNotice(), std::nullopt);
        // Stops the VM through the service before the fixture is torn down.
        f.service.under->drive(f.service.service->stopVM(vm, true));
    }

    void alertClearsItsMessage()
    {
        SidebarViewFixture f;
        f.show();
        // Markup in the error must show literally in the informative text.
        f.view->viewModel().setErrorMessage(QStringLiteral("Disk <b>full</b>"));
        QMessageBox *alert = f.view->alert();
        QVERIFY(alert);
        QCOMPARE(alert->text(), QStringLiteral("Action Failed"));
        QCOMPARE(alert->informativeText(), QStringLiteral("Disk <b>full</b>"));
        QCOMPARE(alert->textFormat(), Qt::PlainText);
        // The alert's first button dismisses it and clears the error on the view model.
        alert->buttons().first()->click();
        QCOMPARE(f.view->viewModel().errorMessage(), std::nullopt);

        // A forced stop notice raises the alert again with its own title; rejecting it clears the
        // notice.
        f.view->viewModel().setForcedStopNotice(QStringLiteral("Debian did not shut down in time."));
        QVERIFY(f.view->alert());
        QCOMPARE(f.view->alert()->text(), QStringLiteral("The VM Was Powered Off"));
        f.view->alert()->reject();
        QCOMPARE(f.view->viewModel().forcedStopNotice(), std::nullopt);
    }

    void contextMenuWidget()
    {
        SidebarViewFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.show();
        // The menu returned is owned and deleted here.
        std::unique_ptr<QMenu> menu(f.view->buildContextMenu(vm, nullptr));
        QStringList titles;
        // Separators are listed as "-" so the grouping is checked along with the titles.
        for (QAction *action : menu->actions())
            titles.append(action->isSeparator() ? QStringLiteral("-") : action->text());
        QCOMPARE(titles, (QStringList{"Add to Favorites", "Show in File Manager", "-", "Start", "-", "Rename\u2026",
                                      "Clone\u2026", "New Sandbox from This VM", "-", "Delete\u2026"}));
        // No sandbox service here: the sub-menu is there but cannot be opened.
        QVERIFY(!menu->actions().at(7)->isEnabled());
        // Index 1 is Show in File Manager; the recording revealer may get the bundle path only
        // after the event loop runs, hence QTRY_COMPARE.
        menu->actions().at(1)->trigger();
        QTRY_COMPARE(f.revealer.paths, QStringList{vm->vmPath()});
    }

    // --- Revealing in the file manager ---------------------------------------------------------

    void revealThroughFileManager1()
    {
        QTemporaryDir folder;
        QProcess daemon;
        // A private session bus in a temporary folder keeps the case away from the desktop's own
        // bus; --print-address=1 writes the bus address to standard output.
        daemon.start(QStringLiteral("/usr/bin/dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                      QStringLiteral("--print-address=1"), QStringLiteral("--address=unix:dir=") + folder.path()});
        // Without the daemon binary the case is skipped rather than failed.
        if (!daemon.waitForStarted(5000))
            QSKIP("dbus-daemon is not installed");
        QVERIFY(daemon.waitForReadyRead(5000));
        const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
        // The path holds a blank, a semicolon, shell-style substitution text and a line break,
        // checking that it travels as data and is escaped only as a URI.
        const QString path = QStringLiteral("/srv/My VMs/a;b $(touch x)\n.halvane");
        {
            // Two named connections to the same bus, one serving the fake file manager and one for
            // the revealer; they live in this block so they are gone before disconnectFromBus
            // below.
            QDBusConnection serviceBus = QDBusConnection::connectToBus(address, QStringLiteral("sidebarService"));
            QDBusConnection clientBus = QDBusConnection::connectToBus(address, QStringLiteral("sidebarClient"));
            QVERIFY(serviceBus.isConnected() && clientBus.isConnected());

            // Nobody answers on the bus: the folder holding the bundle opens instead.
            QList<QUrl> folders;
            // The callback receives the folder to open when no file manager answers.
            DesktopFileRevealer revealer(clientBus, [&](const QUrl &url) { folders.append(url); });
            QSignalSpy revealed(&revealer, &DesktopFileRevealer::revealed);
            revealer.reveal(path);
            QTRY_COMPARE(revealed.count(), 1);
            // revealed carries false when the fallback ran, and the fallback opened the bundle's
            // parent folder.
            QCOMPARE(revealed.at(0).at(0).toBool(), false);
            QCOMPARE(folders, QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/srv/My VMs"))});

            SidebarFakeFileManager manager;
            // Exporting the slots makes ShowItems callable, and registering the well-known name
            // lets the revealer find it.
            QVERIFY(serviceBus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                              QDBusConnection::ExportAllSlots));
            QVERIFY(serviceBus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
            revealer.reveal(path);
            QTRY_COMPARE(revealed.count(), 2);
            QCOMPARE(revealed.at(1).at(0).toBool(), true);
            QCOMPARE(manager.shown.size(), 1);
            QCOMPARE(manager.shown.at(0).size(), 1);
            const QString uri = manager.shown.at(0).at(0);
            // One file URI with every blank and line break escaped, naming exactly the bundle.
            QVERIFY(uri.startsWith(QStringLiteral("file:///srv/My%20VMs/")));
            QVERIFY(!uri.contains(u' ') && !uri.contains(u'\n'));
            QCOMPARE(QUrl(uri).toLocalFile(), path);
            // The folder fallback did not run a second time once the file manager answered.
            QCOMPARE(folders.size(), 1);
        }
        // The named connections are dropped, then the daemon is ended and waited for.
        QDBusConnection::disconnectFromBus(QStringLiteral("sidebarService"));
        QDBusConnection::disconnectFromBus(QStringLiteral("sidebarClient"));
        daemon.terminate();
        QVERIFY(daemon.waitForFinished(5000));
    }
};

HALVANE_TEST_MAIN(TestVMSidebarView)
#include "tst_vmsidebarview.moc"
