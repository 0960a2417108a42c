#include "support/ControlContrast.h"
#include "support/HostDBusPeers.h"
#include "support/PinnedWidgets.h"
#include "support/TestSupport.h"
#include "views/designsystem/HvAppearance.h"
#include "views/designsystem/HvCard.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QLineEdit>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

using namespace halvane;

namespace {

const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

// The part of the desktop's settings portal the appearance speaks to: Read, answered as the
// portal answers it (a variant inside a variant), and the SettingChanged signal.
class StandInSettingsPortal final : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    uint colorScheme = 0;

    static void announce(QDBusConnection bus, uint scheme)
    {
        QDBusMessage signal = QDBusMessage::createSignal(portalPath, settingsInterface, QStringLiteral("SettingChanged"));
        signal << appearanceNamespace << colorSchemeKey << QVariant::fromValue(QDBusVariant(scheme));
        QVERIFY(bus.send(signal));
    }

public Q_SLOTS:
    QDBusVariant Read(const QString &nameSpace, const QString &key)
    {
        if (nameSpace == appearanceNamespace && key == colorSchemeKey)
            return QDBusVariant(QVariant::fromValue(QDBusVariant(colorScheme)));
        sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("Requested setting not found"));
        return {};
    }
};

// A window of cards and fields, as the application's windows are made.
std::unique_ptr<QWidget> cardWindow()
{
    auto window = std::make_unique<QWidget>();
    auto *layout = new QVBoxLayout(window.get());
    auto *field = new QLineEdit;
    field->setPlaceholderText(QStringLiteral("Add Tag"));
    layout->addWidget(new HvCard(field, QStringLiteral("Notes")));
    window->resize(360, 140);
    window->show();
    return window;
}

} // namespace

class AppearanceFollowsDesktopTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Only the test's own bus carries a portal.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        test::pinWidgetEnvironment();
    }

    // The desktop's colour scheme changes while windows are open: every open window takes the
    // new palette, cards and fields included, and its controls stay seen. The portal starts only
    // after the application has begun to follow it, as a portal started on demand does; a
    // stranger's signal in the portal's words changes nothing.
    void followsALiveChangeOfTheColourScheme()
    {
        QTemporaryDir dir;
        test::PrivateDBusDaemon daemon;
        QVERIFY(daemon.start(dir.path()));
        HvAppearance &appearance = HvAppearance::shared();
        appearance.install();
        appearance.setPreference(HvAppearance::Preference::followDesktop);
        const auto restore = qScopeGuard([] { QApplication::setPalette(HvAppearance::lightPalette()); });
        QCOMPARE(appearance.appearance(), Hv::Appearance::light);
        const std::unique_ptr<QWidget> first = cardWindow();
        const std::unique_ptr<QWidget> second = cardWindow();
        QVERIFY(QTest::qWaitForWindowExposed(first.get()) && QTest::qWaitForWindowExposed(second.get()));

        QDBusConnection applicationBus = daemon.connect(QStringLiteral("application"));
        appearance.followPortal(applicationBus);
        // No portal yet (a round trip behind the subscription, which the bus takes in order).
        QVERIFY(!applicationBus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.portal.Desktop")));
        QDBusConnection portalBus = daemon.connect(QStringLiteral("portal"));
        StandInSettingsPortal portal;
        QVERIFY(portalBus.registerObject(portalPath, &portal, QDBusConnection::ExportAllSlots));
        QVERIFY(portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

        const QColor darkWindow = HvAppearance::darkPalette().color(QPalette::Window);
        const QColor lightWindow = HvAppearance::lightPalette().color(QPalette::Window);
        const auto drawnIn = [](QWidget *window, const QColor &expected) {
            return test::closeTo(test::grabAt1x(window).pixelColor(2, 2), expected, 2);
        };

        StandInSettingsPortal::announce(portalBus, 1);
        QTRY_COMPARE_WITH_TIMEOUT(appearance.appearance(), Hv::Appearance::dark, 10000);
        for (QWidget *window : {first.get(), second.get()}) {
            QTRY_VERIFY(drawnIn(window, darkWindow));
            int measured = 0;
            const QStringList failures = test::controlsFallingShort(window, &measured);
            QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
            QCOMPARE(measured, 1);
        }

        // Not the portal: ignored. The portal's own change after it is taken.
        QDBusConnection stranger = daemon.connect(QStringLiteral("stranger"));
        QSignalSpy changes(&appearance, &HvAppearance::appearanceChanged);
        StandInSettingsPortal::announce(stranger, 2);
        StandInSettingsPortal::announce(portalBus, 1);
        StandInSettingsPortal::announce(portalBus, 2);
        QTRY_COMPARE_WITH_TIMEOUT(appearance.appearance(), Hv::Appearance::light, 10000);
        QCOMPARE(changes.size(), 1);
        for (QWidget *window : {first.get(), second.get()})
            QTRY_VERIFY(drawnIn(window, lightWindow));
    }
};

HALVANE_TEST_MAIN(AppearanceFollowsDesktopTest)

#include "tst_appearancefollowsdesktop.moc"
