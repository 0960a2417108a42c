#!/usr/bin/env python3
"""Halvane guest agent.

Answers the host's requests on virtio socket port 59801: "ping", "exec" and "screenshot".
Each connection carries one request frame and gets one answer frame. A frame is two
segments, each a 4-byte big-endian length followed by that many bytes: a JSON head and a
blob of raw bytes (command output, PNG). An answer carries the "id" of its request, so a
host that gave up on a request can tell a late answer to it from the answer it waits for.

On a machine whose host has no virtio socket device it answers the same requests on the
virtio-serial port "com.halvane.guest-agent.0". That port is one stream for every request the
host sends: the agent holds it open and answers the frames in the order they come, since
the guest's kernel throws away whatever the host sent but nobody had read when the port is
closed.

Runs as root under systemd. Needs python3 3.7 or newer and nothing beyond its standard
library.
"""

import json
import os
import pwd
import shlex
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

AGENT_VERSION = 6
PROTOCOL_VERSION = 1
PORT = 59801
VMADDR_CID_ANY = 0xFFFFFFFF
MAX_SEGMENT = 64 * 1024 * 1024
MAX_EXEC_OUTPUT = MAX_SEGMENT
MAX_EXEC_STDERR = 1024 * 1024
DEFAULT_TIMEOUT = 60.0
# Below the host's 60 s screenshot time-out, so that the agent always answers first.
SCREENSHOT_BUDGET_SECONDS = 45
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
FB_DEVICE = "/dev/fb0"
FB_SYSFS = "/sys/class/graphics/fb0"

LISTEN_BACKLOG = 8
SOCKET_READ_LIMIT = 1024 * 1024
PIPE_READ_LIMIT = 65536
INSPECTION_TIMEOUT = 5
TOOL_TIMEOUT = 30
TOOL_MINIMUM_REMAINING = 2
READER_GRACE_SECONDS = 5
DEFAULT_PATH = "/usr/bin:/bin:/usr/sbin:/sbin"

# When set, the agent listens on this Unix socket instead of vsock. The host's stand-in for
# the virtio socket device uses it to run this very program as the guest side.
UNIX_SOCKET_VARIABLE = "HALVANE_GUEST_AGENT_UNIX_SOCKET"
# The virtio-serial port that stands in for the virtio socket; the variable names another
# device (tests).
SERIAL_PORT = "/dev/virtio-ports/com.halvane.guest-agent.0"
SERIAL_PORT_VARIABLE = "HALVANE_GUEST_AGENT_SERIAL_PORT"
# How long the serial loop waits before it looks for the host again.
SERIAL_RETRY_SECONDS = 0.2


class AgentError(Exception):
    pass


class Session(object):
    """A graphical session: user name, numeric user id, kind and X display."""

    def __init__(self, user, uid, kind, display):
        self.user = user
        self.uid = uid
        self.kind = kind
        self.display = display


class CommandResult(object):
    def __init__(self, exit_code, stdout, stderr, timed_out, truncated):
        self.exit_code = exit_code
        self.stdout = stdout
        self.stderr = stderr
        self.timed_out = timed_out
        self.truncated = truncated


class BoundedSink(object):
    """Keeps the first `limit` bytes written to it and remembers whether it dropped any."""

    def __init__(self, limit):
        self.limit = limit
        self.chunks = []
        self.size = 0
        self.dropped = False

    def add(self, data):
        room = self.limit - self.size
        if room > 0:
            piece = data[:room]
            self.chunks.append(piece)
            self.size += len(piece)
        if len(data) > max(room, 0):
            self.dropped = True

    def value(self):
        return b"".join(self.chunks)


# ---------------------------------------------------------------------------------------
# Frames


def read_exact(connection, count):
    chunks = []
    remaining = count
    while remaining > 0:
        chunk = connection.recv(min(remaining, SOCKET_READ_LIMIT))
        if not chunk:
            return None
        chunks.append(chunk)
        remaining -= len(chunk)
    return b"".join(chunks)


