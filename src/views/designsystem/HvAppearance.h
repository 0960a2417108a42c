#pragma once

#include "views/designsystem/HvTokens.h"

#include <QDBusContext>
#include <QObject>
#include <QPalette>

#include <optional>

class QApplication;
class QDBusConnection;
class QDBusMessage;
class QDBusVariant;

namespace halvane {

// Chooses the application's appearance and applies it: the HvStyle over Fusion and a light
// or dark palette. Dark follows the desktop (the settings portal's "color-scheme", else the
// lightness of the palette the desktop gave the application) unless forced. Lives on the GUI
// thread; the portal is asked asynchronously and its changes are followed, by every window.
class HvAppearance final : public QObject, protected QDBusContext
{
    Q_OBJECT

public:
    enum class Preference { followDesktop, light, dark };
    Q_ENUM(Preference)

    // The application's controller, built on first use.
    static HvAppearance &shared();

    // Installs the style and the palette on the running application, then asks the portal.
    // Safe to call again; the second call only reapplies.
    void install();
    // Starts, on a worker, the slow first steps of drawing text and symbols and of reaching
    // the session bus, so that the first window finds them done. Called as soon as the
    // application object exists; install() calls it too. Once per process.
    static void warmUp();

    Preference preference() const { return m_preference; }
    void setPreference(Preference preference);

    Hv::Appearance appearance() const { return m_appearance; }
    // What the desktop asks for: the portal's answer when it gave one, else the palette.
    Hv::Appearance desktopAppearance() const;

    // Asks the settings portal on `bus` for the desktop's colour scheme and follows its
    // changes from then on, whether or not the portal runs yet. install() does this on the
    // session bus; tests give a bus of their own.
    void followPortal(const QDBusConnection &bus);

    static QPalette lightPalette();
    static QPalette darkPalette();

    // The portal's "color-scheme" value: 1 prefers dark, 2 prefers light, 0 or anything else
    // has no preference.
    static std::optional<Hv::Appearance> appearanceFromColorScheme(uint value);

Q_SIGNALS:
    void appearanceChanged(halvane::Hv::Appearance appearance);

private Q_SLOTS:
    void onPortalSettingChanged(const QString &nameSpace, const QString &key,
                                const QDBusVariant &value);

private:
    HvAppearance() = default;
    void apply();
    void takePortalValue(const QString &nameSpace, const QString &key, const QVariant &value);

    Preference m_preference = Preference::followDesktop;
    Hv::Appearance m_appearance = Hv::Appearance::light;
    std::optional<Hv::Appearance> m_portalAppearance;
    std::optional<QPalette> m_desktopPalette;
    bool m_installed = false;
};

} // namespace halvane
