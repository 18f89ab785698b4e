#!/usr/bin/env python3
"""End-to-end: nothing another user controls decides whom the client talks
to, and the server inherits nothing of its caller.

The other user is real: "nobody", in a forked child that drops to it. The
attacker's server is a second real reference server, started for another
output base; its address, cookies and identity are what the attacker plants.
Files and directories in states that nobody could reach by itself (a file of
nobody's inside the user's own server directory) are given that owner with
chown, which makes the state itself real.
"""

import hashlib
import os
import select
import shutil
import signal
import stat
import subprocess
import unittest

import common
import fault_util
from common import process_alive, wait_for

NOBODY = 65534
EXIT_UNTRUSTED = 36
REQUIREMENT = "; it must be owned by you and writable by nobody else."


def as_nobody(action):
    """Runs action() in a forked child as nobody; fails the caller when
    action raised."""
    common.as_user(NOBODY, NOBODY, action)


def needs_root(test):
    """Skips a test that acts as or for another user when not run as root."""
    return unittest.skipUnless(os.geteuid() == 0,
                               "acting as another user needs root")(test)


def chown_nobody(path, follow=True):
    os.chown(path, NOBODY, NOBODY, follow_symlinks=follow)


def link_by_nobody(target, link):
    """Replaces link by a symbolic link to target that nobody owns."""
    os.unlink(link)
    os.symlink(target, link)
    chown_nobody(link, follow=False)


def signal_mask(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1], 16)
    raise AssertionError("no %s in the status of %d" % (field, pid))


def descriptor_targets(pid):
    fd_dir = "/proc/%d/fd" % pid
    targets = []
    for name in os.listdir(fd_dir):
        try:
            targets.append(os.readlink(os.path.join(fd_dir, name)))
        except OSError:
            pass
    return targets


