#!/usr/bin/env python3
"""End-to-end: the client makes the server JVM's class-data archive and
uses it, without a flag from the user.

The first server of an output base dumps the archive when it exits; the next
start publishes it and the JVM maps it (seen in /proc/<pid>/maps). A dump cut
by a kill, an archive cut short (which the JVM would map and crash on) or
one of another install is never handed to the JVM: the command runs as
without sharing and a new dump is made. Neither making nor using an archive
restarts a running server, and --noclass_data_sharing leaves the flags out.
A new output root's first server maps the archive another root published.
"""

import glob
import os
import signal
import struct
import unittest

import common
from common import process_alive, wait_for

DUMP_FLAG = "-XX:ArchiveClassesAtExit="
USE_FLAG = "-XX:SharedArchiveFile="
VERIFY_FLAG = "-XX:+VerifySharedSpaces"
MAGIC = struct.pack("=I", 0xf00baba8)
RESTART_WARNING = "needs to be killed"


def sharing_flags(pid):
    return [a for a in common.cmdline(pid) or []
            if a.startswith(DUMP_FLAG) or a.startswith(USE_FLAG) or
            a == VERIFY_FLAG]


def maps(pid, path):
    """Whether process pid has `path` mapped."""
    with open("/proc/%d/maps" % pid) as f:
        return any(line.rstrip("\n").endswith(" " + path) for line in f)


