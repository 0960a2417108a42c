/*
 * Reads and writes the General tab's preferences straight through the user defaults on every get
 * and set, and drives the login switch through two replaceable functions. The constructor fills in
 * any missing function with the real LoginItem calls and caches the login state once.
 * setOpensAtLogin updates that cache at once, then applies the change, and on failure records the
 * error and resets the cache from the real state. The mirror setters emit mirrorsChanged so the
 * warning can be read again.
 */
#include "viewmodels/GeneralSettingsModel.h"

#include "core/errors/Error.h"
#include "core/settings/UserDefaults.h"
#include "services/app/LoginItem.h"
#include "services/storage/DownloadMirrorPreferences.h"

#include <exception>

namespace halvane {

GeneralSettingsModel::GeneralSettingsModel(UserDefaults &defaults, LoginItemControl loginItem, QObject *parent)
    : QObject(parent), m_defaults(defaults), m_loginItem(std::move(loginItem))
{
    // An empty std::function throws when called, so both are filled in before the first call just
    // below.
    if (!m_loginItem.isEnabled)
        m_loginItem.isEnabled = [] { return LoginItem::isEnabled(); };
    if (!m_loginItem.setEnabled)
        m_loginItem.setEnabled = [](bool enabled) { LoginItem::setEnabled(enabled); };
    m_opensAtLogin = m_loginItem.isEnabled();
}

bool GeneralSettingsModel::flag(const QString &key) const
{
    // Used by the display, tray and system-key switches; a missing key reads as on.
    // commandAsControl does not come through here and defaults to off.
    return m_defaults.boolean(key, true);
}

void GeneralSettingsModel::setFlag(const QString &key, bool on)
{
    m_defaults.setValue(key, UserDefaultsValue(on));
}

bool GeneralSettingsModel::opensDisplayOnStart() const { return flag(OpensDisplayOnStartKey); }
void GeneralSettingsModel::setOpensDisplayOnStart(bool on) { setFlag(OpensDisplayOnStartKey, on); }
bool GeneralSettingsModel::showsMenuBarExtra() const { return flag(ShowsMenuBarExtraKey); }
void GeneralSettingsModel::setShowsMenuBarExtra(bool on) { setFlag(ShowsMenuBarExtraKey, on); }
// Goes through the static reader so this model and every other reader share one default.
bool GeneralSettingsModel::commandAsControl() const { return commandAsControl(m_defaults); }
void GeneralSettingsModel::setCommandAsControl(bool on) { setFlag(CommandAsControlKey, on); }
bool GeneralSettingsModel::commandAsControl(const UserDefaults &defaults)
{
    return defaults.boolean(CommandAsControlKey, CommandAsControlDefault);
}

bool GeneralSettingsModel::capturesSystemKeys() const { return flag(CapturesSystemKeysKey); }
void GeneralSettingsModel::setCapturesSystemKeys(bool on) { setFlag(CapturesSystemKeysKey, on); }

QString GeneralSettingsModel::cloudImageMirror() const
{
    return m_defaults.text(CloudImageMirrorKey, QString());
}

void GeneralSettingsModel::setCloudImageMirror(const QString &text)
{
    // Stores and emits even when the text is unchanged.
    m_defaults.setValue(CloudImageMirrorKey, UserDefaultsValue(text));
    Q_EMIT mirrorsChanged();
}

QString GeneralSettingsModel::ubuntuPackageMirror() const
{
    return m_defaults.text(UbuntuPackageMirrorKey, QString());
}

void GeneralSettingsModel::setUbuntuPackageMirror(const QString &text)
{
    m_defaults.setValue(UbuntuPackageMirrorKey, UserDefaultsValue(text));
    Q_EMIT mirrorsChanged();
}

bool GeneralSettingsModel::showsMirrorWarning() const
{
    return DownloadMirrorPreferences::isInvalid(cloudImageMirror())
        || DownloadMirrorPreferences::isInvalid(ubuntuPackageMirror());
}

QString GeneralSettingsModel::mirrorWarningText()
{
    return tr("A mirror address must start with https:// and cannot contain a user name, password or query.");
}

void GeneralSettingsModel::setOpensAtLogin(bool on)
{
    // The cached state and its signal follow the click before the system call, so the switch moves
    // at once.
    if (on != m_opensAtLogin) {
        m_opensAtLogin = on;
        Q_EMIT opensAtLoginChanged(on);
    }
    // Compares with the live state, not the cache; when it already matches, nothing is written and
    // an earlier error stays set.
    if (m_loginItem.isEnabled() == on)
        return;
    try {
        // Only std::exception is caught here; any other throw leaves this method.
        m_loginItem.setEnabled(on);
    } catch (const std::exception &error) {
        setLoginItemError(ErrorInfo::from(error).description);
        // After a failure the cache takes whatever the login item now reports, and the signal
        // fires only when that differs from the state just set.
        const bool real = m_loginItem.isEnabled();
        if (real != m_opensAtLogin) {
            m_opensAtLogin = real;
            Q_EMIT opensAtLoginChanged(real);
        }
        return;
    }
    // An autostart entry needs no approval: once written it is in force.
    setLoginItemError(std::nullopt);
}

void GeneralSettingsModel::setLoginItemError(std::optional<QString> error)
{
    // An unchanged error, including nullopt over nullopt, emits nothing.
    if (error == m_loginItemError)
        return;
    m_loginItemError = std::move(error);
    Q_EMIT loginItemErrorChanged();
}

} // namespace halvane