def read_segment(connection):
    prefix = read_exact(connection, 4)
    if prefix is None:
        return None
    (length,) = struct.unpack(">I", prefix)
    if length > MAX_SEGMENT:
        raise AgentError("segment of %d bytes exceeds the limit" % length)
    if length == 0:
        return b""
    return read_exact(connection, length)


def write_frame(connection, head, blob):
    head_bytes = json.dumps(head).encode("utf-8")
    connection.sendall(struct.pack(">I", len(head_bytes)) + head_bytes
                       + struct.pack(">I", len(blob)))
    if blob:
        connection.sendall(blob)


def failure_answer(error):
    return {"error": "Guest agent failure: %s" % error}


def answer_request(head):
    """The answer (head, blob) to one request head. Every failure is answered."""
    request = None
    try:
        request = json.loads(head.decode("utf-8"))
        answer, answer_blob = handle(request)
    except Exception as error:
        answer, answer_blob = failure_answer(error), b""
    if isinstance(request, dict) and "id" in request:
        answer = dict(answer)
        answer["id"] = request["id"]
    return answer, answer_blob


def serve_connection(connection):
    try:
        try:
            head = read_segment(connection)
            if head is None:
                return
            blob = read_segment(connection)
            if blob is None:
                return
            answer, answer_blob = answer_request(head)
            write_frame(connection, answer, answer_blob)
        except Exception as error:  # every failure is answered, as long as the peer listens
            try:
                write_frame(connection, failure_answer(error), b"")
            except Exception:
                pass
    finally:
        try:
            connection.close()
        except OSError:
            pass


def handle(request):
    op = request.get("op")
    if op == "ping":
        return ping_answer(), b""
    if op == "exec":
        command = request.get("command")
        if not command:
            return {"error": "Missing required argument: command"}, b""
        budget = request.get("timeoutSeconds")
        budget = float(budget) if budget else DEFAULT_TIMEOUT
        result = execute(command, request.get("user"), budget)
        answer = {
            "version": PROTOCOL_VERSION,
            "exitCode": result.exit_code,
            "stderr": result.stderr,
            "timedOut": result.timed_out,
            "outputTruncated": result.truncated,
        }
        return answer, result.stdout
    if op == "screenshot":
        answer, blob = capture_screenshot(request.get("user"))
        if "version" not in answer:
            versioned = {"version": PROTOCOL_VERSION}
            versioned.update(answer)
            answer = versioned
        return answer, blob
    return {"error": "Unknown operation: %s" % (op,)}, b""


# ---------------------------------------------------------------------------------------
# ping


def os_description():
    try:
        with open("/etc/os-release", encoding="utf-8", errors="replace") as release:
            for line in release:
                if line.startswith("PRETTY_NAME="):
                    return line[len("PRETTY_NAME="):].strip().strip('"')
    except OSError:
        pass
    return os.uname().sysname


def ping_answer():
    tool = None
    for name in ("grim", "scrot", "import"):
        if which(name):
            tool = name
            break
    if tool is None and framebuffer_geometry() is not None:
        tool = "framebuffer"
    session = graphical_session()
    return {
        "version": PROTOCOL_VERSION,
        "agentVersion": AGENT_VERSION,
        "os": os_description(),
        "pythonVersion": "%d.%d.%d" % tuple(sys.version_info[:3]),
        "screenshotTool": tool,
        "sessionUser": session.user if session else None,
    }


def which(name):
    search_path = os.environ.get("PATH")
    if search_path is None:
        search_path = DEFAULT_PATH
    for directory in search_path.split(os.pathsep):
        if not directory:
            continue
        candidate = os.path.join(directory, name)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


# ---------------------------------------------------------------------------------------
# exec


