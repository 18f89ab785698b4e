#!/usr/bin/env python3
"""End-to-end: `quarn clean --expunge` reclaims an output base, and only it.

The server stops and its output base disappears, so the next command starts
afresh; links inside it are removed as links, so a directory or file they
point to outside survives, and so does the install base its `install` link
names. A directory that does not look like an output base (a mistyped
--output_base naming a home directory, a link planted at its top) is
refused with exit 36 and nothing is removed.
"""

import hashlib
import os
import pwd
import subprocess
import unittest

import common
import fault_util
import trust_test
from common import process_alive

# A uid that no entry of the user database names.
UNKNOWN_UID = 12345
REMOVED = "INFO: Output base %s removed.\n"
REFUSED = ("ERROR: clean --expunge: '%s' does not look like an output base "
           "(%s); nothing was removed.\n")


def tree(path):
    """Every path below `path`, relative to it, links not followed; not the
    temporary files of the server's atomic writes, which come and go while
    it records a command's end."""
    found = []
    for parent, dirs, files in os.walk(path):
        for name in dirs + files:
            if name.startswith(".") and name.endswith(".tmp"):
                continue
            found.append(os.path.relpath(os.path.join(parent, name), path))
    return sorted(found)


class ExpungeTest(common.SandboxTest):

    def setUp(self):
        super().setUp()
        self.addCleanup(fault_util.kill_sandbox_jvms, self.sandbox)
        self.outside = os.path.join(self.sandbox.root, "outside")
        os.makedirs(os.path.join(self.outside, "dir"))
        fault_util.write_file(os.path.join(self.outside, "dir", "keep"), b"1")
        fault_util.write_file(os.path.join(self.outside, "keep"), b"2")

    def server(self, startup=(), env=None):
        result = self.sandbox.run(["info", "server_pid"], startup=startup,
                                  env=env)
        self.assertRan(result)
        return int(result.stdout)

    @staticmethod
    def link(target, path):
        os.symlink(target, path)
        return path

    def plant_links(self, directory):
        """Links from `directory` to everything outside, and a real subtree."""
        os.symlink(os.path.join(self.outside, "dir"),
                   os.path.join(directory, "to_dir"))
        os.symlink(os.path.join(self.outside, "keep"),
                   os.path.join(directory, "to_file"))
        os.makedirs(os.path.join(directory, "sub", "deeper"))
        os.symlink(self.outside, os.path.join(directory, "sub", "deeper", "up"))

    def test_expunge_removes_the_output_base_and_nothing_outside(self):
        # (row, startup options)
        cases = [("server mode", []), ("batch mode", ["--batch"])]
        for row, startup in cases:
            with self.subTest(row=row):
                pid = self.server()
                base = self.sandbox.output_base()
                install = self.sandbox.install_base()
                install_before = tree(install)
                outside_before = tree(self.outside)
                self.plant_links(os.path.join(base, "server"))

                result = self.sandbox.run(["clean", "--expunge"],
                                          startup=startup)
                self.assertRan(result)
                self.assertIn(REMOVED % base, result.stderr, row)
                self.assertFalse(os.path.lexists(base), row)
                self.assertEqual(outside_before, tree(self.outside), row)
                self.assertEqual(install_before, tree(install), row)
                if not startup:
                    fault_util.wait_until_gone(pid, "the expunged server")
                else:
                    # In batch mode no server was involved; the one left
                    # from before has lost its files and is put down here.
                    fault_util.kill_sandbox_jvms(self.sandbox)
                self.assertFalse(process_alive(pid), row)

                new_pid = self.server()
                self.assertNotEqual(pid, new_pid, row)
                self.assertEqual(base, self.sandbox.output_base(), row)

    def test_a_heap_dump_is_removed_with_the_output_base(self):
        # A JVM started with -XX:HeapDumpPath=<output base> leaves
        # java_pid<pid>.hprof there; it is the output base's own content.
        pid = self.server()
        base = self.sandbox.output_base()
        fault_util.write_file(
            os.path.join(base, "java_pid%d.hprof" % pid), b"JAVA PROFILE")
        result = self.sandbox.run(["clean", "--expunge"])
        self.assertRan(result)
        self.assertIn(REMOVED % base, result.stderr)
        self.assertFalse(os.path.lexists(base))
        fault_util.wait_until_gone(pid, "the expunged server")

    def test_clients_arriving_during_the_expunge_do_not_fail_it(self):
        # Each arriving client creates the lock file (and, once it starts a
        # server, the server directory) in the directory being removed.
        rounds, arrivals = 4, 6
        for n in range(rounds):
            with self.subTest(round=n):
                self.server()
                expunge = self.sandbox.start(["clean", "--expunge"])
                others = [self.sandbox.start(["info", "server_pid"])
                          for _ in range(arrivals)]
                out, err = expunge.communicate(
                    timeout=common.COMMAND_TIMEOUT_SECS)
                for other in others:
                    other.communicate(timeout=common.COMMAND_TIMEOUT_SECS)
                self.assertEqual(0, expunge.returncode,
                                 "round %d: %r" % (n, err))
                self.assertNotIn(b"DirectoryNotEmpty", err)
                fault_util.kill_sandbox_jvms(self.sandbox)

    def test_clients_arriving_at_each_step_of_the_expunge_all_run(self):
        # The expunge is held at each of its steps while clients arrive;
        # every one of them runs its command exactly once, none fails half-way
        # in a half-removed output base.
        steps = os.path.join(self.sandbox.root, "steps")
        os.makedirs(steps)
        env = {"QUARN_TEST_EXPUNGE_STEP_DIR": steps}
        log = os.path.join(self.sandbox.root, "log")
        self.server(env=env)
        base = self.sandbox.output_base()
        clients = []

        def arrive(tag):
            err_path = os.path.join(self.sandbox.root, tag + ".err")
            with open(err_path, "wb") as err:
                proc = self.sandbox.start(
                    ["exec", "sh", "-c", "echo %s >> %s" % (tag, log)],
                    env=env, stdout=subprocess.DEVNULL, stderr=err)
            self.addCleanup(fault_util.kill_if_running, proc)
            clients.append((tag, proc, err_path))
            return err_path

        def hold(step):
            common.wait_for(
                lambda: os.path.exists(os.path.join(steps, step)),
                what="the expunge at step " + step)

        def waits_for_the_lock(err_path):
            common.wait_for(lambda: "Waiting for it to complete" in self.read(
                err_path), what="a client waiting for the lock")

        expunge = self.sandbox.start(["clean", "--expunge"], env=env)
        self.addCleanup(fault_util.kill_if_running, expunge)
        # (step, what the output base holds then, whether a client arriving
        #  then waits for the lock)
        rows = [("locked", None, True), ("swept", ["lock"], True),
                ("lock-removed", [], False)]
        for step, held, waits in rows:
            hold(step)
            if held is not None:
                self.assertEqual(held, sorted(os.listdir(base)), step)
            err_path = arrive("at-" + step)
            if waits:
                waits_for_the_lock(err_path)
            else:
                # It finds no lock file, makes one and begins a new output
                # base in the emptied directory.
                common.wait_for(
                    lambda: os.path.exists(os.path.join(base, "lock")),
                    what="a client making a new lock file")
            os.remove(os.path.join(steps, step))

        out, err = expunge.communicate(timeout=common.COMMAND_TIMEOUT_SECS)
        self.assertEqual(0, expunge.returncode, err)
        self.assertIn(b"INFO: Output base %s emptied; another client has "
                      b"begun a new output base there meanwhile.\n"
                      % base.encode(), err)
        for tag, proc, err_path in clients:
            proc.wait(timeout=common.COMMAND_TIMEOUT_SECS)
            self.assertEqual(0, proc.returncode, "%s: %s" % (
                tag, self.read(err_path)))
        with open(log) as f:
            self.assertEqual(sorted(tag for tag, _, _ in clients),
                             sorted(f.read().split()))
        fault_util.kill_sandbox_jvms(self.sandbox)

    # ---- An output base expunged while a client makes it ready -----------

    def start_held_client(self, steps, log, tag, startup=()):
        """Starts a client that appends `tag` to `log`, held at each step of
        making its output base until the test lets it go."""
        err_path = os.path.join(self.sandbox.root, tag + ".err")
        with open(err_path, "wb") as err:
            proc = self.sandbox.start(
                ["exec", "sh", "-c", "echo %s >> %s" % (tag, log)],
                startup=startup, env={"QUARN_TEST_OUTPUT_BASE_STEP_DIR": steps},
                stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(fault_util.kill_if_running, proc)
        return proc, err_path

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read().decode("latin-1")

    def reach(self, steps, step, proc, err_path):
        """Waits until the held client stands at `step`; fails when it ended
        before it got there."""
        path = os.path.join(steps, step)
        common.wait_for(lambda: os.path.exists(path) or proc.poll() is not None,
                        what="the client at step " + step)
        if not os.path.exists(path):
            self.fail("the client ended (exit %d) before step %s:\n%s" % (
                proc.returncode, step, self.read(err_path)))
        return path

    def expunge(self, startup=()):
        result = self.sandbox.run(["clean", "--expunge"], startup=startup)
        self.assertRan(result)
        return result

    def test_output_base_expunged_while_a_client_makes_it_is_made_again(self):
        # The client found the output base (base-seen) or has made and judged
        # it (base-made) when an expunge removes it whole: it makes it again
        # through the same judged walk, 0700, and runs its command once.
        steps = os.path.join(self.sandbox.root, "steps")
        os.makedirs(steps)
        log = os.path.join(self.sandbox.root, "log")
        for step in ("base-seen", "base-made"):
            with self.subTest(step=step):
                self.server()
                base = self.sandbox.output_base()
                proc, err_path = self.start_held_client(steps, log, step)
                for reached in ("base-seen", "base-made"):
                    held = self.reach(steps, reached, proc, err_path)
                    if reached == step:
                        self.assertIn(REMOVED % base, self.expunge().stderr)
                        self.assertFalse(os.path.lexists(base), step)
                    os.remove(held)
                proc.wait(timeout=common.COMMAND_TIMEOUT_SECS)
                self.assertEqual(0, proc.returncode, "%s: %s" % (
                    step, self.read(err_path)))
                info = os.lstat(base)
                self.assertEqual((0o40700, os.geteuid()),
                                 (info.st_mode, info.st_uid), step)
                with open(log) as f:
                    self.assertEqual([step], f.read().split()[-1:], step)
                fault_util.kill_sandbox_jvms(self.sandbox)
        with open(log) as f:
            self.assertEqual(["base-seen", "base-made"], f.read().split())

    @unittest.skipUnless(os.geteuid() == 0, "acting as another user needs root")
    def test_name_taken_by_another_user_after_the_expunge_is_refused(self):
        # The output base lies in a shared sticky directory: once an expunge
        # has removed it, anybody may make a directory of that name, and a
        # client that had judged the old one goes on to take its lock there.
        shared = os.path.join(self.sandbox.root, "shared")
        os.makedirs(shared)
        os.chmod(self.sandbox.root, 0o755)
        os.chmod(shared, 0o1777)
        base = os.path.join(shared, "base")
        self.sandbox.extra_output_bases.append(base)
        startup = ["--output_base=" + base]
        steps = os.path.join(self.sandbox.root, "steps")
        os.makedirs(steps)
        log = os.path.join(self.sandbox.root, "log")
        self.server(startup)
        proc, err_path = self.start_held_client(steps, log, "planted", startup)
        os.remove(self.reach(steps, "base-seen", proc, err_path))
        held = self.reach(steps, "base-made", proc, err_path)
        self.expunge(startup)
        trust_test.as_nobody(lambda: (os.mkdir(base), os.chmod(base, 0o777)))
        os.remove(held)
        proc.wait(timeout=common.COMMAND_TIMEOUT_SECS)
        err = self.read(err_path)
        self.assertEqual(36, proc.returncode, err)
        self.assertIn("Error: cannot open lockfile in '%s': the output base "
                      "cannot be trusted: '%s' owned by uid %d, group %d, "
                      "mode 0777" % (base, base, trust_test.NOBODY,
                                     trust_test.NOBODY), err)
        self.assertEqual([], os.listdir(base))
        self.assertFalse(os.path.exists(log))

    @unittest.skipUnless(os.geteuid() == 0, "acting as another uid needs root")
    def test_expunge_by_a_uid_the_user_database_does_not_know(self):
        # The owner is compared by number: such a uid has no name, yet the
        # output base its own client made is its own.
        uid = UNKNOWN_UID
        self.assertRaises(KeyError, pwd.getpwuid, uid)
        os.chmod(self.sandbox.root, 0o755)
        os.makedirs(self.sandbox.output_user_root)
        for path in (self.sandbox.home, self.sandbox.output_user_root):
            os.chown(path, uid, uid)
        setpriv = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid,
                   "--clear-groups"]
        for args in (["version"], ["clean", "--expunge"]):
            proc = subprocess.run(
                setpriv + self.sandbox.command_line(args, startup=["--batch"]),
                cwd=self.sandbox.workspace, env=self.sandbox.env(),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, timeout=common.COMMAND_TIMEOUT_SECS)
            self.assertEqual(0, proc.returncode, "%s: %r" % (args, proc.stderr))
        base = os.path.join(
            self.sandbox.output_user_root,
            hashlib.md5(self.sandbox.workspace.encode()).hexdigest())
        self.assertIn(REMOVED % base, proc.stderr.decode())
        self.assertFalse(os.path.lexists(base))

    def test_expunge_refuses_what_does_not_look_like_an_output_base(self):
        home_base = self.sandbox.home
        self.sandbox.extra_output_bases.append(home_base)
        fault_util.write_file(os.path.join(home_base, ".profile"), b"")
        # (row, startup options, how the output base is spoiled (returning
        #  what it planted there, to be removed after the row), the reason)
        cases = [
            ("a user's file beside the server's", [],
             lambda base: fault_util.write_file(
                 os.path.join(base, "notes.txt"), b"mine"),
             "it holds notes.txt, which no output base holds"),
            ("a link at the top", [], lambda base: self.link(
                self.outside, os.path.join(base, "docs")),
             "it holds docs, which no output base holds"),
            ("--output_base naming a home directory",
             ["--output_base=" + home_base], lambda base: None,
             "it holds .profile, which no output base holds"),
        ]
        for row, startup, spoil, reason in cases:
            with self.subTest(row=row):
                pid = self.server(startup)
                base = home_base if startup else [
                    b for b in self.sandbox.output_bases() if b != home_base][0]
                planted = spoil(base)
                before = tree(base)
                outside_before = tree(self.outside)

                result = self.sandbox.run(["clean", "--expunge"],
                                          startup=startup)
                self.assertRan(result, 36)
                self.assertIn(REFUSED % (base, reason), result.stderr, row)
                self.assertEqual(before, tree(base), row)
                self.assertEqual(outside_before, tree(self.outside), row)
                # The server was not stopped either.
                self.assertEqual(pid, self.server(startup), row)
                if planted:
                    os.unlink(planted)


if __name__ == "__main__":
    common.main()
