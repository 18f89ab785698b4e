"""Helpers of the fault and load end-to-end tests.

They break things on purpose from outside the client: they read a client's
output as it arrives (to act while a command is running), watch the state
of processes, hold loopback listeners that record whether anything
connected to them, start unrelated processes that must survive the client,
and build malformed install archives from the bare client and the server
jars of the build tree.

Paths of the build tree are derived from QUARN_BINARY (the shipped client
lies in the build tree, beside the bare client); each can be overridden:
  QUARN_BARE_BINARY    the client without its install archive
  QUARN_ZIPPER         the packer tool
  QUARN_INSTALL_JARS   the list of server jars, one path a line, the first
                       one the server jar itself
"""

import os
import select
import signal
import socket
import struct
import subprocess
import time
import zlib

import common

# What a sanitizer build prints when it finds a fault; a client's standard
# error must never contain it.
SANITIZER_MARKS = ("AddressSanitizer", "runtime error:", "LeakSanitizer")

# ---- Reading a running client's output ---------------------------------


class StreamReader(object):
    """Collects what a pipe delivers, without ever blocking forever."""

    def __init__(self, pipe):
        self.fd = pipe.fileno()
        os.set_blocking(self.fd, False)
        self.data = b""
        self.closed = False

    def _pump(self, timeout):
        if self.closed:
            return
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return
        chunk = os.read(self.fd, 65536)
        if chunk:
            self.data += chunk
        else:
            self.closed = True

    def wait_for(self, text, timeout=common.WAIT_TIMEOUT_SECS):
        """Returns once `text` (bytes) has arrived; fails after timeout."""
        deadline = time.monotonic() + timeout
        while text not in self.data:
            left = deadline - time.monotonic()
            if left <= 0 or self.closed:
                raise AssertionError("%r did not arrive; got %r" %
                                     (text, self.data))
            self._pump(min(left, 0.5))

    def read_to_end(self, timeout=common.COMMAND_TIMEOUT_SECS):
        deadline = time.monotonic() + timeout
        while not self.closed:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("stream did not end; got %r" % self.data)
            self._pump(min(left, 0.5))
        return self.data


def finish(proc, timeout=common.COMMAND_TIMEOUT_SECS):
    """Waits for a client a test started and returns its exit code; kills
    it first when it outlives the bound."""
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError("client pid %d did not end in %ds" %
                             (proc.pid, timeout))


def kill_if_running(proc):
    """Ends a client a test started, whatever state the test left, and
    closes its pipes."""
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    for stream in (proc.stdout, proc.stderr):
        if stream is not None:
            stream.close()


# ---- Processes -----------------------------------------------------------


def process_state(pid):
    """The one-letter state of pid from /proc (R, S, T, Z...), or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def jvms_of(sandbox):
    """Pids of the live server JVMs whose command line names the sandbox's
    output user root."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        args = common.cmdline(int(name))
        if (args and any(sandbox.output_user_root in a for a in args) and
                any(a.startswith("--install_md5=") for a in args) and
                common.process_alive(int(name))):
            pids.append(int(name))
    return sorted(pids)


def kill_sandbox_jvms(sandbox):
    """Kills the group of every server JVM of the sandbox, stopped ones
    included: the safety net for servers that a failing test left behind
    and no pid file names any more."""
    for pid in jvms_of(sandbox):
        try:
            os.kill(pid, signal.SIGCONT)
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass
        wait_until_gone(pid, "a left-over server's exit")


def wait_until_gone(pid, what="process exit"):
    common.wait_for(lambda: not common.process_alive(pid), what=what)


class Bystander(object):
    """An unrelated long-running process (a `sleep`) that a test hands to
    the client as if it were something else; it must come through unharmed.
    With own_group it leads its own process group, so that even a kill of
    the whole group would reach it."""

    def __init__(self, own_group):
        self.proc = subprocess.Popen(["sleep", "600"],
                                     start_new_session=own_group)
        self.pid = self.proc.pid

    def unharmed(self):
        """True when it is still running and not stopped."""
        return self.proc.poll() is None and process_state(self.pid) in (
            "S", "R", "D")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


# ---- Loopback listeners ----------------------------------------------------


class Listener(object):
    """A socket that accepts nothing by itself: whoever connects stays in
    its backlog, so `was_contacted` can tell afterwards whether anybody
    tried. It never answers, so a client that does talk to it waits for its
    own deadline."""

    def __init__(self, family=socket.AF_INET, path=None):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        if family == socket.AF_UNIX:
            self.sock.bind(path)
            self.address = path
        else:
            self.sock.bind(("127.0.0.1", 0))
            self.address = self.sock.getsockname()
        self.sock.listen(16)
        self.sock.setblocking(False)
        self.accepted = []

    @property
    def port(self):
        return self.address[1]

    def was_contacted(self):
        try:
            conn, _ = self.sock.accept()
        except BlockingIOError:
            return bool(self.accepted)
        self.accepted.append(conn)
        return True

    def close(self):
        for conn in self.accepted:
            conn.close()
        self.sock.close()


# ---- Install archives ----------------------------------------------------