def drain(pipe, sink):
    # os.read returns whatever is there, so the last bytes of a command that hangs are
    # not held back waiting for a full buffer.
    descriptor = pipe.fileno()
    try:
        while True:
            data = os.read(descriptor, PIPE_READ_LIMIT)
            if not data:
                break
            sink.add(data)
    except OSError:
        pass
    finally:
        try:
            pipe.close()
        except OSError:
            pass


def execute(command, user, budget):
    if user:
        argv = ["su", "-", user, "-c", command]
    else:
        argv = ["/bin/sh", "-c", command]
    try:
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True)
    except OSError as error:
        return CommandResult(127, b"", error.strerror or str(error), False, False)

    output = BoundedSink(MAX_EXEC_OUTPUT)
    errors = BoundedSink(MAX_EXEC_STDERR)
    readers = [threading.Thread(target=drain, args=(process.stdout, output)),
               threading.Thread(target=drain, args=(process.stderr, errors))]
    for reader in readers:
        reader.daemon = True
        reader.start()

    deadline = time.monotonic() + budget
    timed_out = False
    try:
        process.wait(timeout=max(0.0, budget))
    except subprocess.TimeoutExpired:
        timed_out = True
    if not timed_out:
        # A background child that keeps the pipes open counts as still running.
        for reader in readers:
            reader.join(max(0.0, deadline - time.monotonic()))
            if reader.is_alive():
                timed_out = True
    if timed_out:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except OSError:
            try:
                process.kill()
            except OSError:
                pass
        process.wait()
        for reader in readers:
            reader.join(READER_GRACE_SECONDS)

    stderr_text = errors.value().decode("utf-8", "replace").strip()
    return CommandResult(process.returncode, output.value(), stderr_text, timed_out,
                         output.dropped)


# ---------------------------------------------------------------------------------------
# Graphical sessions


def run_inspection(argv):
    try:
        completed = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, timeout=INSPECTION_TIMEOUT)
    except (OSError, subprocess.SubprocessError):
        return ""
    if completed.returncode != 0:
        return ""
    return completed.stdout.decode("utf-8", "replace")


def loginctl_session():
    loginctl = which("loginctl")
    if not loginctl:
        return None
    for line in run_inspection([loginctl, "list-sessions", "--no-legend"]).splitlines():
        fields = line.split()
        if not fields:
            continue
        properties = {}
        for property_line in run_inspection([loginctl, "show-session", fields[0]]).splitlines():
            if "=" in property_line:
                key, value = property_line.split("=", 1)
                properties[key] = value
        kind = properties.get("Type", "")
        name = properties.get("Name", "")
        if kind not in ("wayland", "x11") or properties.get("Active") != "yes" or not name:
            continue
        try:
            uid = int(properties.get("User", ""))
        except ValueError:
            try:
                uid = pwd.getpwnam(name).pw_uid
            except KeyError:
                continue
        return Session(name, uid, kind, properties.get("Display", ""))
    return None


def scanned_session():
    try:
        entries = sorted(os.listdir("/run/user"))
    except OSError:
        return None
    for entry in entries:
        if not entry or any(c not in "0123456789" for c in entry):
            continue
        uid = int(entry)
        try:
            name = pwd.getpwuid(uid).pw_name
        except KeyError:
            continue
        try:
            names = os.listdir(os.path.join("/run/user", entry))
        except OSError:
            names = []
        if any(item.startswith("wayland-") for item in names):
            return Session(name, uid, "wayland", "")
        if os.path.exists("/tmp/.X11-unix/X0"):
            return Session(name, uid, "x11", ":0")
    return None


def graphical_session():
    return loginctl_session() or scanned_session()


# ---------------------------------------------------------------------------------------
# screenshot


def screenshot_success(tool, png):
    return {"version": PROTOCOL_VERSION, "exitCode": 0, "stderr": "", "tool": tool}, png


def wayland_display_names(runtime):
    try:
        names = sorted(name for name in os.listdir(runtime)
                       if name.startswith("wayland-") and not name.endswith(".lock"))
    except OSError:
        names = []
    return names or ["wayland-0"]


