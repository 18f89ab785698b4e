#!/usr/bin/env python3
"""End-to-end: rc files that are not what they seem.

A FIFO in the place of an rc file once hung the client with nothing
printed, /dev/zero made it abort with bad_alloc, and an import chain 10,000
files deep crashed it. Every run here is bounded, so a regression fails
instead of hanging.
"""

import os

import common

BOUND_SECS = 60


class RcFileTest(common.SandboxTest):

    def test_fifos_found_by_the_search_are_skipped(self):
        os.makedirs(os.path.join(self.sandbox.workspace, "tools"))
        for path in (os.path.join(self.sandbox.home, ".quarnrc"),
                     os.path.join(self.sandbox.workspace, "tools", "quarn.rc")):
            os.mkfifo(path)
        result = self.sandbox.run(["info", "workspace"], timeout=BOUND_SECS)
        self.assertRan(result)
        self.assertEqual(self.sandbox.workspace + "\n", result.stdout)
        self.assertRan(self.sandbox.run(["shutdown"], timeout=BOUND_SECS))

    def test_refused_rc_files_end_with_a_message(self):
        root = self.sandbox.root
        fifo = os.path.join(root, "named.fifo")
        os.mkfifo(fifo)
        imports_fifo = os.path.join(root, "imports_fifo.rc")
        with open(imports_fifo, "w") as f:
            f.write("import %s\n" % fifo)
        chain = os.path.join(root, "chain")
        os.makedirs(chain)
        for i in range(10000):
            with open(os.path.join(chain, "%d.rc" % i), "w") as f:
                f.write("import %s/%d.rc\n" % (chain, i + 1))
        cases = [
            ("named FIFO", fifo, 2,
             "Error: Unable to read .quarnrc file '%s': it is not a regular "
             "file.\n" % fifo),
            ("/dev/zero", "/dev/zero", 2,
             "Error: Unable to read .quarnrc file '/dev/zero': it is not a "
             "regular file.\n"),
            ("imported FIFO", imports_fifo, 37,
             "Unexpected error reading .strelrc file '%s': it is not a "
             "regular file\n" % fifo),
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


if __name__ == "__main__":
    common.main()
