#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace halvane {

class UserDefaults;

// The plain preferences of the General tab, bound live to the user defaults (each change is
// written at once; a missing key reads as its default, nothing is registered), and the
// "Open Halvane at login" switch over the autostart entry. GUI thread only.
class GeneralSettingsModel final : public QObject
{
    Q_OBJECT

public:
    static inline const QString OpensDisplayOnStartKey = QStringLiteral("HalvaneOpensDisplayOnStart");
    static inline const QString ShowsMenuBarExtraKey = QStringLiteral("HalvaneShowsMenuBarExtra");
    static inline const QString CommandAsControlKey = QStringLiteral("HalvaneWindowsCommandAsControl");
    // Off: on a Linux keyboard Ctrl is Ctrl, and Super stays the Windows key unless the user
    // asks otherwise.
    static constexpr bool CommandAsControlDefault = false;
    static inline const QString CapturesSystemKeysKey = QStringLiteral("HalvaneCapturesSystemKeys");
    static inline const QString CloudImageMirrorKey = QStringLiteral("HalvaneCloudImageMirror");
    static inline const QString UbuntuPackageMirrorKey = QStringLiteral("HalvaneUbuntuPackageMirror");

    // The login item as the switch sees it; the autostart entry when empty.
    struct LoginItemControl
    {
        std::function<bool()> isEnabled;
        // Throws when the change fails.
        std::function<void(bool enabled)> setEnabled;
    };

    // `defaults` must outlive the model. The login item's state is read once, here.
    explicit GeneralSettingsModel(UserDefaults &defaults, LoginItemControl loginItem = {}, QObject *parent = nullptr);

    bool opensDisplayOnStart() const;
    void setOpensDisplayOnStart(bool on);
    bool showsMenuBarExtra() const;
    void setShowsMenuBarExtra(bool on);
    bool commandAsControl() const;
    void setCommandAsControl(bool on);
    // What every reader of the Super-as-Ctrl choice sees: the stored Boolean, else the default.
    static bool commandAsControl(const UserDefaults &defaults);
    bool capturesSystemKeys() const;
    void setCapturesSystemKeys(bool on);

    // Stored exactly as typed, invalid or not; consumers validate again when they read.
    QString cloudImageMirror() const;
    void setCloudImageMirror(const QString &text);
    QString ubuntuPackageMirror() const;
    void setUbuntuPackageMirror(const QString &text);
    // One warning for either field holding an unusable address.
    bool showsMirrorWarning() const;
    static QString mirrorWarningText();

    bool opensAtLogin() const { return m_opensAtLogin; }
    std::optional<QString> loginItemError() const { return m_loginItemError; }
    // The switch moved: changes the login item unless it already is as asked. A failure shows
    // the error and turns the switch back to the real state.
    void setOpensAtLogin(bool on);

Q_SIGNALS:
    void mirrorsChanged();
    void opensAtLoginChanged(bool on);
    void loginItemErrorChanged();

private:
    // The display and tray switches, on unless stored otherwise.
    bool flag(const QString &key) const;
    void setFlag(const QString &key, bool on);
    void setLoginItemError(std::optional<QString> error);

    UserDefaults &m_defaults;
    LoginItemControl m_loginItem;
    bool m_opensAtLogin = false;
    std::optional<QString> m_loginItemError;
};

} // namespace halvane