def xauthority_paths(session):
    runtime = "/run/user/%d" % session.uid
    candidates = [runtime + "/gdm/Xauthority", runtime + "/.mutter-Xwaylandauth"]
    try:
        candidates.append(os.path.join(pwd.getpwnam(session.user).pw_dir, ".Xauthority"))
    except KeyError:
        pass
    paths = [path for path in candidates if os.path.exists(path)]
    # An empty entry names no authority file: the tool then uses what the session has.
    paths.append("")
    return paths


def screenshot_candidates(session):
    runtime = "/run/user/%d" % session.uid
    candidates = []
    if session.kind != "x11" and which("grim"):
        for name in wayland_display_names(runtime):
            prefix = "XDG_RUNTIME_DIR=%s WAYLAND_DISPLAY=%s" % (shlex.quote(runtime),
                                                                shlex.quote(name))
            candidates.append(("grim", "%s grim -" % prefix))
    if session.kind != "wayland":
        display = session.display or ":0"
        has_scrot = which("scrot") is not None
        has_import = which("import") is not None
        for authority in xauthority_paths(session):
            prefix = "XDG_RUNTIME_DIR=%s DISPLAY=%s" % (shlex.quote(runtime), shlex.quote(display))
            if authority:
                prefix += " XAUTHORITY=%s" % shlex.quote(authority)
            if has_scrot:
                candidates.append(("scrot", "%s scrot -o /dev/stdout" % prefix))
            if has_import:
                candidates.append(("import", "%s import -window root png:-" % prefix))
    return candidates


def capture_screenshot(user):
    session = graphical_session()
    if user:
        try:
            uid = pwd.getpwnam(user).pw_uid
        except KeyError:
            return {"error": "No such user in the guest: %s" % user}, b""
        target = Session(user, uid, session.kind if session else "",
                         session.display if session else "")
    elif session is not None:
        target = session
    else:
        png, reason = capture_framebuffer()
        if png is not None:
            return screenshot_success("framebuffer", png)
        return {"error": "No active graphical session was found in the guest, and the kernel "
                         "framebuffer could not be read either (%s)." % reason}, b""

    candidates = screenshot_candidates(target)
    if not candidates:
        png, reason = capture_framebuffer()
        if png is not None:
            return screenshot_success("framebuffer", png)
        return {"error": "No screenshot tool is installed in the guest, and the kernel "
                         "framebuffer could not be read either (%s). Install grim (Wayland) or "
                         "scrot (X11), then try again." % reason}, b""

    # One budget for the whole request: with a wait per tool, three stuck tools would
    # outlast the host's time-out.
    deadline = time.monotonic() + SCREENSHOT_BUDGET_SECONDS
    notes = []
    for tool, command in candidates:
        remaining = deadline - time.monotonic()
        if remaining < TOOL_MINIMUM_REMAINING:
            notes.append("%s: skipped, out of time" % tool)
            continue
        result = execute(command, target.user, min(TOOL_TIMEOUT, remaining))
        if result.stdout.startswith(PNG_MAGIC):
            return screenshot_success(tool, result.stdout)
        notes.append("%s: exit %s %s" % (tool, result.exit_code, result.stderr or "(no stderr)"))

    png, reason = capture_framebuffer()
    if png is not None:
        return screenshot_success("framebuffer", png)
    notes.append("framebuffer: %s" % reason)
    return {"version": PROTOCOL_VERSION,
            "error": "Every screenshot attempt failed in the guest. " + "; ".join(notes)}, b""


# ---------------------------------------------------------------------------------------
# Kernel framebuffer (server guests without a display server)


def read_attribute(name):
    with open(os.path.join(FB_SYSFS, name), encoding="ascii") as attribute:
        return attribute.read().strip()


