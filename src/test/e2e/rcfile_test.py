#!/usr/bin/env python3
"""End-to-end: rc files that are not what they seem, and what the user
is told about them.

A FIFO in the place of an rc file once hung the client with nothing
printed, /dev/zero made it abort with bad_alloc, and an import chain 10,000
files deep crashed it. A missing import was an "unexpected error" with the
internal-error code, and a file named with --quarnrc through a pipe, as
<(...) gives it, was refused. Every run here is bounded, so a regression
fails instead of hanging.
"""

import os
import subprocess

import common

BOUND_SECS = 60


class RcFileTest(common.SandboxTest):

    def test_fifos_found_by_the_search_are_skipped(self):
        os.makedirs(os.path.join(self.sandbox.workspace, "tools"))
        fifos = (os.path.join(self.sandbox.home, ".quarnrc"),
                 os.path.join(self.sandbox.workspace, "tools", "quarn.rc"))
        for path in fifos:
            os.mkfifo(path)
        result = self.sandbox.run(["info", "workspace"], timeout=BOUND_SECS)
        self.assertRan(result)
        self.assertEqual(self.sandbox.workspace + "\n", result.stdout)
        for path in fifos:
            self.assertIn("WARNING: Ignoring the rc file '%s': it is not a "
                          "regular file.\n" % path, result.stderr)
        self.assertEqual(2, result.stderr.count("WARNING: "), repr(result))
        self.assertRan(self.sandbox.run(["shutdown"], timeout=BOUND_SECS))

    def test_refused_rc_files_end_with_a_message(self):
        root = self.sandbox.root
        fifo = os.path.join(root, "named.fifo")
        os.mkfifo(fifo)
        imports_missing = os.path.join(root, "imports_missing.rc")
        with open(imports_missing, "w") as f:
            f.write("build --a\n\nimport /nonexistent/x.rc\n")
        imports_fifo = os.path.join(root, "imports_fifo.rc")
        with open(imports_fifo, "w") as f:
            f.write("import %s\n" % fifo)
        chain = os.path.join(root, "chain")
        os.makedirs(chain)
        for i in range(10000):
            with open(os.path.join(chain, "%d.rc" % i), "w") as f:
                f.write("import %s/%d.rc\n" % (chain, i + 1))
        cases = [
            ("missing import", imports_missing, 2,
             "Error: Unable to read the rc file '/nonexistent/x.rc', imported "
             "on line 3 of '%s': it cannot be opened: No such file or "
             "directory.\n" % imports_missing),
            ("/dev/zero", "/dev/zero", 2,
             "Error: Unable to read .quarnrc file '/dev/zero': it is larger "
             "than 1048576 bytes.\n"),
            ("imported FIFO", imports_fifo, 2,
             "Error: Unable to read the rc file '%s', imported on line 1 of "
             "'%s': it is not a regular file.\n" % (fifo, imports_fifo)),
            ("10,000 imports", os.path.join(chain, "0.rc"), 2,
             "Import nesting too deep in .strelrc file '%s/100.rc': "
             "'import %s/101.rc' (at most 100 nested imports)\n"
             % (chain, chain)),
        ]
        for name, rc, code, message in cases:
            with self.subTest(name):
                result = self.sandbox.run(["info"], startup=["--quarnrc=" + rc],
                                          timeout=BOUND_SECS)
                self.assertRan(result, code)
                self.assertEqual(message, result.stderr)
                self.assertEqual("", result.stdout)
        # Nothing was started for any of them.
        self.assertFalse(os.path.exists(self.sandbox.output_user_root))

    def test_a_named_file_is_read_from_a_pipe(self):
        """--quarnrc=<(printf ...) as a shell gives it, and a named FIFO
        nobody writes, which reads as empty instead of blocking."""
        idle_fifo = os.path.join(self.sandbox.root, "idle.fifo")
        os.mkfifo(idle_fifo)
        client = " ".join("'%s'" % arg for arg in self.sandbox.command_line(
            [], ["--batch"]))
        cases = [
            ("process substitution",
             "exec %s --quarnrc=<(printf 'startup --max_idle_secs=77\\n') "
             "info workspace" % client, "/dev/fd/", "--max_idle_secs=77"),
            ("named FIFO nobody writes",
             "exec %s --quarnrc='%s' info workspace" % (client, idle_fifo),
             None, None),
        ]
        for name, script, source, option in cases:
            with self.subTest(name):
                proc = subprocess.run(
                    ["bash", "-c", script], cwd=self.sandbox.workspace,
                    env=self.sandbox.env(), stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    timeout=BOUND_SECS)
                stderr = proc.stderr.decode("latin-1")
                self.assertEqual(0, proc.returncode, stderr)
                self.assertEqual(self.sandbox.workspace + "\n",
                                 proc.stdout.decode("latin-1"))
                self.assertNotIn("WARNING", stderr)
                if option:
                    self.assertRegex(
                        stderr, "INFO: Reading 'startup' options from %s[0-9]+: "
                        "%s\n" % (source, option))


if __name__ == "__main__":
    common.main()
