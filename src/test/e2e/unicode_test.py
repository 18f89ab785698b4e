#!/usr/bin/env python3
"""End-to-end: a home, workspace, output root and working directory whose
names are not ASCII.

The server JVM encodes every path in the character set of its locale. On a
host that has only C.UTF-8 (a stock Debian) UTF-8 names must work; where the
host has a Latin-1 locale every byte must pass through unchanged, even one
that is not UTF-8. The Latin-1 host is made for the test by compiling that
locale into a temporary directory named by LOCPATH, which the client and the
JVM both honour.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

import common

LATIN1_LOCALE = "en_US.ISO-8859-1"


def as_text(path):
    """The bytes of `path` as Result decodes the client's output."""
    return os.fsencode(path).decode("latin-1")


class NamedSandbox(common.Sandbox):
    """A sandbox whose home, workspace and output root carry `suffix`."""

    def __init__(self, suffix):
        super().__init__()
        self.home = self._move(self.home, "home" + suffix)
        self.workspace = self._move(self.workspace, "ws" + suffix)
        self.output_user_root = os.path.join(self.root, "out" + suffix)

    def _move(self, path, name):
        target = os.path.join(self.root, name)
        os.rename(path, target)
        return target

    def _is_our_server(self, pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                cmdline = f.read()
        except OSError:
            return False
        return os.fsencode(self.output_user_root) in cmdline


def compile_latin1_locale(directory):
    """Compiles LATIN1_LOCALE under `directory`; None, or why it cannot."""
    localedef = shutil.which("localedef")
    if localedef is None:
        return "localedef is not installed"
    proc = subprocess.run(
        [localedef, "-i", "en_US", "-f", "ISO-8859-1",
         os.path.join(directory, LATIN1_LOCALE)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    if proc.returncode != 0:
        return "localedef failed: " + proc.stdout.decode("latin-1")
    return None


class UnicodePathTest(unittest.TestCase):

    def check_paths(self, suffix, env=None):
        """Server and batch mode in a sandbox named with `suffix`, run from
        a subdirectory of the workspace named with it too. The locale the
        client sets is its own: a command still sees the user's."""
        env = dict(env or {}, LC_ALL="de_DE.UTF-8")
        sandbox = NamedSandbox(suffix)
        self.addCleanup(sandbox.cleanup)
        cwd = os.path.join(sandbox.workspace, "sub" + suffix)
        os.makedirs(cwd)
        cases = [
            ("info workspace", ["info", "workspace"], (), sandbox.workspace),
            ("exec pwd", ["exec", "--", "pwd"], (), cwd),
            ("batch info workspace", ["info", "workspace"], ["--batch"],
             sandbox.workspace),
            ("the user's locale", ["exec", "--", "printenv", "LC_ALL"], (),
             "de_DE.UTF-8"),
        ]
        for name, args, startup, expected in cases:
            with self.subTest(name):
                result = sandbox.run(args, startup=startup, cwd=cwd, env=env)
                self.assertEqual(0, result.returncode, repr(result))
                self.assertEqual(as_text(expected) + "\n", result.stdout)
        result = sandbox.run(["shutdown"], cwd=cwd, env=env)
        self.assertEqual(0, result.returncode, repr(result))

    def test_utf8_names_on_the_host_locales(self):
        self.check_paths("-\u00e9\u00fc\u2603")

    def test_latin1_bytes_pass_unchanged_with_a_latin1_locale(self):
        locales = tempfile.mkdtemp(prefix="quarn_locale.")
        self.addCleanup(shutil.rmtree, locales, True)
        why_not = compile_latin1_locale(locales)
        if why_not:
            self.skipTest("no %s locale can be made: %s" %
                          (LATIN1_LOCALE, why_not))
        # A lone 0xE9 is not UTF-8; the snowman's three bytes are.
        self.check_paths(os.fsdecode(b"-\xe9-\xe2\x98\x83"),
                         env={"LOCPATH": locales})


if __name__ == "__main__":
    common.main()