def framebuffer_geometry():
    try:
        width_text, height_text = read_attribute("virtual_size").split(",")
        width = int(width_text)
        height = int(height_text)
        depth = int(read_attribute("bits_per_pixel"))
    except (OSError, ValueError):
        return None
    if width <= 0 or height <= 0 or depth not in (16, 24, 32):
        return None
    stride = width * (depth // 8)
    try:
        declared = int(read_attribute("stride"))
        if declared >= stride:
            stride = declared
    except (OSError, ValueError):
        pass
    return width, height, depth, stride


def framebuffer_rows(data, width, height, depth, stride):
    pixel_bytes = depth // 8
    row_bytes = width * pixel_bytes
    rows = []
    for y in range(height):
        start = y * stride
        row = data[start:start + row_bytes]
        if len(row) < row_bytes:
            row = row + bytes(row_bytes - len(row))
        rgb = bytearray(width * 3)
        if depth == 32:
            rgb[0::3] = row[2::4]
            rgb[1::3] = row[1::4]
            rgb[2::3] = row[0::4]
        elif depth == 24:
            rgb[0::3] = row[2::3]
            rgb[1::3] = row[1::3]
            rgb[2::3] = row[0::3]
        else:
            for x in range(width):
                value = row[2 * x] | (row[2 * x + 1] << 8)
                rgb[3 * x] = ((value >> 11) & 0x1F) << 3
                rgb[3 * x + 1] = ((value >> 5) & 0x3F) << 2
                rgb[3 * x + 2] = (value & 0x1F) << 3
        rows.append(bytes(rgb))
    return rows


def png_chunk(kind, data):
    checksum = zlib.crc32(kind + data) & 0xFFFFFFFF
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", checksum)


def encode_png(width, height, rows):
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    raw = b"".join(b"\x00" + row for row in rows)
    return (PNG_MAGIC + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(raw, 6))
            + png_chunk(b"IEND", b""))


def capture_framebuffer():
    """Returns (png, None) or (None, reason)."""
    geometry = framebuffer_geometry()
    if geometry is None:
        return None, "no framebuffer at %s" % FB_SYSFS
    width, height, depth, stride = geometry
    wanted = height * stride
    try:
        chunks = []
        size = 0
        with open(FB_DEVICE, "rb") as device:
            while size < wanted:
                chunk = device.read(wanted - size)
                if not chunk:
                    break
                chunks.append(chunk)
                size += len(chunk)
        data = b"".join(chunks)
    except OSError as error:
        return None, "%s: %s" % (FB_DEVICE, error.strerror or error)
    if len(data) < stride:
        return None, "%s gave no pixels" % FB_DEVICE
    try:
        return encode_png(width, height, framebuffer_rows(data, width, height, depth, stride)), None
    except Exception as error:
        return None, "could not decode %d-bit framebuffer: %s" % (depth, error)


# ---------------------------------------------------------------------------------------


