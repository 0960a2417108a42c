#include "views/designsystem/HvAppearance.h"

#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvStyle.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QFontDatabase>
#include <QIcon>
#include <QStyleFactory>
#include <QThreadPool>
#include <QTimer>

#include <mutex>

namespace halvane {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");
const QString interfaceNamespace = QStringLiteral("org.gnome.desktop.interface");
const QString animationsKey = QStringLiteral("enable-animations");

// The portal's Read answers a variant inside a variant; unwrap every level.
QVariant unwrap(QVariant value)
{
    for (int depth = 0; depth < 4; ++depth) {
        if (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
            value = value.value<QDBusVariant>().variant();
        else if (value.userType() == qMetaTypeId<QDBusArgument>()) {
            QDBusVariant inner;
            value.value<QDBusArgument>() >> inner;
            value = inner.variant();
        } else
            break;
    }
    return value;
}

} // namespace

HvAppearance &HvAppearance::shared()
{
    static HvAppearance *instance = new HvAppearance();
    return *instance;
}

std::optional<Hv::Appearance> HvAppearance::appearanceFromColorScheme(uint value)
{
    switch (value) {
    case 1: return Hv::Appearance::dark;
    case 2: return Hv::Appearance::light;
    default: return std::nullopt;
    }
}

QPalette HvAppearance::lightPalette()
{
    QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion"));
    QPalette palette = fusion->standardPalette();
    delete fusion;
    const QColor accent = Hv::systemColor(Hv::SystemColor::blue, Hv::Appearance::light);
    palette.setColor(QPalette::Highlight, accent);
    palette.setColor(QPalette::Link, accent);
    return palette;
}

QPalette HvAppearance::darkPalette()
{
    const QColor window(0x2b, 0x2b, 0x2e);
    const QColor base(0x1f, 0x1f, 0x22);
    const QColor text(0xeb, 0xeb, 0xf0);
    const QColor disabledText(0x80, 0x80, 0x86);
    // Placeholders are text: 5.6:1 on a field, where the disabled text colour gave 4.1:1.
    const QColor placeholder(0x98, 0x98, 0x9d);
    const QColor button(0x3a, 0x3a, 0x3e);
    // The edge of fields, boxes, buttons and sliders (the style draws it from Mid): 4.3:1
    // against the window and 4.9:1 against a card. Disabled, it is still seen but dimmer.
    const QColor edge(0x8e, 0x8e, 0x93);
    const QColor disabledEdge(0x68, 0x68, 0x6d);
    const QColor accent = Hv::systemColor(Hv::SystemColor::blue, Hv::Appearance::dark);
    QPalette palette(button, window);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, QColor(0x26, 0x26, 0x29));
    palette.setColor(QPalette::ToolTipBase, button);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, placeholder);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, QColor(0xff, 0x45, 0x3a));
    // The bevels of the common style: light on the lit side, edge and black on the shaded one,
    // each standing out from the window.
    palette.setColor(QPalette::Light, QColor(0xae, 0xae, 0xb2));
    palette.setColor(QPalette::Midlight, QColor(0x63, 0x63, 0x66));
    palette.setColor(QPalette::Mid, edge);
    palette.setColor(QPalette::Dark, QColor(0x0a, 0x0a, 0x0b));
    palette.setColor(QPalette::Shadow, Qt::black);
    palette.setColor(QPalette::Highlight, accent);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, accent);
    palette.setColor(QPalette::LinkVisited, accent.lighter(120));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, disabledText);
    palette.setColor(QPalette::Disabled, QPalette::Mid, disabledEdge);
    palette.setColor(QPalette::Disabled, QPalette::PlaceholderText, disabledEdge.lighter(115));
    palette.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0x50, 0x50, 0x55));
    return palette;
}

void HvAppearance::warmUp()
{
    static std::once_flag started;
    std::call_once(started, [] {
        // One worker, in the order the first window needs them: reading the system's font
        // configuration (the slowest step before it can lay out text; its first measurement
        // waits for this, the font database takes any thread), drawing the application icon,
        // and reaching the session bus (which waits on Qt's D-Bus thread; the portal is asked
        // from the event loop).
        QThreadPool::globalInstance()->start([] {
            (void)QFontDatabase::families();
            hvPrepareApplicationIcon();
            (void)QDBusConnection::sessionBus();
        });
    });
}

