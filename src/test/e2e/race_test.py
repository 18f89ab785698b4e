#!/usr/bin/env python3
"""End-to-end: the seams between two clients, or a client and the files
below it, never cost a command, a server or disk space.

Each race is made deterministic: the test holds the output-base lock
itself while it removes the output base; the second command starts while
the first server is inside its exit (the server's exit-delay test hook);
an abandoned extraction directory is planted beside a real install base. A
server that never becomes ready, or dies while starting, is a fake Java
runtime whose launcher answers the version query and then misbehaves.
"""

import ctypes
import fcntl
import os
import shutil
import socket
import stat
import subprocess
import threading

import common
from common import process_alive, wait_for

EXIT_DELAY = "QUARN_TEST_SERVER_EXIT_DELAY_MILLIS"
START_TIMEOUT = "QUARN_TEST_SERVER_START_TIMEOUT_SECS"

# The fake launcher: "-version" is answered like a real one; otherwise it
# does what FAKE_SERVER says, as the server would run in its place.
FAKE_JAVA = """#!/bin/sh
if [ "$1" = "-version" ]; then
  echo 'openjdk version "21.0.2" 2024-01-16' >&2
  exit 0
fi
echo $$ > "$FAKE_SERVER_PID_FILE"
case "$FAKE_SERVER" in
  hang) exec sleep 600 ;;
  fail) echo "fake server: cannot start" >&2; exit 3 ;;
  silent) exit 1 ;;
  killed) kill -9 $$ ;;
  fill) cat /dev/zero > "$FAKE_SERVER_FILLER" 2>/dev/null
        echo "fake server: cannot start" || exit 1 ;;
esac
"""


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def refuses_connections(port):
    """True when nothing listens on 127.0.0.1:port any more."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return False
    except ConnectionRefusedError:
        return True


PR_SET_CHILD_SUBREAPER = 36


def adopt_orphans(on):
    """Makes this process the reaper of its orphaned descendants (or stops
    it): a daemon started below it then becomes its child, whose exit
    status it can read."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1 if on else 0, 0, 0, 0) != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, os.strerror(errno))


def parent_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


class Reaper(object):
    """Reaps the child pid as soon as it ends, as init would, and keeps how
    it ended: a zombie left unreaped would still look like a live server to
    a client."""

    def __init__(self, pid):
        self.pid = pid
        self.status = None
        self.thread = threading.Thread(target=self._wait, daemon=True)
        self.thread.start()

    def _wait(self):
        _, self.status = os.waitpid(self.pid, 0)

    def how_it_ended(self):
        self.thread.join(common.WAIT_TIMEOUT_SECS)
        if self.status is None:
            return "still running"
        if os.WIFSIGNALED(self.status):
            return "killed by signal %d" % os.WTERMSIG(self.status)
        return "exited with status %d" % os.WEXITSTATUS(self.status)


