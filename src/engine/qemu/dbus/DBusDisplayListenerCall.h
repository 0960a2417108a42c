#pragma once

#include "engine/qemu/dbus/DBusMessage.h"

#include <QByteArray>
#include <QString>

#include <variant>

namespace halvane {

// What a method call that QEMU makes on the display listener asks for, with its arguments
// checked. Pure: it reads the message and nothing else (descriptors stay the caller's).
struct DBusDisplayListenerCall
{
    struct Scanout
    {
        quint32 width = 0, height = 0, stride = 0, format = 0;
        QByteArray data;
    };
    struct Update
    {
        qint32 x = 0, y = 0, width = 0, height = 0;
        quint32 stride = 0;
        QByteArray data;
    };
    struct Disable
    {
    };
    struct CursorDefine
    {
        qint32 width = 0, height = 0, hotX = 0, hotY = 0;
        QByteArray data;
    };
    struct MouseSet
    {
        bool visible = true;
    };
    struct ScanoutMap
    {
        int descriptorIndex = 0; // below the message's descriptor count
        quint32 offset = 0, width = 0, height = 0, stride = 0, format = 0;
    };
    struct UpdateMap
    {
    };
    // Properties "Get" of the listener's "Interfaces" (anything else is UnknownProperty).
    struct GetInterfaces
    {
    };
    // Properties "GetAll"; `listener` when the interface asked for is the listener's.
    struct GetAll
    {
        bool listener = false;
    };
    struct Ping
    {
    };
    // Arguments of the wrong number or types: "org.freedesktop.DBus.Error.InvalidArgs".
    struct InvalidArguments
    {
        QString message; // "Bad Scanout", …
    };
    // "org.freedesktop.DBus.Error.UnknownProperty".
    struct UnknownProperty
    {
    };
    struct UnknownMethod
    {
    };

    using Request = std::variant<Scanout, Update, Disable, CursorDefine, MouseSet, ScanoutMap,
                                 UpdateMap, GetInterfaces, GetAll, Ping, InvalidArguments,
                                 UnknownProperty, UnknownMethod>;

    static inline const QString listenerInterface = QStringLiteral("org.qemu.Display1.Listener");
    static inline const QString mapInterface =
        QStringLiteral("org.qemu.Display1.Listener.Unix.Map");
    static inline const QString propertiesInterface =
        QStringLiteral("org.freedesktop.DBus.Properties");
    static inline const QString peerInterface = QStringLiteral("org.freedesktop.DBus.Peer");

    // A call that names no interface is matched on its member alone against the listener's
    // own members; the properties and peer members need their interface. The path is never
    // looked at (QEMU calls "/org/qemu/Display1/Listener").
    static Request parse(const DBusMessage &message);
};

} // namespace halvane