void HvAppearance::install()
{
    if (!m_installed) {
        m_installed = true;
        warmUp();
        // The palette the desktop gave us, before ours replaces it.
        m_desktopPalette = QGuiApplication::palette();
        QApplication::setStyle(new HvStyle());
        // Symbols the desktop's theme lacks come from the standard freedesktop theme.
        if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == u"hicolor")
            QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
        // From the event loop, where its answers come in any case: the worker reaches the
        // session bus meanwhile.
        QTimer::singleShot(0, this, [this] { followPortal(QDBusConnection::sessionBus()); });
    }
    apply();
}

void HvAppearance::setPreference(Preference preference)
{
    m_preference = preference;
    apply();
}

Hv::Appearance HvAppearance::desktopAppearance() const
{
    if (m_portalAppearance)
        return *m_portalAppearance;
    if (m_desktopPalette)
        return Hv::appearanceOf(*m_desktopPalette);
    return Hv::Appearance::light;
}

void HvAppearance::apply()
{
    Hv::Appearance appearance = desktopAppearance();
    if (m_preference == Preference::light)
        appearance = Hv::Appearance::light;
    else if (m_preference == Preference::dark)
        appearance = Hv::Appearance::dark;
    const bool changed = appearance != m_appearance;
    m_appearance = appearance;
    if (m_installed)
        QApplication::setPalette(appearance == Hv::Appearance::dark ? darkPalette() : lightPalette());
    if (changed)
        Q_EMIT appearanceChanged(appearance);
}

void HvAppearance::followPortal(const QDBusConnection &connection)
{
    QDBusConnection bus = connection;
    if (!bus.isConnected())
        return;
    // The portal is started on demand, by the first Read below: a subscription naming its
    // service would be bound to an owner that does not exist yet and would never hear from it.
    // The subscription takes the signal from any sender; the slot accepts it only from the
    // portal's owner at the time.
    // The slot is found by its parameters' type names, which a type's first use registers: a
    // process that has not used a D-Bus variant yet would be refused the subscription.
    qRegisterMetaType<QDBusVariant>();
    bus.connect(QString(), portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                SLOT(onPortalSettingChanged(QString, QString, QDBusVariant)));
    const std::pair<QString, QString> keys[] = {{appearanceNamespace, colorSchemeKey},
                                                {interfaceNamespace, animationsKey}};
    for (const auto &[nameSpace, key] : keys) {
        QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath,
                                                           settingsInterface, QStringLiteral("Read"));
        call << nameSpace << key;
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, nameSpace, key](QDBusPendingCallWatcher *finished) {
                    finished->deleteLater();
                    const QDBusPendingReply<QVariant> reply = *finished;
                    if (!reply.isError())
                        takePortalValue(nameSpace, key, reply.value());
                });
    }
}

void HvAppearance::onPortalSettingChanged(const QString &nameSpace, const QString &key,
                                          const QDBusVariant &value)
{
    if (!calledFromDBus())
        return;
    const QString sender = message().service();
    const QVariant changed = value.variant();
    // Whoever sends it, a setting is taken only from the process that owns the portal's name.
    QDBusConnection bus = connection();
    const QDBusMessage ownerCall = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"))
        << portalService;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(ownerCall, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, sender, nameSpace, key, changed](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                const QDBusPendingReply<QString> owner = *finished;
                if (!owner.isError() && owner.value() == sender)
                    takePortalValue(nameSpace, key, changed);
            });
}

void HvAppearance::takePortalValue(const QString &nameSpace, const QString &key,
                                   const QVariant &value)
{
    const QVariant plain = unwrap(value);
    if (nameSpace == appearanceNamespace && key == colorSchemeKey) {
        bool ok = false;
        const uint scheme = plain.toUInt(&ok);
        m_portalAppearance = ok ? appearanceFromColorScheme(scheme) : std::nullopt;
        apply();
    } else if (nameSpace == interfaceNamespace && key == animationsKey && plain.canConvert<bool>()) {
        Hv::setDesktopAnimationsEnabled(plain.toBool());
    }
}

} // namespace halvane