class TrustTest(common.SandboxTest):

    def setUp(self):
        super().setUp()
        # nobody must reach the directories it is given in the sandbox.
        os.chmod(self.sandbox.root, 0o755)
        # Servers that no pid file names any more (a replaced server
        # directory, a server left alone) are still ended.
        self.addCleanup(fault_util.kill_sandbox_jvms, self.sandbox)

    def default_output_base(self):
        digest = hashlib.md5(self.sandbox.workspace.encode()).hexdigest()
        return os.path.join(self.sandbox.output_user_root, digest)

    def new_server(self, startup=()):
        result = self.sandbox.run(["info", "server_pid"], startup=startup)
        self.assertRan(result)
        return int(result.stdout)

    def assertRefused(self, result, what, path, why, row):
        self.assertEqual(EXIT_UNTRUSTED, result.returncode,
                         "%s: %r" % (row, result))
        self.assertIn("Error: %s '%s' cannot be trusted: %s" %
                      (what, path, why), result.stderr, row)
        self.assertIn(REQUIREMENT, result.stderr, row)
        self.assertEqual("", result.stdout, row)

    # ---- The attack ----------------------------------------------

    @needs_root
    def test_attackers_directory_and_server_are_never_used(self):
        # nobody offers a world-writable directory as an output base.
        attacker_home = os.path.join(self.sandbox.root, "attacker")
        os.mkdir(attacker_home, 0o755)
        chown_nobody(attacker_home)
        shared = os.path.join(attacker_home, "shared")
        as_nobody(lambda: (os.mkdir(shared), os.chmod(shared, 0o777)))
        first = self.sandbox.run(["info", "server_pid"],
                                 startup=["--output_base=" + shared])
        self.assertRefused(first, "Output base directory", shared,
                           "owned by uid 65534, group 65534, mode 0777",
                           "first run")
        self.assertEqual([], os.listdir(shared))

        # nobody plants the address, cookies and identity of a server of
        # its own, with the command line the victim's server would have.
        attacker_base = os.path.join(self.sandbox.root, "attacker_base")
        self.sandbox.extra_output_bases.append(attacker_base)
        attacker_pid = self.new_server(["--output_base=" + attacker_base])
        staging = os.path.join(self.sandbox.root, "staging")
        os.mkdir(staging)
        names = ["command_port", "request_cookie", "response_cookie",
                 "server.pid.txt", "server.starttime"]
        for name in names:
            shutil.copy(os.path.join(attacker_base, "server", name), staging)
        with open(os.path.join(attacker_base, "server", "cmdline"),
                  "rb") as f:
            cmdline = f.read().replace(attacker_base.encode(),
                                       shared.encode())
        fault_util.write_file(os.path.join(staging, "cmdline"), cmdline)
        for name in os.listdir(staging):
            os.chmod(os.path.join(staging, name), 0o644)

        def plant():
            os.mkdir(os.path.join(shared, "server"), 0o755)
            for name in os.listdir(staging):
                shutil.copy(os.path.join(staging, name),
                            os.path.join(shared, "server", name))
        as_nobody(plant)

        second = self.sandbox.run(["info", "server_pid"],
                                  startup=["--output_base=" + shared])
        self.assertRefused(second, "Output base directory", shared,
                           "owned by uid 65534, group 65534, mode 0777",
                           "second run")
        self.assertNotIn(str(attacker_pid), second.stdout)
        self.assertTrue(process_alive(attacker_pid))
        self.assertEqual(sorted(names + ["cmdline"]),
                         sorted(os.listdir(os.path.join(shared, "server"))))

    # ---- Directories ------------------------------------------------------

    @needs_root
    def test_untrusted_output_base_or_server_directory_is_refused(self):
        pid = self.new_server()
        base = self.sandbox.output_base()
        os.chmod(base, 0o755)
        server = os.path.join(base, "server")
        real_server = server + ".real"

        def plant_server_link():
            os.rename(server, real_server)
            os.symlink(real_server, server)
            chown_nobody(server, follow=False)

        def remove_server_link():
            os.unlink(server)
            os.rename(real_server, server)

        # (row, what is named, its path, tamper, undo, the reason given)
        cases = [
            ("output base of another user", "Output base directory", base,
             lambda: chown_nobody(base), lambda: os.chown(base, 0, 0),
             "owned by uid 65534, group 65534, mode 0755"),
            ("output base writable by others", "Output base directory", base,
             lambda: os.chmod(base, 0o757), lambda: os.chmod(base, 0o755),
             "owned by uid 0, group 0, mode 0757"),
            ("output base writable by another group",
             "Output base directory", base,
             lambda: (os.chown(base, 0, NOBODY), os.chmod(base, 0o775)),
             lambda: (os.chown(base, 0, 0), os.chmod(base, 0o755)),
             "owned by uid 0, group 65534, mode 0775"),
            ("server directory of another user", "server directory", server,
             lambda: chown_nobody(server), lambda: os.chown(server, 0, 0),
             "owned by uid 65534, group 65534, mode 0700"),
            ("server directory writable by others", "server directory",
             server, lambda: os.chmod(server, 0o703),
             lambda: os.chmod(server, 0o700),
             "owned by uid 0, group 0, mode 0703"),
            ("server directory a link planted by another user",
             "server directory", server, plant_server_link,
             remove_server_link, "is a symbolic link owned by uid 65534"),
        ]
        for row, what, path, tamper, undo, why in cases:
            with self.subTest(row=row):
                tamper()
                try:
                    result = self.sandbox.run(["info", "server_pid"])
                finally:
                    undo()
                self.assertRefused(result, what, path, why, row)
                self.assertEqual([pid], fault_util.jvms_of(self.sandbox))
                self.assertEqual(pid, self.sandbox.server_pid())

        # Writable by the user's own primary group (a umask of 002 with
        # per-user groups): still the user's, the server is reused.
        os.chmod(base, 0o775)
        self.assertEqual(pid, self.new_server())

    @needs_root
    def test_output_base_behind_a_link_is_judged_by_link_and_target(self):
        target = os.path.join(self.sandbox.root, "base")
        os.mkdir(target, 0o755)
        self.sandbox.extra_output_bases.append(target)
        foreign_target = os.path.join(self.sandbox.root, "foreign")
        os.mkdir(foreign_target, 0o755)
        chown_nobody(foreign_target)
        # (row, link owner, link target, the reason given or None)
        cases = [
            ("link of another user to the user's directory", NOBODY, target,
             "is a symbolic link owned by uid 65534"),
            ("own link to another user's directory", 0, foreign_target,
             "its target is owned by uid 65534, group 65534, mode 0755"),
            ("own link to the user's directory", 0, target, None),
        ]
        for row, owner, link_target, why in cases:
            with self.subTest(row=row):
                link = os.path.join(self.sandbox.root, "link")
                os.symlink(link_target, link)
                os.chown(link, owner, owner, follow_symlinks=False)
                result = self.sandbox.run(["info", "output_base"],
                                          startup=["--output_base=" + link])
                os.unlink(link)
                if why is None:
                    self.assertRan(result)
                    self.assertEqual(target, result.stdout.strip())
                else:
                    self.assertRefused(result, "Output base directory", link,
                                       why, row)
                    self.assertEqual([], os.listdir(link_target), row)

    # ---- Files of the server directory ----------------------------------

    @needs_root
    def test_untrusted_server_files_are_refused(self):
        pid = self.new_server()
        server = os.path.join(self.sandbox.output_base(), "server")
        listener = fault_util.Listener()
        self.addCleanup(listener.close)

        def foreign_owner(path):
            chown_nobody(path)
            return "owned by uid 65534, group 65534, mode %04o" % (
                stat.S_IMODE(os.stat(path).st_mode))

        def other_writable(path):
            os.chmod(path, 0o646)
            return "owned by uid 0, group 0, mode 0646"

        def group_writable(path):
            os.chown(path, 0, NOBODY)
            os.chmod(path, 0o664)
            return "owned by uid 0, group 65534, mode 0664"

        def planted_link(path):
            copy = path + ".copy"
            shutil.copy2(path, copy)
            link_by_nobody(copy, path)
            return "is a symbolic link owned by uid 65534"

        tampers = [("owned by another user", foreign_owner),
                   ("writable by others", other_writable),
                   ("writable by another group", group_writable),
                   ("a link planted by another user", planted_link)]
        names = ["command_port", "request_cookie", "response_cookie",
                 "server.pid.txt", "server.starttime", "cmdline"]
        for name in names:
            path = os.path.join(server, name)
            with open(path, "rb") as f:
                content = f.read()
            mode = stat.S_IMODE(os.stat(path).st_mode)
            for tamper_name, tamper in tampers:
                row = "%s %s" % (name, tamper_name)
                with self.subTest(row=row):
                    if name == "command_port":
                        # Were it believed, the client would call here.
                        fault_util.write_file(
                            path, b"127.0.0.1:%d" % listener.port)
                    why = tamper(path)
                    result = self.sandbox.run(["info", "server_pid"])
                    os.unlink(path)
                    fault_util.write_file(path, content)
                    os.chmod(path, mode)
                    self.assertRefused(result, "server file", path, why, row)
                    self.assertFalse(listener.was_contacted(), row)
                    self.assertEqual([pid], fault_util.jvms_of(self.sandbox))
        self.assertEqual(pid, self.new_server())

    @needs_root
    def test_untrusted_abrupt_exit_code_is_refused(self):
        # The server dies mid-command without leaving its own exit code; the
        # file found in its place is another user's.
        pid = self.new_server()
        base = self.sandbox.output_base()
        exit_file = os.path.join(base, "exit_code_to_use_on_abrupt_exit")
        elsewhere = os.path.join(self.sandbox.root, "five")

        def foreign_file():
            fault_util.write_file(exit_file, b"5")
            os.chmod(exit_file, 0o644)
            chown_nobody(exit_file)
            return "owned by uid 65534, group 65534, mode 0644"

        def planted_link():
            fault_util.write_file(elsewhere, b"5")
            os.symlink(elsewhere, exit_file)
            chown_nobody(exit_file, follow=False)
            return "is a symbolic link owned by uid 65534"

        cases = [("owned by another user", foreign_file),
                 ("a link planted by another user", planted_link)]
        for row, plant in cases:
            with self.subTest(row=row):
                proc = self.sandbox.start(
                    ["exec", "--", "sh", "-c", "echo ready; exec sleep 60"])
                self.addCleanup(fault_util.kill_if_running, proc)
                stdout = fault_util.StreamReader(proc.stdout)
                stderr = fault_util.StreamReader(proc.stderr)
                stdout.wait_for(b"ready\n")
                why = plant()
                os.killpg(pid, signal.SIGKILL)
                fault_util.wait_until_gone(pid, "the killed server's exit")
                err = stderr.read_to_end().decode("latin-1")
                stdout.read_to_end()
                self.assertEqual(EXIT_UNTRUSTED, fault_util.finish(proc), err)
                self.assertIn("Error: server file '%s' cannot be trusted: %s%s"
                              % (exit_file, why, REQUIREMENT), err)
                os.unlink(exit_file)
                pid = self.new_server()

    # ---- Files opened for writing -----------------------------------------

    def test_lock_and_server_log_are_never_written_through_a_link(self):
        base = self.default_output_base()
        os.makedirs(os.path.join(base, "server"), 0o700)
        victim = os.path.join(self.sandbox.root, "victim")
        fault_util.write_file(victim, b"precious")

        lock = os.path.join(base, "lock")
        os.symlink(victim, lock)
        result = self.sandbox.run(["info", "server_pid"])
        self.assertEqual(EXIT_UNTRUSTED, result.returncode, repr(result))
        self.assertIn("Error: cannot open lockfile '%s' for writing: it is "
                      "a symbolic link, which is never followed" % lock,
                      result.stderr)
        os.unlink(lock)

        jvm_out = os.path.join(base, "server", "jvm.out")
        os.symlink(victim, jvm_out)
        self.new_server()
        self.assertFalse(os.path.islink(jvm_out))
        with open(victim, "rb") as f:
            self.assertEqual(b"precious", f.read())

    @needs_root
    def test_output_base_is_for_the_user_alone(self):
        # Without the kernel's hard-link protection anyone may link a file
        # they can reach; a second name on the lock stalls every command.
        with open("/proc/sys/fs/protected_hardlinks") as f:
            protected = f.read().strip()
        try:
            with open("/proc/sys/fs/protected_hardlinks", "w") as f:
                f.write("0")
        except OSError as e:
            self.skipTest("fs.protected_hardlinks cannot be set: %s" % e)

        def restore():
            with open("/proc/sys/fs/protected_hardlinks", "w") as f:
                f.write(protected)
        self.addCleanup(restore)
        self.new_server()
        base = self.sandbox.output_base()
        self.assertEqual(0o700, os.stat(base).st_mode & 0o777)
        theirs = os.path.join(self.sandbox.root, "theirs")
        os.mkdir(theirs, 0o755)
        chown_nobody(theirs)
        lock = os.path.join(base, "lock")
        second_name = os.path.join(theirs, "lock")
        log = os.path.join(base, "java.log")
        self.assertTrue(os.path.exists(log))

        def link_lock():
            os.link(lock, second_name)

        def read_log():
            with open(log) as f:
                f.read()
        # A base as an older client left it: nobody names the lock, and
        # every later command of the workspace fails until the user
        # removes it. The client narrows the base meanwhile.
        os.chmod(base, 0o755)
        as_nobody(read_log)
        as_nobody(link_lock)
        stalled = self.sandbox.run(["info", "server_pid"])
        self.assertEqual(EXIT_UNTRUSTED, stalled.returncode, repr(stalled))
        self.assertIn("it is not a regular file with a single name",
                      stalled.stderr)
        self.assertEqual(0o700, os.stat(base).st_mode & 0o777)
        os.unlink(lock)
        os.unlink(second_name)
        self.new_server()
        # Now nobody reaches the lock or the server's log.
        for what, action in (("link the lock", link_lock),
                             ("read the log", read_log)):
            with self.assertRaises(AssertionError, msg=what) as caught:
                as_nobody(action)
            self.assertIn("PermissionError", str(caught.exception), what)
        for _ in range(3):
            self.assertRan(self.sandbox.run(["info", "server_pid"]))

    def test_jvm_looks_for_native_libraries_only_among_extracted_files(self):
        # An empty library path makes the JVM search its working directory,
        # which outside a workspace may be anyone's.
        outside = os.path.join(self.sandbox.root, "elsewhere")
        os.mkdir(outside)
        proc = self.sandbox.start(["sleep", "1"], startup=["--batch"],
                                  cwd=outside)
        args = common.batch_jvm_args(proc)
        _, err = proc.communicate(timeout=common.COMMAND_TIMEOUT_SECS)
        self.assertEqual(0, proc.returncode, err)
        paths = [a for a in args if a.startswith("-Djava.library.path=")]
        self.assertEqual(["-Djava.library.path=" + os.path.join(
            self.sandbox.install_base(), "_embedded_binaries")], paths)

    # ---- What the server inherits ------------------------------------------

    def test_server_holds_nothing_of_its_caller(self):
        read_end, write_end = os.pipe()
        held = open(os.path.join(self.sandbox.root, "held"), "w")
        pipe_name = os.readlink("/proc/self/fd/%d" % write_end)

        def ignore_interrupts():
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGQUIT, signal.SIG_IGN)

        proc = self.sandbox.start(
            ["info", "server_pid"], startup=["--max_idle_secs=3600"],
            pass_fds=(write_end, held.fileno()),
            preexec_fn=ignore_interrupts)
        out, err = proc.communicate(timeout=common.COMMAND_TIMEOUT_SECS)
        os.close(write_end)
        held.close()
        self.assertEqual(0, proc.returncode, err)
        pid = int(out)

        targets = descriptor_targets(pid)
        self.assertNotIn(pipe_name, targets)
        self.assertNotIn(held.name, targets)
        ignored = signal_mask(pid, "SigIgn")
        self.assertEqual(0, ignored & (1 << (signal.SIGINT - 1)), hex(ignored))
        self.assertEqual(0, ignored & (1 << (signal.SIGQUIT - 1)),
                         hex(ignored))
        # Nobody holds the pipe's write end any more: it reads as ended.
        ready, _, _ = select.select([read_end], [], [],
                                    common.WAIT_TIMEOUT_SECS)
        self.assertEqual([read_end], ready)
        self.assertEqual(b"", os.read(read_end, 1))
        os.close(read_end)

    def test_pipeline_with_a_copied_descriptor_ends(self):
        # The shell's `9>&1` leaves the pipe to `cat` open in the client;
        # the server started meanwhile must not keep it for its whole life.
        command = self.sandbox.command_line(["info", "server_pid"],
                                            startup=["--max_idle_secs=3600"])
        proc = subprocess.run(
            ["bash", "-c", '( "$@" 9>&1 ) | cat', "bash"] + command,
            cwd=self.sandbox.workspace, env=self.sandbox.env(),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, timeout=common.COMMAND_TIMEOUT_SECS)
        self.assertEqual(0, proc.returncode, proc.stderr)
        pid = int(proc.stdout)
        self.assertTrue(process_alive(pid))

    # ---- The output root ---------------------------------------------------

    def test_output_root_is_never_loosened(self):
        # The run stops right after the root is checked, at an output base
        # that is a file.
        not_a_directory = os.path.join(self.sandbox.root, "file")
        fault_util.write_file(not_a_directory, b"")
        # (row, mode before, mode after, reached through a link)
        cases = [("private", 0o700, 0o700, False),
                 ("open", 0o777, 0o755, False),
                 ("private behind a link", 0o700, 0o700, True),
                 ("open behind a link", 0o777, 0o755, True)]
        for row, before, after, linked in cases:
            with self.subTest(row=row):
                target = os.path.join(self.sandbox.root, row.replace(" ", "_"))
                os.mkdir(target)
                os.chmod(target, before)
                root = target
                if linked:
                    root = target + ".link"
                    os.symlink(target, root)
                result = self.sandbox.run(
                    ["info"], startup=["--output_user_root=" + root,
                                       "--output_base=" + not_a_directory])
                self.assertEqual(36, result.returncode, repr(result))
                self.assertIn("It exists but is not a directory",
                              result.stderr)
                self.assertEqual(after,
                                 stat.S_IMODE(os.stat(target).st_mode), row)

    @needs_root
    def test_output_base_the_client_creates_is_its_own(self):
        # Under a umask of 002 a new directory would be group-writable, and
        # its group (the effective one, or a setgid parent's) may be one that
        # others share: the client must not refuse what it has just made.
        users = 100
        # (row, effective group, output root mode and group or None)
        cases = [("effective group shared", users, None),
                 ("setgid root of a shared group", 0, (0o2755, users))]
        for row, group, root_mode in cases:
            with self.subTest(row=row):
                root = os.path.join(self.sandbox.root, row.replace(" ", "_"))
                if root_mode is not None:
                    os.mkdir(root)
                    os.chown(root, 0, root_mode[1])
                    os.chmod(root, root_mode[0])
                command = (["setpriv", "--regid=%d" % group, "--clear-groups",
                            "sh", "-c", 'umask 002 && exec "$@"', "sh"] +
                           self.sandbox.command_line(
                               ["version"],
                               startup=["--output_user_root=" + root,
                                        "--batch"]))
                for attempt in ("creates", "reuses"):
                    proc = subprocess.run(
                        command, cwd=self.sandbox.workspace,
                        env=self.sandbox.env(), stdin=subprocess.DEVNULL,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        timeout=common.COMMAND_TIMEOUT_SECS)
                    self.assertEqual(0, proc.returncode,
                                     "%s, %s: %r" % (row, attempt,
                                                     proc.stderr))
                base = os.path.join(root, os.listdir(root)[0])
                self.assertEqual(0, os.stat(base).st_mode & 0o022, row)

    # ---- One server per output base ---------------------------------------

    def test_server_without_its_start_record_is_known_by_its_arguments(self):
        old_pid = self.new_server()
        server = os.path.join(self.sandbox.output_base(), "server")
        os.unlink(os.path.join(server, "server.starttime"))

        result = self.sandbox.run(["info", "server_pid"])
        self.assertRan(result)
        # The pid file's process is the user's own, running exactly the
        # argument vector cmdline records: it is this output base's server,
        # recorded anew and used. A second server beside it would leave two
        # servers on one output base.
        self.assertEqual(old_pid, int(result.stdout))
        self.assertNotIn("Killed non-responsive", result.stderr)
        self.assertTrue(os.path.exists(os.path.join(server,
                                                    "server.starttime")))
        self.assertEqual([old_pid], common.server_jvms(self.sandbox))

if __name__ == "__main__":
    common.main()
