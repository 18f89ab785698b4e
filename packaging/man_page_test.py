"""Checks the generated man page as a reader and groff see it.

   python3 man_page_test.py <quarn.1> <source root>

- groff formats it without a single warning (-ww: all of them);
- its header carries the date of the changelog's top entry and the version;
- the exit status section explains 0, 1, 2, 8, 36 and 37;
- every environment variable and rc file it names is one the client reads:
  each variable is a string literal of the client's sources, each rc file
  name appears there, so a name the client dropped cannot linger here.
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

MAN_PAGE = ""
ROOT = ""


def client_sources():
    """The text of the client's C++ sources (no tests)."""
    texts = []
    base = os.path.join(ROOT, "src", "main", "cpp")
    for directory, _, files in os.walk(base):
        for name in files:
            if name.endswith((".cc", ".h")):
                with open(os.path.join(directory, name), errors="replace") as f:
                    texts.append(f.read())
    return "\n".join(texts)


def section(page, title):
    """The roff lines of the section `title`, up to the next .SH."""
    match = re.search(r"^\.SH %s\n(.*?)(?=^\.SH |\Z)" % re.escape(title), page,
                      re.S | re.M)
    if not match:
        raise AssertionError("no section %s" % title)
    return match.group(1)


class ManPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(MAN_PAGE) as f:
            cls.page = f.read()

    def test_groff_gives_no_warning(self):
        groff = shutil.which("groff")
        self.assertIsNotNone(groff, "groff is not installed")
        proc = subprocess.run([groff, "-man", "-ww", "-z", MAN_PAGE],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(0, proc.returncode, proc.stderr.decode())
        self.assertEqual("", proc.stderr.decode())

    def test_header_has_the_release_date_and_version(self):
        with open(os.path.join(ROOT, "packaging", "changelog")) as f:
            changelog = f.read()
        version = re.match(r"quarn \(([^)]+)\)", changelog).group(1)
        date = re.search(r"^ -- .*>  (.*)$", changelog, re.M).group(1)
        day = subprocess.run(["date", "-u", "-d", date, "+%Y-%m-%d"],
                             stdout=subprocess.PIPE, check=True,
                             timeout=60).stdout.decode().strip()
        header = re.search(r"^\.TH .*$", self.page, re.M).group(0)
        self.assertEqual('.TH QUARN 1 "%s" "quarn %s" "User Commands"'
                         % (day, version), header)

    def test_every_exit_code_is_explained(self):
        status = section(self.page, "EXIT STATUS")
        for code in ("0", "1", "2", "8", "36", "37"):
            with self.subTest(code=code):
                match = re.search(r"^\.TP\n\.B %s\n(.+)$" % code, status, re.M)
                self.assertIsNotNone(match, "exit code %s is missing" % code)
                self.assertGreater(len(match.group(1)), 5, code)

    def test_every_variable_named_is_read_by_the_client(self):
        sources = client_sources()
        environment = section(self.page, "ENVIRONMENT")
        names = set(re.findall(r"\b([A-Z_][A-Z0-9_]{2,}|[a-z]+_proxy)\b",
                               environment.replace("\\-", "-")))
        self.assertIn("JAVA_HOME", names)
        for name in sorted(names):
            with self.subTest(variable=name):
                self.assertTrue('"%s"' % name in sources,
                                "%s is in the man page, but the client's "
                                "sources never name it" % name)

    def test_every_rc_file_named_is_read_by_the_client(self):
        sources = client_sources()
        rc_files = section(self.page, "RC FILES").replace("\\-", "-")
        names = set(re.findall(r"[\w./~%]*(?:\.quarnrc|quarn\.rc)\b", rc_files))
        self.assertIn("/etc/quarn.quarnrc", names)
        for name in sorted(names):
            with self.subTest(rc_file=name):
                if name == "/etc/quarn.quarnrc" or name.endswith("quarn.rc"):
                    # A fixed path, or one relative to the workspace.
                    literal = name if name.startswith("/etc/") else \
                        name.lstrip("/")
                    self.assertTrue('"%s"' % literal in sources,
                                    "%s is in the man page, but the client's "
                                    "sources never name it" % name)
                else:
                    # The user's ".quarnrc" and the one beside the binary
                    # are named after the product: "." + "quarn" + "rc",
                    # or the binary's path + ".quarnrc".
                    self.assertTrue(name.endswith(".quarnrc"), name)
                    self.assertTrue(
                        re.search(r'"\." \+ .*\+ "rc"', sources),
                        "%s: no rc name made from the product name in the "
                        "client's sources" % name)


if __name__ == "__main__":
    MAN_PAGE, ROOT = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
