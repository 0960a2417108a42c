#!/usr/bin/python3
"""A stand-in for QEMU's D-Bus display, driven line by line, for the display client's tests.

  qemu_display_standin.py QMP_SOCKET [option...]

Listens on QMP_SOCKET as a QMP monitor (greeting, "qmp_capabilities", "getfd" taking the
descriptor that comes with the command, "add_client" with protocol "@dbus-display"), serves the
passed socket as a peer-to-peer GDBus server with the console, keyboard and mouse objects at
/org/qemu/Display1/Console_0, and on "RegisterListener" becomes the server of the listener
connection, as QEMU does.

Options: getfd-error, add-client-error, register-error, register-hold, uiinfo-refuse,
uiinfo-hold (no answer).

Reports on stdout, one line each:
  listening                   the QMP socket is bound
  qmp COMMAND                 a QMP command arrived (getfd: "qmp getfd fds=N")
  display-ready               the display connection is up
  listener-ready              the listener connection is up
  call INTERFACE MEMBER BODY FLAGS   a call on the display connection (BODY in GVariant text)
  reply TAG BODY | error TAG NAME MESSAGE   the answer to a listener call
  done TAG COUNT              every call of a burst has been answered
  closed display|listener     that connection ended
  ok TAG                      a command without an answer of its own is done

Commands on stdin:
  call TAG IFACE MEMBER GVARIANT [FD...]   a call to the listener; IFACE "-" for none; FD are
                                           names of memfds or "pipe"; body "()" for none
  scanout TAG W H STRIDE FORMAT BYTEHEX    "Scanout" with H*STRIDE bytes of the 4-byte pattern
  update TAG X Y W H STRIDE LENGTH BYTEHEX "Update" with LENGTH bytes of the pattern
  shm NAME SIZE                            a memfd of SIZE zero bytes
  fill TAG NAME OFFSET LENGTH BYTEHEX      writes the 4-byte pattern into a memfd
  burst TAG COUNT IFACE MEMBER GVARIANT    COUNT calls at once; "done TAG COUNT" at the end
  close-listener | close-display | quit
"""
import json
import os
import socket
import sys

import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

CAPS = Gio.DBusCapabilityFlags.UNIX_FD_PASSING
CONSOLE = "/org/qemu/Display1/Console_0"


def say(*parts):
    print(" ".join(str(p) for p in parts), flush=True)


