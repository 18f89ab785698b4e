#!/usr/bin/env python3
"""End-to-end: the JDK found through PATH when JAVA_HOME is not set.

An empty PATH entry ("/usr/local/bin:", ":/usr/bin", a common slip) or a
relative one ("bin") makes the search look in the working directory. There
another user ("nobody", in a forked child that drops to it) leaves a javac
of a JDK of theirs whose java leaves a marker when run, so a run of the
client that took it leaves the marker behind: the attack is the real one.
The user's own ./bin/javac, found the same way, keeps working.
"""

import os
import shutil
import unittest

import common

NOBODY = 65534
EXIT_NO_JAVAC = 36


def needs_root(test):
    return unittest.skipUnless(os.geteuid() == 0,
                               "acting as another user needs root")(test)


def write(path, text, mode):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def real_javac():
    javac = shutil.which("javac", path="/usr/bin:/bin")
    if not javac:
        raise unittest.SkipTest("no javac in /usr/bin")
    return javac


class JavaDiscoveryTest(common.SandboxTest):

    def setUp(self):
        super().setUp()
        root = self.sandbox.root
        os.chmod(root, 0o755)
        shared = os.path.join(root, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        self.marker = os.path.join(shared, "ran")
        self.theirs = os.path.join(shared, "theirs")
        jdk = os.path.join(self.theirs, "jdk")

        def plant():
            os.mkdir(self.theirs, 0o755)
            for sub in ("bin", "lib", "jdk", "jdk/bin", "jdk/lib"):
                os.mkdir(os.path.join(self.theirs, sub))
            write(os.path.join(jdk, "bin", "java"),
                  "#!/bin/sh\necho ran >> %s\nexit 1\n" % self.marker, 0o755)
            write(os.path.join(jdk, "bin", "javac"), "#!/bin/sh\n", 0o755)
            write(os.path.join(jdk, "lib", "modules"), "", 0o644)
            # A link in the working directory, and a file in its bin/.
            os.symlink(os.path.join(jdk, "bin", "javac"),
                       os.path.join(self.theirs, "javac"))
            os.symlink(os.path.join(jdk, "bin", "javac"),
                       os.path.join(self.theirs, "bin", "javac"))
        common.as_user(NOBODY, NOBODY, plant)

    def run_version(self, cwd, path):
        if os.path.exists(self.marker):
            os.unlink(self.marker)
        result = self.sandbox.run(["--batch", "version"], cwd=cwd,
                                  env={"PATH": path, "JAVA_HOME": ""})
        return result, os.path.exists(self.marker)

    @needs_root
    def test_a_javac_another_user_left_in_the_working_directory_is_skipped(
            self):
        real_javac()
        rows = [
            # name, PATH, its entry that finds the planted javac, the path
            # it is found as, exit code (the search goes on after it)
            ("empty last entry", "/usr/local/bin:", "", "./javac",
             EXIT_NO_JAVAC),
            ("empty first entry", ":/usr/bin", "", "./javac", 0),
            ("relative entry", "bin:/usr/bin", "bin", "bin/javac", 0),
        ]
        for name, path, entry, candidate, code in rows:
            with self.subTest(name):
                result, ran = self.run_version(self.theirs, path)
                self.assertFalse(ran, "%s: the planted java ran: %r" %
                                 (name, result))
                self.assertRan(result, code)
                self.assertEqual(1, result.stderr.count("WARNING: "),
                                 repr(result))
                self.assertIn(
                    "WARNING: Ignoring '%s', owned by uid %d (nobody), found "
                    "through the PATH entry '%s', which is relative to the "
                    "working directory: it cannot be trusted: " %
                    (candidate, NOBODY, entry), result.stderr)
                if code == EXIT_NO_JAVAC:
                    self.assertIn("Could not find javac", result.stderr)

    @needs_root
    def test_the_users_own_javac_through_a_relative_entry_is_used(self):
        mine = os.path.join(self.sandbox.root, "mine")
        os.makedirs(os.path.join(mine, "bin"))
        os.symlink(real_javac(), os.path.join(mine, "bin", "javac"))
        result, ran = self.run_version(mine, "bin")
        self.assertFalse(ran)
        self.assertRan(result)
        self.assertNotIn("WARNING", result.stderr)


if __name__ == "__main__":
    common.main()