class RaceTest(common.SandboxTest):

    def version_output(self):
        result = self.sandbox.run(["version"])
        self.assertRan(result)
        return result.stdout

    def fake_javabase(self, mode):
        javabase = os.path.join(self.sandbox.root, "fake-jdk")
        os.makedirs(os.path.join(javabase, "bin"), exist_ok=True)
        launcher = os.path.join(javabase, "bin", "java")
        with open(launcher, "w") as f:
            f.write(FAKE_JAVA)
        os.chmod(launcher, 0o755)
        # What marks a directory as a Java runtime image.
        os.makedirs(os.path.join(javabase, "lib"), exist_ok=True)
        open(os.path.join(javabase, "lib", "modules"), "w").close()
        pid_file = os.path.join(self.sandbox.root, "fake-%s.pid" % mode)
        env = {"FAKE_SERVER": mode, "FAKE_SERVER_PID_FILE": pid_file}
        return ["--host_javabase=" + javabase], env, pid_file

    # ---- The lock ------------------------------------------------------

    def test_waiter_survives_removal_of_the_output_base(self):
        expected = self.version_output()
        base = self.sandbox.output_base()
        self.sandbox.kill_servers()
        lock = open(os.path.join(base, "lock"), "r+")
        fcntl.lockf(lock, fcntl.LOCK_EX, 4096, 0)
        err_path = os.path.join(self.sandbox.root, "waiter.err")
        with open(err_path, "wb") as err_file:
            waiter = self.sandbox.start(["version"], stderr=err_file)
        try:
            wait_for(lambda: "Waiting for it to complete" in
                     read(err_path), what="the waiter to block")
            shutil.rmtree(base)
        finally:
            lock.close()
        out, _ = waiter.communicate(timeout=common.COMMAND_TIMEOUT_SECS)
        err = read(err_path)
        self.assertEqual(0, waiter.returncode, err)
        self.assertEqual(expected, out.decode("latin-1"))
        self.assertTrue(os.path.isfile(os.path.join(base, "lock")))
        self.assertEqual(0o600, stat.S_IMODE(
            os.stat(os.path.join(base, "lock")).st_mode))

    # ---- A command beside a shutdown -----------------------------------

    def test_command_during_the_servers_exit_starts_a_new_server(self):
        env = {EXIT_DELAY: "4000"}
        expected = self.sandbox.run(["version"], env=env)
        self.assertRan(expected)
        old_pid = self.sandbox.server_pid()
        port = read(os.path.join(self.sandbox.output_base(), "server",
                                 "command_port")).rsplit(":", 1)[1]
        shutdown = self.sandbox.start(["shutdown"], env=env)
        try:
            wait_for(lambda: refuses_connections(int(port)),
                     what="the server to stop serving and delay its exit")
            self.assertTrue(process_alive(old_pid))
            result = self.sandbox.run(["version"], env=env)
        finally:
            shutdown.communicate(timeout=common.COMMAND_TIMEOUT_SECS)
        self.assertRan(result)
        self.assertEqual(expected.stdout, result.stdout)
        self.assertEqual(0, shutdown.returncode)
        wait_for(lambda: not process_alive(old_pid), what="old server exit")
        self.assertEqual(1, len(common.server_jvms(self.sandbox)))

    def test_server_inside_its_exit_is_waited_for_not_killed(self):
        # The old server has closed its port, asked to or idle, and is
        # finishing its exit: the next client must let it finish, not kill
        # it as non-responsive. This process adopts the servers to read how
        # the old one ended.
        adopt_orphans(True)
        self.addCleanup(adopt_orphans, False)
        env = {EXIT_DELAY: "3000"}
        rows = [("another client's shutdown", [], True),
                ("its idle time-out", ["--max_idle_secs=1"], False)]
        for row, startup, shut_down in rows:
            with self.subTest(row=row):
                self.sandbox.kill_servers()
                expected = self.sandbox.run(["version"], env=env,
                                            startup=startup)
                self.assertRan(expected)
                old_pid = self.sandbox.server_pid()
                self.assertEqual(os.getpid(), parent_of(old_pid), row)
                old_server = Reaper(old_pid)
                port = read(os.path.join(self.sandbox.output_base(), "server",
                                         "command_port")).rsplit(":", 1)[1]
                shutdown = (self.sandbox.start(["shutdown"], env=env)
                            if shut_down else None)
                try:
                    wait_for(lambda: refuses_connections(int(port)),
                             what="the server to stop serving and delay its "
                             "exit (%s)" % row)
                    self.assertTrue(process_alive(old_pid), row)
                    result = self.sandbox.run(["version"], env=env,
                                              startup=["--client_debug"])
                finally:
                    if shutdown:
                        shutdown.communicate(
                            timeout=common.COMMAND_TIMEOUT_SECS)
                new_pid = self.sandbox.server_pid()
                if new_pid != old_pid and parent_of(new_pid) == os.getpid():
                    Reaper(new_pid)
                self.assertRan(result)
                self.assertEqual(expected.stdout, result.stdout, row)
                if shutdown:
                    self.assertEqual(0, shutdown.returncode, row)
                self.assertNotIn("Killed", result.stderr, row)
                self.assertIn("CLIENT: The server (pid=%d) is going away; "
                              "waiting for it to exit" % old_pid,
                              result.stderr, row)
                self.assertEqual("exited with status 0",
                                 old_server.how_it_ended(), row)
                self.assertNotEqual(old_pid, new_pid, row)
                self.assertEqual([new_pid], common.server_jvms(self.sandbox),
                                 row)

    def test_commands_racing_a_shutdown_all_run(self):
        env = {EXIT_DELAY: "1500"}
        expected = self.sandbox.run(["version"], env=env)
        self.assertRan(expected)
        for round_number in range(6):
            self.assertRan(self.sandbox.run(["version"], env=env))
            shutdown = self.sandbox.start(["shutdown"], env=env)
            version = self.sandbox.start(["version"], env=env)
            out, err = version.communicate(
                timeout=common.COMMAND_TIMEOUT_SECS)
            shutdown.communicate(timeout=common.COMMAND_TIMEOUT_SECS)
            self.assertEqual(
                0, version.returncode,
                "round %d: %s" % (round_number, err.decode("latin-1")))
            self.assertEqual(expected.stdout, out.decode("latin-1"),
                             "round %d" % round_number)
            self.assertEqual(0, shutdown.returncode, "round %d" % round_number)

    # ---- Leftovers -----------------------------------------------------

    def test_abandoned_extraction_is_swept_at_the_next_server_start(self):
        self.assertRan(self.sandbox.run(["version"]))
        install_base = self.sandbox.install_base()
        reaped = subprocess.Popen(["true"])
        reaped.wait()
        dead = "%s.tmp.%d" % (install_base, reaped.pid)
        live = "%s.tmp.%d" % (install_base, os.getpid())
        for path in (dead, live):
            os.makedirs(os.path.join(path, "_embedded_binaries", "x"))
        # A warm command does not look at them.
        self.assertRan(self.sandbox.run(["version"]))
        self.assertTrue(os.path.isdir(dead))
        self.assertRan(self.sandbox.run(["shutdown"]))
        self.assertRan(self.sandbox.run(["version"]))
        self.assertFalse(os.path.exists(dead))
        self.assertTrue(os.path.isdir(live))

    def test_server_that_never_becomes_ready_is_ended(self):
        startup, env, pid_file = self.fake_javabase("hang")
        env[START_TIMEOUT] = "2"
        result = self.sandbox.run(["version"], startup=startup, env=env)
        self.assertEqual(37, result.returncode, repr(result))
        pid = int(read(pid_file))
        self.assertIn("Error: couldn't connect to server after 2 seconds; the "
                      "server process (pid=%d) that never became ready was "
                      "ended." % pid, result.stderr)
        self.assertFalse(process_alive(pid))

    def test_server_never_ready_is_ended_even_without_its_files(self):
        # The server directory loses the start-time record while the client
        # waits: the client still knows the process it started, ends it and
        # says so only once it is gone.
        startup, env, pid_file = self.fake_javabase("hang")
        env[START_TIMEOUT] = "2"
        client = self.sandbox.start(["version"], startup=startup, env=env)
        wait_for(lambda: os.path.exists(pid_file), what="the fake server")
        pid = int(read(pid_file))
        record = os.path.join(self.sandbox.output_base(), "server",
                              "server.starttime")
        wait_for(lambda: os.path.exists(record), what="its start record")
        os.unlink(record)
        _, err = client.communicate(timeout=common.COMMAND_TIMEOUT_SECS)
        self.assertEqual(37, client.returncode, err)
        self.assertIn("the server process (pid=%d) that never became ready "
                      "was ended." % pid, err.decode("latin-1"))
        self.assertFalse(process_alive(pid))

    # ---- A server that dies while starting -----------------------------

    def test_server_dead_before_ready_is_reported_truthfully(self):
        rows = [
            ("fail", "exited with status 3", "fake server: cannot start\n"),
            ("killed", "was killed by signal 9 (Killed)", None),
            ("silent", "exited with status 1", None),
        ]
        for mode, how, log in rows:
            startup, env, pid_file = self.fake_javabase(mode)
            result = self.sandbox.run(["version"], startup=startup, env=env)
            self.assertEqual(37, result.returncode, "%s: %r" % (mode, result))
            pid = int(read(pid_file))
            log_file = os.path.join(self.sandbox.output_base(), "server",
                                    "jvm.out")
            self.assertIn(
                "\nServer (pid=%d) %s before it was ready.\nServer presumed "
                "dead. Now printing '%s':\n" % (pid, how, log_file),
                result.stderr, mode)
            self.assertNotIn("unexpected pipe read status", result.stderr)
            if log is not None:
                # The whole log, then the one closing line.
                self.assertTrue(result.stderr.endswith(
                    log + "\nThe server could not be started; its log is "
                    "above.\n"), "%s: %r" % (mode, result.stderr))
            elif mode == "killed":
                # A signal, not the disk: no free-space advice.
                self.assertIn("'%s' is empty: a signal ended the server "
                              "before it wrote anything" % log_file,
                              result.stderr, mode)
                self.assertNotIn("free", result.stderr, mode)
            else:
                self.assertIn("'%s' is empty: the server wrote nothing before "
                              "it ended.\nThe file system of the output base "
                              % log_file, result.stderr, mode)

    def test_full_output_base_is_named_when_the_log_is_empty(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a tmpfs")
        mount = os.path.join(self.sandbox.root, "small")
        os.makedirs(mount)
        if subprocess.call(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs",
                            mount], stderr=subprocess.DEVNULL) != 0:
            self.skipTest("cannot mount a tmpfs here")
        self.addCleanup(subprocess.call, ["umount", "-l", mount])
        base = os.path.join(mount, "base")
        os.makedirs(os.path.join(base, "server"), mode=0o700)
        os.chmod(base, 0o755)
        # The disk fills up while the server starts: it cannot write a word
        # of its own log.
        startup, env, _ = self.fake_javabase("fill")
        env["FAKE_SERVER_FILLER"] = os.path.join(base, "filler")
        result = self.sandbox.run(
            ["version"], startup=startup + ["--output_base=" + base], env=env)
        self.assertEqual(37, result.returncode, repr(result))
        self.assertIn("is empty: the server wrote nothing before it ended.\n"
                      "The file system of the output base '%s' has " % base,
                      result.stderr)
        self.assertIn("bytes free, which is too little.", result.stderr)


if __name__ == "__main__":
    common.main()
