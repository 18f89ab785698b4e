#!/usr/bin/env python3
"""End-to-end: rc files as an ordinary user meets them beside other users.

The victim is a throwaway ordinary account made with useradd (root would
read a file of mode 0000 anyway, which hides the faults looked for here) and
removed afterwards. The other user is "nobody", in a forked child that drops
to it. What nobody plants points --host_javabase at a "java" of theirs that
leaves a marker when run, so a run of the client that took the planted file
leaves the marker behind: the attack is the real one.
"""

import os
import pwd
import signal
import subprocess
import unittest

import common

NOBODY = 65534
TRUSTED_DIRS = "QUARN_TRUSTED_DIRS"
# Runs of the client while the other user flips the mode of the file; before
# the reader judged the descriptor it read, about a third of them took it.
FLIP_RUNS = 30


def needs_root(test):
    return unittest.skipUnless(os.geteuid() == 0,
                               "acting as other users needs root")(test)


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class Account(object):
    """A throwaway ordinary account with a home under /home."""

    def __init__(self, test):
        self.name = "qrc%d" % os.getpid()
        subprocess.run(["useradd", "-m", "-U", "-s", "/bin/sh", self.name],
                       check=True, stdout=subprocess.DEVNULL)
        test.addCleanup(subprocess.run, ["userdel", "-r", "-f", self.name],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        entry = pwd.getpwnam(self.name)
        self.uid = entry.pw_uid
        self.gid = entry.pw_gid
        self.home = entry.pw_dir

    def run(self, binary, args, cwd=None, env=None):
        environment = {"HOME": self.home, "USER": self.name,
                       "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        if os.environ.get("JAVA_HOME"):
            environment["JAVA_HOME"] = os.environ["JAVA_HOME"]
        environment.update(env or {})
        proc = subprocess.run(
            [binary, "--output_user_root=" + os.path.join(self.home, "out"),
             "--batch"] + args,
            cwd=cwd or self.home, env=environment, user=self.uid,
            group=self.gid, extra_groups=[], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=common.COMMAND_TIMEOUT_SECS)
        return common.Result(proc.returncode, proc.stdout.decode("latin-1"),
                             proc.stderr.decode("latin-1"))

    def write(self, path, text, mode=0o644):
        common.as_user(self.uid, self.gid, lambda: write(path, text, mode))


class PlantedJava(object):
    """A Java home of nobody's, in a shared sticky directory, whose java
    leaves a marker that anyone may remove."""

    def __init__(self, root):
        self.shared = os.path.join(root, "shared")
        os.mkdir(self.shared)
        os.chmod(self.shared, 0o1777)
        markers = os.path.join(root, "markers")
        os.mkdir(markers)
        os.chmod(markers, 0o1777)
        self.marker = os.path.join(markers, "ran")
        self.javabase = os.path.join(self.shared, "javabase")
        script = "#!/bin/sh\necho ran >> %s\nexit 1\n" % self.marker

        def plant():
            os.makedirs(os.path.join(self.javabase, "bin"))
            os.makedirs(os.path.join(self.javabase, "lib"))
            write(os.path.join(self.javabase, "bin", "java"), script, 0o755)
            write(os.path.join(self.javabase, "lib", "modules"), "")
        common.as_user(NOBODY, NOBODY, plant)
        self.line = "startup --host_javabase=%s\n" % self.javabase

    def plant_rc(self, path):
        common.as_user(NOBODY, NOBODY, lambda: write(path, self.line))

    def ran(self):
        """Whether the planted java ran since the last call."""
        if not os.path.exists(self.marker):
            return False
        os.unlink(self.marker)
        return True


def start_mode_flipper(path):
    """Forks a child that, as nobody, flips the mode of path between 0000
    and 0644 until it is killed; returns its pid."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            while True:
                os.chmod(path, 0)
                os.chmod(path, 0o644)
        finally:
            os._exit(1)
    return pid


class RcFileTrustTest(common.SandboxTest):

    def setUp(self):
        super().setUp()
        # The victim and nobody must reach what lies in the sandbox.
        os.chmod(self.sandbox.root, 0o755)
        self.account = Account(self)
        self.java = PlantedJava(self.sandbox.root)

    @needs_root
    def test_an_import_whose_mode_flips_is_never_read(self):
        team_rc = os.path.join(self.java.shared, "team.rc")
        self.java.plant_rc(team_rc)
        user_rc = os.path.join(self.account.home, ".quarnrc")
        self.account.write(user_rc, "import %s\n" % team_rc)
        flipper = start_mode_flipper(team_rc)
        try:
            results = []
            took = 0
            for _ in range(FLIP_RUNS):
                results.append(
                    self.account.run(self.sandbox.binary, ["version"]))
                took += self.java.ran()
        finally:
            os.kill(flipper, signal.SIGKILL)
            os.waitpid(flipper, 0)
        self.assertEqual(0, took, "the planted java ran in %d of %d runs" %
                         (took, FLIP_RUNS))
        for result in results:
            self.assertRan(result)
            self.assertEqual(1, result.stderr.count("WARNING: "), repr(result))
            self.assertIn("WARNING: Ignoring the rc file '%s': it cannot be "
                          "trusted: '%s' owned by uid %d" %
                          (team_rc, team_rc, NOBODY), result.stderr)

    @needs_root
    def test_a_user_rc_file_that_cannot_be_read_is_named(self):
        user_rc = os.path.join(self.account.home, ".quarnrc")

        def unreadable():
            self.account.write(user_rc, "startup --max_idle_secs=71\n", 0)

        def directory():
            common.as_user(self.account.uid, self.account.gid,
                           lambda: os.mkdir(user_rc))
        rows = [
            ("mode 0000", unreadable,
             "it cannot be opened: Permission denied"),
            ("a directory", directory, "it is not a regular file"),
        ]
        elsewhere = os.path.join(self.account.home, "elsewhere")
        common.as_user(self.account.uid, self.account.gid,
                       lambda: os.mkdir(elsewhere))
        for name, make, why in rows:
            with self.subTest(name):
                make()
                try:
                    result = self.account.run(
                        self.sandbox.binary, ["info", "workspace"],
                        cwd=elsewhere)
                finally:
                    subprocess.run(["rm", "-rf", user_rc], check=True)
                self.assertRan(result)
                self.assertEqual(
                    ["WARNING: Ignoring the rc file '%s': %s." %
                     (user_rc, why)],
                    [line for line in result.stderr.splitlines()
                     if "WARNING" in line])


if __name__ == "__main__":
    common.main()