def is_complete_dump(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == MAGIC
    except OSError:
        return False


class ClassSharingTest(common.SandboxTest):

    def server(self, startup=()):
        result = self.sandbox.run(["info", "server_pid"], startup=startup)
        self.assertRan(result)
        self.assertNotIn(RESTART_WARNING, result.stderr)
        return int(result.stdout)

    def stop(self, pid):
        self.assertRan(self.sandbox.run(["shutdown"]))
        wait_for(lambda: not process_alive(pid), what="server exit")

    def class_data(self):
        return os.path.join(self.sandbox.output_base(), "class_data")

    def listing(self):
        return sorted(os.listdir(self.class_data()))

    def dump_once(self):
        """Starts and stops the first server; returns the dump's path."""
        pid = self.server()
        (flag,) = sharing_flags(pid)
        self.assertTrue(flag.startswith(DUMP_FLAG), flag)
        dump = flag[len(DUMP_FLAG):]
        self.assertEqual(self.class_data(), os.path.dirname(dump))
        self.stop(pid)
        wait_for(lambda: is_complete_dump(dump), what="the dump")
        return dump

    def assert_uses(self, pid, archive):
        self.assertEqual([USE_FLAG + archive, VERIFY_FLAG], sharing_flags(pid))
        self.assertTrue(maps(pid, archive), "the JVM did not map " + archive)

    def test_made_once_then_used_by_every_later_start(self):
        dump = self.dump_once()
        self.assertEqual(0o700, os.stat(self.class_data()).st_mode & 0o777)
        size = os.path.getsize(dump)
        archive = dump[:-len(".dump")] + "-%d.jsa" % size
        pid = self.server()
        self.assert_uses(pid, archive)
        self.assertEqual([os.path.basename(archive)], self.listing())
        self.stop(pid)
        # No second dump: the next start maps the same file.
        pid = self.server()
        self.assert_uses(pid, archive)
        self.assertEqual([os.path.basename(archive)], self.listing())

    def test_no_restart_when_the_archive_appears_or_goes(self):
        first = self.server()
        self.assertTrue(sharing_flags(first)[0].startswith(DUMP_FLAG))
        # Still running, still dumping at its exit: reused as it is.
        self.assertEqual(first, self.server())
        self.stop(first)
        wait_for(lambda: any(is_complete_dump(os.path.join(
            self.class_data(), n)) for n in self.listing()), what="the dump")
        second = self.server()
        (archive,) = [f[len(USE_FLAG):] for f in sharing_flags(second)
                      if f.startswith(USE_FLAG)]
        # The archive goes (this start would dump again), or the user turns
        # sharing off: the running server fits all the same.
        os.unlink(archive)
        self.assertEqual(second, self.server())
        self.assertEqual(second, self.server(["--noclass_data_sharing"]))

    def test_unusable_files_cost_only_the_speed_up(self):
        dump = self.dump_once()
        with open(dump, "rb") as f:
            whole = f.read()
        key = os.path.basename(dump)[:-len(".dump")]
        published = key + "-%d.jsa" % len(whole)
        changed = bytearray(whole)
        changed[100000:100008] = b"\x5a\xa5" * 4
        # (case, file name, content, whether the client still hands it over)
        cases = [
            # What a kill -9 in the middle of the dump leaves: the JVM writes
            # the header last, so the first bytes are still zero.
            ("dump cut by a kill", key + ".dump",
             b"\0" * 4096 + whole[4096:len(whole) // 2], False),
            # The JVM maps an archive without checking its length: given
            # this file by hand it dies with a fatal error (the client ends
            # with 37, the server never started).
            ("archive cut short", published, whole[:len(whole) // 2], False),
            ("archive of another install or runtime",
             "0" * 32 + "-%d.jsa" % len(whole), whole, False),
            # Eight bytes changed inside: without the JVM's checksum test the
            # server is killed by SIGABRT before it is ready (exit 37); with
            # it, the JVM refuses the archive and starts without.
            ("archive changed inside", published, bytes(changed), True),
        ]
        for name, file_name, content, handed_over in cases:
            with self.subTest(name):
                for old in self.listing():
                    os.unlink(os.path.join(self.class_data(), old))
                path = os.path.join(self.class_data(), file_name)
                with open(path, "wb") as f:
                    f.write(content)
                os.chmod(path, 0o444)
                pid = self.server()
                expected = ([USE_FLAG + path, VERIFY_FLAG] if handed_over
                            else [DUMP_FLAG + dump])
                self.assertEqual(expected, sharing_flags(pid))
                if file_name.endswith(".jsa") and not handed_over:
                    self.assertFalse(os.path.exists(path))
                self.assertFalse(maps(pid, path))
                self.assertRan(self.sandbox.run(["version"]))
                os.killpg(pid, signal.SIGKILL)
                wait_for(lambda: not process_alive(pid), what="server exit")

    def test_killed_first_server_leaves_nothing_that_hurts(self):
        pid = self.server()
        dump = sharing_flags(pid)[0][len(DUMP_FLAG):]
        os.killpg(pid, signal.SIGKILL)
        wait_for(lambda: not process_alive(pid), what="server exit")
        pid = self.server()
        self.assertEqual([DUMP_FLAG + dump], sharing_flags(pid))

    def test_off_option_leaves_the_flags_out(self):
        pid = self.server(["--noclass_data_sharing"])
        self.assertEqual([], sharing_flags(pid))
        self.assertFalse(os.path.exists(self.class_data()))
        self.stop(pid)
        # The user's own archive flag wins over the client's.
        own = os.path.join(self.sandbox.root, "own.jsa")
        pid = self.server(["--host_jvm_args=" + DUMP_FLAG + own])
        self.assertEqual([DUMP_FLAG + own], sharing_flags(pid))

    def test_a_new_output_root_starts_with_the_archive_of_another(self):
        # Nothing is shared (nor made in the home directory) for a user
        # without a default output user root of their own.
        dump = self.dump_once()
        self.assertEqual([], os.listdir(self.sandbox.home))
        user_root = os.path.join(self.sandbox.home, ".cache", "quarn",
                                 "_quarn_" + self.sandbox.env()["USER"])
        os.makedirs(user_root, 0o700)
        first = self.server()
        (flag, _) = sharing_flags(first)
        archive = flag[len(USE_FLAG):]
        self.stop(first)
        shared = os.path.join(user_root, "class_data")
        self.assertEqual(0o700, os.stat(shared).st_mode & 0o777)
        linked = os.path.join(shared, os.path.basename(archive))
        self.assertTrue(os.path.samefile(archive, linked))
        old_root = self.sandbox.output_user_root
        jars = sorted(glob.glob(os.path.join(
            old_root, "install", "*", "_embedded_binaries", "**", "*.jar"),
            recursive=True))
        self.sandbox.output_user_root = os.path.join(self.sandbox.root, "new")
        # The new root's first server maps the shared archive, linked into
        # the root's own class_data; the JVM takes it (nothing to say in the
        # server's output), and nothing is dumped.
        pid = self.server()
        own = os.path.join(self.class_data(), os.path.basename(linked))
        self.assert_uses(pid, own)
        self.assertTrue(os.path.samefile(own, linked))
        self.assertEqual([os.path.basename(own)], self.listing())
        with open(os.path.join(self.sandbox.output_base(), "server",
                               "jvm.out"), errors="replace") as f:
            self.assertNotIn("shared archive", f.read())
        self.assertEqual(glob.glob(os.path.join(
            self.sandbox.output_user_root, "install", "*",
            "_embedded_binaries")), [os.readlink("/proc/%d/fd/3" % pid)])
        # What the JVM compares of each jar: the same size and time.
        for jar in jars:
            new = jar.replace(old_root, self.sandbox.output_user_root)
            self.assertEqual((os.stat(jar).st_size, os.stat(jar).st_mtime),
                             (os.stat(new).st_size, os.stat(new).st_mtime))
        self.assertTrue(os.path.isfile(dump[:-len(".dump")] + "-%d.jsa" %
                                       os.path.getsize(linked)))

    def test_expunge_removes_the_archive(self):
        self.dump_once()
        pid = self.server()
        self.assertTrue(sharing_flags(pid)[0].startswith(USE_FLAG))
        base = self.sandbox.output_base()
        self.assertRan(self.sandbox.run(["clean", "--expunge"]))
        wait_for(lambda: not process_alive(pid), what="server exit")
        self.assertFalse(os.path.exists(base))


if __name__ == "__main__":
    common.main()
