#!/usr/bin/env python3
"""End-to-end: batch mode never reports success for output it lost.

In batch mode the JVM writes the command's output to the client's own
streams. A write that fails (/dev/full, the file size limit of `ulimit -f`)
ends the run as a client in server mode ends it: one line on standard error
naming the stream and the error, and exit 36, whatever the command's own
code was. What reached a limited file is as much as the limit allows.
"""

import os
import subprocess

import common

NO_SPACE = "(error: 28): No space left on device"
TOO_LARGE = "(error: 27): File too large"
# `ulimit -f 1`: one block of 1024 bytes.
ONE_BLOCK = 1024




class BatchOutputTest(common.SandboxTest):

    def run_batch(self, args, stdout_path, stderr_path, size_limit):
        """Runs a batch command with its streams on the given paths (None:
        a pipe read here); returns the exit code and what the pipes held."""
        with open(stdout_path or os.devnull, "wb") as out, \
                open(stderr_path or os.devnull, "wb") as err:
            proc = self.sandbox.start(
                args, startup=["--batch"],
                stdout=out if stdout_path else subprocess.PIPE,
                stderr=err if stderr_path else subprocess.PIPE,
                preexec_fn=common.limit_file_size(size_limit))
            piped_out, piped_err = proc.communicate(
                timeout=common.COMMAND_TIMEOUT_SECS)
        return (proc.returncode, (piped_out or b"").decode("latin-1"),
                (piped_err or b"").decode("latin-1"))

    def test_a_failed_write_is_reported_and_exits_36(self):
        # Installed first: an extraction under the limit fails by design.
        self.assertRan(self.sandbox.run(["version"], startup=["--batch"]))
        limited = os.path.join(self.sandbox.root, "limited.out")
        # (row, command, stdout path, stderr path, file size limit,
        #  the message on standard error, or None where it cannot go)
        rows = [
            ("standard output is /dev/full", ["info"], "/dev/full", None,
             None, "Cannot write to standard output " + NO_SPACE),
            ("standard output at the file size limit",
             ["help", "startup_options"], limited, None, ONE_BLOCK,
             "Cannot write to standard output " + TOO_LARGE),
            # The error of a bad command line is lost: 36, not 2.
            ("standard error is /dev/full", ["no_such_command"], None,
             "/dev/full", None, None),
        ]
        for row, args, stdout_path, stderr_path, limit, message in rows:
            with self.subTest(row=row):
                code, out, err = self.run_batch(args, stdout_path,
                                                stderr_path, limit)
                self.assertEqual(36, code, "%s: %r" % (row, err))
                if message is not None:
                    self.assertEqual(
                        1, err.count("\n%s; exiting...\n" % message),
                        "%s: %r" % (row, err))
        self.assertEqual(ONE_BLOCK, os.path.getsize(limited))

    def test_output_that_fits_keeps_the_commands_exit_code(self):
        limited = os.path.join(self.sandbox.root, "fits.out")
        self.assertRan(self.sandbox.run(["version"], startup=["--batch"]))
        code, _, err = self.run_batch(["version"], limited, None, ONE_BLOCK)
        self.assertEqual(0, code, err)
        self.assertNotIn("Cannot write", err)


if __name__ == "__main__":
    common.main()
