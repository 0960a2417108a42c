#!/usr/bin/python3
"""GLib's own D-Bus as the peer of the D-Bus connection tests.

  glib_peer.py read        stdin: one hex message per line; stdout: one JSON line per
                           message, GLib's reading of it (or its error)
  glib_peer.py write       stdin: one GVariant text per line (a tuple); stdout: the hex of a
                           method call carrying it as the body, serialised by GLib
  glib_peer.py serve FD [anonymous]
                           serves the connected socket FD as the server side of a
                           peer-to-peer GDBus connection (see handle() for the methods);
                           stdout: "ready" once GLib is loaded
"""
import json
import os
import sys

import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

CAPS = Gio.DBusCapabilityFlags.UNIX_FD_PASSING


def oracle_read():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            msg = Gio.DBusMessage.new_from_blob(bytes.fromhex(line), CAPS)
            body = msg.get_body()
            out = {
                "type": int(msg.get_message_type()),
                "flags": int(msg.get_flags()),
                "serial": msg.get_serial(),
                "path": msg.get_path(),
                "interface": msg.get_interface(),
                "member": msg.get_member(),
                "error": msg.get_error_name(),
                "replySerial": msg.get_reply_serial(),
                "signature": msg.get_signature(),
                "fds": msg.get_num_unix_fds(),
                "body": body.print_(True) if body is not None else None,
            }
        except GLib.Error as error:
            out = {"failed": error.message}
        print(json.dumps(out), flush=True)


def oracle_write():
    for line in sys.stdin:
        line = line.rstrip("\n")
        if not line:
            continue
        msg = Gio.DBusMessage.new_method_call(None, "/org/halvane/Test", "org.halvane.Test",
                                              "Echo")
        msg.set_serial(7)
        msg.set_body(GLib.Variant.parse(None, line, None, None))
        print(msg.to_blob(CAPS).hex(), flush=True)


def memfd_with(text):
    fd = os.memfd_create("glib-peer", 0)
    os.write(fd, text.encode())
    fdlist = Gio.UnixFDList.new()
    fdlist.append(fd)
    os.close(fd)
    return fdlist


class Server:
    def __init__(self, fd, anonymous):
        self.loop = GLib.MainLoop()
        self.held = []
        sock = Gio.Socket.new_from_fd(fd)
        stream = sock.connection_factory_create_connection()
        observer = Gio.DBusAuthObserver.new()
        if anonymous:
            observer.connect("allow-mechanism", lambda _o, mech: mech == "ANONYMOUS")
        # Without the delay GDBus dispatches from the moment the handshake ends, and a call that
        # arrives before the filter below is in place is answered "Object does not exist".
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_SERVER
                 | Gio.DBusConnectionFlags.DELAY_MESSAGE_PROCESSING)
        if anonymous:
            flags |= Gio.DBusConnectionFlags.AUTHENTICATION_ALLOW_ANONYMOUS
        self.conn = Gio.DBusConnection.new_sync(stream, Gio.dbus_generate_guid(), flags,
                                                observer, None)
        self.conn.connect("closed", lambda *_: self.loop.quit())
        self.conn.add_filter(self.filter)
        self.conn.start_message_processing()

    def filter(self, _conn, msg, incoming):
        if incoming and msg.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
            GLib.idle_add(self.handle, msg)
            return None
        return msg

    def send(self, msg):
        self.conn.send_message(msg, Gio.DBusSendMessageFlags.NONE)

    def reply(self, call, body=None, fdlist=None):
        reply = Gio.DBusMessage.new_method_reply(call)
        if body is not None:
            reply.set_body(body)
        if fdlist is not None:
            reply.set_unix_fd_list(fdlist)
        self.send(reply)

    def handle(self, msg):
        member = msg.get_member()
        body = msg.get_body()
        args = body.unpack() if body is not None else ()
        if member == "Echo":
            self.reply(msg, body, msg.get_unix_fd_list())
        elif member == "Serial":
            self.reply(msg, GLib.Variant("(u)", (msg.get_serial(),)))
        elif member == "Fail":
            self.send(Gio.DBusMessage.new_method_error_literal(
                msg, "org.halvane.Test.Failure", "it failed"))
        elif member == "FailWithNumber":
            error = Gio.DBusMessage.new_method_error_literal(msg, "org.halvane.Test.Numbered", "")
            error.set_body(GLib.Variant("(u)", (7,)))
            self.send(error)
        elif member == "MakeFD":
            self.reply(msg, GLib.Variant("(h)", (0,)), memfd_with(args[0]))
        elif member == "ReadFD":
            fd = msg.get_unix_fd_list().get(args[0])
            os.lseek(fd, 0, os.SEEK_SET)
            text = os.read(fd, 4096).decode()
            os.close(fd)
            self.reply(msg, GLib.Variant("(s)", (text,)))
        elif member == "Hold":
            self.held.append(msg)
        elif member == "Release":
            for held in self.held:
                self.reply(held, GLib.Variant("(h)", (0,)), memfd_with("late"))
            self.held = []
            self.reply(msg)
        elif member == "Emit":
            signal = Gio.DBusMessage.new_signal("/org/halvane/Test", "org.halvane.Test", "Changed")
            signal.set_body(GLib.Variant("(h)", (0,)))
            signal.set_unix_fd_list(memfd_with("signal"))
            self.send(signal)
            self.reply(msg)
        elif member == "CallBack":
            self.call_back(msg, args[0], args[1], args[2])
        else:
            self.send(Gio.DBusMessage.new_method_error_literal(
                msg, "org.freedesktop.DBus.Error.UnknownMethod", "no " + str(member)))
        return False

    def call_back(self, original, member, no_reply, text):
        call = Gio.DBusMessage.new_method_call(None, "/org/halvane/Listener",
                                               "org.halvane.Listener", member)
        call.set_body(GLib.Variant("(s)", (text,)))
        call.set_unix_fd_list(memfd_with("from peer"))
        if no_reply:
            call.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED)
            self.send(call)
            self.reply(original, GLib.Variant("(s)", ("sent",)))
            return

        def done(conn, result):
            try:
                answer = conn.send_message_with_reply_finish(result)
                if answer.get_message_type() == Gio.DBusMessageType.ERROR:
                    body = answer.get_body()
                    text = body.unpack()[0] if body is not None else ""
                    summary = "error %s %s" % (answer.get_error_name(), text)
                else:
                    body = answer.get_body()
                    summary = "return " + (body.print_(True) if body is not None else "()")
            except GLib.Error as error:
                summary = "failed " + error.message
            self.reply(original, GLib.Variant("(s)", (summary,)))

        self.conn.send_message_with_reply(call, Gio.DBusSendMessageFlags.NONE, 5000, None,
                                          done)


def main():
    mode = sys.argv[1]
    if mode == "read":
        oracle_read()
    elif mode == "write":
        oracle_write()
    elif mode == "serve":
        # GLib's import is slow on a busy machine; the client's time limit starts after this.
        print("ready", flush=True)
        server = Server(int(sys.argv[2]), len(sys.argv) > 3 and sys.argv[3] == "anonymous")
        server.loop.run()
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