def listen():
    unix_path = os.environ.get(UNIX_SOCKET_VARIABLE)
    if unix_path:
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(unix_path)
        listener.listen(LISTEN_BACKLOG)
        sys.stderr.write("Halvane guest agent %d listening on %s\n" % (AGENT_VERSION, unix_path))
        return listener
    if not hasattr(socket, "AF_VSOCK"):
        return None
    listener = socket.socket(socket.AF_VSOCK, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((VMADDR_CID_ANY, PORT))
    listener.listen(LISTEN_BACKLOG)
    sys.stderr.write("Halvane guest agent %d listening on vsock port %d\n" % (AGENT_VERSION, PORT))
    return listener


class SerialConnection(object):
    """The guest's end of the serial port, read and written like a connected socket."""

    def __init__(self, descriptor):
        self.descriptor = descriptor

    def recv(self, size):
        return os.read(self.descriptor, size)

    def sendall(self, data):
        view = memoryview(data)
        while view:
            written = os.write(self.descriptor, view)
            view = view[written:]

    def close(self):
        os.close(self.descriptor)


class FrameBuffer(object):
    """Request frames taken one after another from the bytes of a stream."""

    def __init__(self):
        self.data = bytearray()

    def add(self, chunk):
        self.data += chunk

    def clear(self):
        del self.data[:]

    def take(self):
        """The next whole frame as (head, blob), or None while it is incomplete. Raises
        AgentError as soon as a segment announces more than the limit."""
        segments = []
        offset = 0
        for _ in range(2):
            if len(self.data) < offset + 4:
                return None
            (length,) = struct.unpack_from(">I", self.data, offset)
            if length > MAX_SEGMENT:
                raise AgentError("segment of %d bytes exceeds the limit" % length)
            if len(self.data) < offset + 4 + length:
                return None
            segments.append(bytes(self.data[offset + 4:offset + 4 + length]))
            offset += 4 + length
        del self.data[:offset]
        return segments[0], segments[1]


def serial_port_path():
    return os.environ.get(SERIAL_PORT_VARIABLE) or SERIAL_PORT


def serve_serial_stream(port):
    """Answers every request frame that comes on the open port until reading or writing it
    fails. The port is never let go in between: the kernel would throw away a request the
    host sent right behind the last answer, and the host would wait for it in vain."""
    frames = FrameBuffer()
    discarding = False
    while True:
        chunk = port.recv(SOCKET_READ_LIMIT)
        if not chunk:
            # No host is connected and nothing it sent is left unread. A frame it left half
            # sent will never be finished; the next host starts afresh.
            frames.clear()
            discarding = False
            time.sleep(SERIAL_RETRY_SECONDS)
            continue
        if discarding:
            continue
        frames.add(chunk)
        while True:
            try:
                frame = frames.take()
            except AgentError as error:
                # Where the next frame starts cannot be known: what this host sends until it
                # hangs up goes unread.
                write_frame(port, failure_answer(error), b"")
                frames.clear()
                discarding = True
                break
            if frame is None:
                break
            answer, answer_blob = answer_request(frame[0])
            write_frame(port, answer, answer_blob)


def serve_serial_port(path):
    while True:
        try:
            descriptor = os.open(path, os.O_RDWR | getattr(os, "O_CLOEXEC", 0))
        except OSError:
            time.sleep(1)
            continue
        port = SerialConnection(descriptor)
        try:
            serve_serial_stream(port)
        except Exception as error:
            # The port went away under the agent (the device was removed, for instance), or
            # serving it failed: either way the agent opens it again and goes on.
            sys.stderr.write("Serial port %s failed: %s\n" % (path, error))
            sys.stderr.flush()
        finally:
            try:
                port.close()
            except OSError:
                pass
        time.sleep(1)


def main():
    serial = serial_port_path()
    serves_serial = os.environ.get(UNIX_SOCKET_VARIABLE) is None and os.path.exists(serial)
    try:
        listener = listen()
    except OSError as error:
        # A guest without a virtio socket transport: the serial port is its way in.
        if not serves_serial:
            raise
        sys.stderr.write("No vsock listener (%s)\n" % error)
        listener = None
    if serves_serial:
        sys.stderr.write("Halvane guest agent %d serving %s\n" % (AGENT_VERSION, serial))
        worker = threading.Thread(target=serve_serial_port, args=(serial,))
        worker.daemon = True
        worker.start()
    if listener is None:
        if not serves_serial:
            sys.stderr.write("This Python build has no AF_VSOCK support.\n")
            return 1
        sys.stderr.flush()
        worker.join()
        return 0
    sys.stderr.flush()
    while True:
        try:
            connection, _ = listener.accept()
        except OSError:
            # Out of descriptors, for instance: wait a moment instead of spinning.
            time.sleep(0.1)
            continue
        worker = threading.Thread(target=serve_connection, args=(connection,))
        worker.daemon = True
        worker.start()


if __name__ == "__main__":
    sys.exit(main())