def pattern(hexbytes, length):
    unit = bytes.fromhex(hexbytes)
    return (unit * (length // len(unit) + 1))[:length]


def bytes_variant(data):
    return GLib.Variant.new_from_bytes(GLib.VariantType("ay"), GLib.Bytes.new(data), True)


class StandIn:
    def __init__(self, path, options):
        self.options = set(options)
        self.loop = GLib.MainLoop()
        self.display = None
        self.listener = None
        self.shm = {}
        self.qmp_fds = {}
        self.qmp_buffer = b""
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(4)
        GLib.io_add_watch(self.server.fileno(), GLib.IO_IN, self.accept)
        GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, self.command)
        self.stdin_buffer = b""
        say("listening")

    # QMP ---------------------------------------------------------------------------------

    def accept(self, *_):
        client, _ = self.server.accept()
        self.qmp = client
        self.qmp_buffer = b""
        self.qmp_send({"QMP": {"version": {"qemu": {"major": 7, "minor": 2, "micro": 0},
                                           "package": ""}, "capabilities": []}})
        GLib.io_add_watch(client.fileno(), GLib.IO_IN | GLib.IO_HUP, self.qmp_read, client)
        return True

    def qmp_send(self, obj):
        try:
            self.qmp.sendall((json.dumps(obj) + "\r\n").encode())
        except OSError:
            pass

    def qmp_read(self, _fd, _cond, client):
        try:
            data, ancillary, _flags, _addr = client.recvmsg(65536, socket.CMSG_SPACE(16 * 4))
        except OSError:
            return False
        fds = []
        for level, kind, payload in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fds.extend(int.from_bytes(payload[i:i + 4], sys.byteorder)
                           for i in range(0, len(payload) - len(payload) % 4, 4))
        if not data:
            client.close()
            return False
        self.qmp_buffer += data
        while b"\n" in self.qmp_buffer:
            line, self.qmp_buffer = self.qmp_buffer.split(b"\n", 1)
            if line.strip():
                self.qmp_command(json.loads(line), fds)
                fds = []
        for fd in fds:
            os.close(fd)
        return True

    def qmp_command(self, request, fds):
        name = request.get("execute")
        ident = request.get("id")
        args = request.get("arguments", {})
        if name == "getfd":
            say("qmp getfd fds=%d" % len(fds))
            if "getfd-error" in self.options or not fds:
                for fd in fds:
                    os.close(fd)
                self.qmp_send({"error": {"class": "GenericError", "desc": "No file descriptor"},
                               "id": ident})
                return
            for fd in fds[1:]:
                os.close(fd)
            self.qmp_fds[args["fdname"]] = fds[0]
        else:
            say("qmp", name)
        if name == "add_client":
            if "add-client-error" in self.options:
                self.qmp_send({"error": {"class": "GenericError", "desc": "add_client refused"},
                               "id": ident})
                return
            fd = self.qmp_fds.pop(args["fdname"])
            self.qmp_send({"return": {}, "id": ident})
            self.serve_display(fd)
            return
        self.qmp_send({"return": {}, "id": ident})

    # Display connection -------------------------------------------------------------------

    def server_connection(self, fd, ready):
        stream = Gio.Socket.new_from_fd(fd).connection_factory_create_connection()

        def done(_source, result):
            try:
                ready(Gio.DBusConnection.new_finish(result))
            except GLib.Error as error:
                say("auth-failed", error.message)

        Gio.DBusConnection.new(stream, Gio.dbus_generate_guid(),
                               Gio.DBusConnectionFlags.AUTHENTICATION_SERVER
                               | Gio.DBusConnectionFlags.DELAY_MESSAGE_PROCESSING,
                               None, None, done)

    def serve_display(self, fd):
        def ready(conn):
            self.display = conn
            conn.connect("closed", lambda *_: self.closed("display"))
            conn.add_filter(self.display_filter)
            conn.start_message_processing()
            say("display-ready")
        self.server_connection(fd, ready)

    def closed(self, which):
        say("closed", which)
        if which == "display":
            self.display = None
        else:
            self.listener = None

    def display_filter(self, _conn, msg, incoming):
        if incoming and msg.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
            GLib.idle_add(self.display_call, msg)
            return None
        return msg

    def reply(self, msg, body=None):
        if msg.get_flags() & Gio.DBusMessageFlags.NO_REPLY_EXPECTED:
            return
        answer = Gio.DBusMessage.new_method_reply(msg)
        if body is not None:
            answer.set_body(body)
        self.display.send_message(answer, Gio.DBusSendMessageFlags.NONE)

    def fail(self, msg, name, text):
        if self.display is not None:
            self.display.send_message(Gio.DBusMessage.new_method_error_literal(msg, name, text),
                                      Gio.DBusSendMessageFlags.NONE)

    def display_call(self, msg):
        body = msg.get_body()
        text = body.print_(True) if body is not None else "()"
        member = msg.get_member()
        say("call", msg.get_interface(), member, text, int(msg.get_flags()))
        if msg.get_path() != CONSOLE:
            self.fail(msg, "org.freedesktop.DBus.Error.UnknownObject", "no such object")
        elif member == "RegisterListener":
            self.register(msg)
        elif member == "SetUIInfo":
            if "uiinfo-refuse" in self.options:
                self.fail(msg, "org.qemu.Display1.Error.Unsupported", "SetUIInfo is not supported")
            elif "uiinfo-hold" not in self.options:
                self.reply(msg)
        else:
            self.reply(msg)
        return False

    def register(self, msg):
        fdlist = msg.get_unix_fd_list()
        if "register-error" in self.options or fdlist is None:
            if fdlist is not None:
                for fd in fdlist.steal_fds():
                    os.close(fd)
            self.fail(msg, "org.qemu.Display1.Error.Failed", "registration refused")
            return
        fd = fdlist.get(msg.get_body().unpack()[0])
        if "register-hold" in self.options:
            self.held = (msg, fd)
            return
        self.reply(msg)

        def ready(conn):
            self.listener = conn
            conn.connect("closed", lambda *_: self.closed("listener"))
            conn.start_message_processing()
            say("listener-ready")
        self.server_connection(fd, ready)

    # Listener calls -----------------------------------------------------------------------

    def descriptors(self, names):
        fdlist = Gio.UnixFDList.new()
        for name in names:
            if name == "pipe":
                read_end, write_end = os.pipe()
                fdlist.append(read_end)
                os.close(read_end)
                os.close(write_end)
            else:
                fdlist.append(self.shm[name])
        return fdlist

    def listener_call(self, tag, interface, member, body, fdnames=(), on_done=None):
        msg = Gio.DBusMessage.new_method_call(None, "/org/qemu/Display1/Listener",
                                              None if interface == "-" else interface, member)
        if body is not None:
            msg.set_body(body)
        if fdnames:
            msg.set_unix_fd_list(self.descriptors(fdnames))

        def answered(conn, result):
            try:
                answer = conn.send_message_with_reply_finish(result)
            except GLib.Error as error:
                say("failed", tag, error.message)
                if on_done:
                    on_done()
                return
            reply_body = answer.get_body()
            text = reply_body.print_(True) if reply_body is not None else "()"
            if answer.get_message_type() == Gio.DBusMessageType.ERROR:
                say("error", tag, answer.get_error_name(),
                    reply_body.unpack()[0] if reply_body is not None else "")
            elif on_done is None:
                say("reply", tag, text)
            if on_done:
                on_done()

        if self.listener is None:
            say("failed", tag, "no listener")
            return
        self.listener.send_message_with_reply(msg, Gio.DBusSendMessageFlags.NONE, 20000, None,
                                              answered)

    def command(self, _fd, condition):
        chunk = os.read(sys.stdin.fileno(), 65536)
        if not chunk:
            self.loop.quit()
            return False
        self.stdin_buffer += chunk
        while b"\n" in self.stdin_buffer:
            line, self.stdin_buffer = self.stdin_buffer.split(b"\n", 1)
            if line.strip():
                self.run(line.decode())
        return True

    def run(self, line):
        words = line.split(" ")
        verb = words[0]
        if verb == "call":
            tag, interface, member = words[1:4]
            rest = words[4:]
            fdnames = []
            while rest and not rest[-1].endswith(")"):
                fdnames.insert(0, rest.pop())
            text = " ".join(rest)
            body = None if text == "()" else GLib.Variant.parse(None, text, None, None)
            self.listener_call(tag, interface, member, body, fdnames)
        elif verb == "scanout":
            tag, w, h, stride, fmt, hexbytes = words[1:7]
            w, h, stride, fmt = int(w), int(h), int(stride), int(fmt, 0)
            body = GLib.Variant.new_tuple(GLib.Variant("u", w), GLib.Variant("u", h),
                                          GLib.Variant("u", stride), GLib.Variant("u", fmt),
                                          bytes_variant(pattern(hexbytes, h * stride)))
            self.listener_call(tag, "org.qemu.Display1.Listener", "Scanout", body)
        elif verb == "update":
            tag = words[1]
            x, y, w, h, stride, length = (int(v) for v in words[2:8])
            body = GLib.Variant.new_tuple(GLib.Variant("i", x), GLib.Variant("i", y),
                                          GLib.Variant("i", w), GLib.Variant("i", h),
                                          GLib.Variant("u", stride), GLib.Variant("u", 0x20020888),
                                          bytes_variant(pattern(words[8], length)))
            self.listener_call(tag, "org.qemu.Display1.Listener", "Update", body)
        elif verb == "shm":
            fd = os.memfd_create(words[1], os.MFD_CLOEXEC)
            os.ftruncate(fd, int(words[2]))
            self.shm[words[1]] = fd
        elif verb == "fill":
            tag, name, offset, length, hexbytes = words[1:6]
            os.pwrite(self.shm[name], pattern(hexbytes, int(length)), int(offset))
            say("ok", tag)
        elif verb == "burst":
            tag, count, interface, member = words[1:5]
            count = int(count)
            text = " ".join(words[5:])
            body = None if text == "()" else GLib.Variant.parse(None, text, None, None)
            remaining = [count]

            def one_done():
                remaining[0] -= 1
                if remaining[0] == 0:
                    say("done", tag, count)
            for _ in range(count):
                self.listener_call(tag, interface, member, body, (), one_done)
        elif verb == "close-listener":
            if self.listener is not None:
                self.listener.close_sync(None)
        elif verb == "close-display":
            if self.display is not None:
                self.display.close_sync(None)
        elif verb == "quit":
            self.loop.quit()
        else:
            say("unknown-command", verb)


def main():
    standin = StandIn(sys.argv[1], sys.argv[2:])
    standin.loop.run()


if __name__ == "__main__":
    main()