def build_dir():
    """The build tree that holds QUARN_BINARY: the nearest directory above
    it with a CMakeCache.txt."""
    path = os.path.dirname(os.path.realpath(common.binary()))
    while path != "/":
        if os.path.exists(os.path.join(path, "CMakeCache.txt")):
            return path
        path = os.path.dirname(path)
    raise AssertionError("no build tree above %s" % common.binary())


def _existing(env_name, default):
    path = os.environ.get(env_name) or default
    if not os.path.exists(path):
        raise AssertionError("%s not found at %s (set %s)" %
                             (env_name, path, env_name))
    return path


def bare_client():
    return _existing(
        "QUARN_BARE_BINARY",
        os.path.join(os.path.dirname(common.binary()), "quarn-bare"))


def zipper():
    return _existing("QUARN_ZIPPER",
                     os.path.join(build_dir(), "zip", "zipper"))


def install_entries():
    """(entry name, path) of every server jar, the server jar first, named
    relative to the directory of the jar list as the server's class path
    expects."""
    listing = _existing(
        "QUARN_INSTALL_JARS",
        os.path.join(build_dir(), "server", "install-jars.txt"))
    stage = os.path.dirname(listing)
    with open(listing) as f:
        jars = [line.strip() for line in f if line.strip()]
    return [(os.path.relpath(jar, stage), jar) for jar in jars]


def pack(out, entries, work_dir):
    """Writes `out`: the bare client followed by an archive of `entries`
    ((name, path) pairs, in order), made by the packer tool. Returns the
    offset at which the archive starts."""
    args = [zipper(), "c", "--prefix=" + bare_client(), out] + [
        "%s=%s" % (name, path) for name, path in entries]
    result = subprocess.run(args, cwd=work_dir, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=120)
    if result.returncode != 0:
        raise AssertionError("zipper failed: %s" % result.stdout.decode())
    return os.path.getsize(bare_client())


def write_file(path, content):
    with open(path, "wb") as f:
        f.write(content)
    return path


# ---- Zip structure -------------------------------------------------------

EOCD_SIGNATURE = b"PK\x05\x06"
CENTRAL_SIGNATURE = b"PK\x01\x02"
LOCAL_SIGNATURE = b"PK\x03\x04"


class CentralEntry(object):
    """One central-directory record, parsed from and written back to its
    bytes; offsets count from the start of the archive."""

    def __init__(self, raw):
        self.fixed = bytearray(raw[:46])
        (self.name_length, self.extra_length,
         self.comment_length) = struct.unpack("<HHH", raw[28:34])
        end = 46 + self.name_length
        self.name = bytes(raw[46:end])
        self.rest = bytes(raw[end:end + self.extra_length +
                              self.comment_length])

    @property
    def size(self):
        return 46 + len(self.name) + len(self.rest)

    def get(self, offset, fmt):
        return struct.unpack_from(fmt, self.fixed, offset)[0]

    def set(self, offset, fmt, value):
        struct.pack_into(fmt, self.fixed, offset, value)

    local_offset = property(lambda self: self.get(42, "<I"),
                            lambda self, v: self.set(42, "<I", v))

    def to_bytes(self):
        self.set(28, "<H", len(self.name))
        return bytes(self.fixed) + self.name + self.rest


class Archive(object):
    """A packed client split into the prefix, the local part of the
    archive, the central directory and its end record, for editing."""

    def __init__(self, data, archive_start):
        self.start = archive_start
        eocd_at = data.rindex(EOCD_SIGNATURE)
        self.eocd = bytearray(data[eocd_at:])
        count, cd_size, cd_offset = struct.unpack_from("<HII", self.eocd, 10)
        cd_at = archive_start + cd_offset
        self.prefix = data[:archive_start]
        self.local = data[archive_start:cd_at]
        self.entries = []
        at = cd_at
        for _ in range(count):
            entry = CentralEntry(data[at:])
            self.entries.append(entry)
            at += entry.size

    def to_bytes(self, cd_offset=None):
        """The whole file; the end record's counts, directory size and
        directory offset are those of the edited entries, the offset
        unless given."""
        central = b"".join(e.to_bytes() for e in self.entries)
        eocd = bytearray(self.eocd)
        n = len(self.entries)
        struct.pack_into("<HHII", eocd, 8, n, n, len(central),
                         len(self.local) if cd_offset is None else cd_offset)
        return self.prefix + self.local + central + bytes(eocd)


def local_entry(name, content, deflate=True):
    """A local header with its data (no data descriptor) and the matching
    central-directory record, offset 0 (the caller relocates it)."""
    crc = zlib.crc32(content) & 0xffffffff
    if deflate:
        compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
        data = compressor.compress(content) + compressor.flush()
        method = 8
    else:
        data, method = content, 0
    local = struct.pack("<4sHHHHHIIIHH", LOCAL_SIGNATURE, 20, 0, method, 0,
                        0x21, crc, len(data), len(content), len(name),
                        0) + name + data
    central = struct.pack("<4sHHHHHHIIIHHHHHII", CENTRAL_SIGNATURE, 0x31e,
                          20, 0, method, 0, 0x21, crc, len(data),
                          len(content), len(name), 0, 0, 0, 0,
                          0o100755 << 16, 0) + name
    return local, CentralEntry(central)
