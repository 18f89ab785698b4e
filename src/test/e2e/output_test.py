#!/usr/bin/env python3
"""End-to-end: the client on failing devices and odd but legal input.

- Output that cannot be written for a reason other than a closed pipe (a
  full disk, /dev/full, a file size limit) is reported once with the stream
  and the error, the command is cancelled, and the client ends with 36; it
  never reports success for output it lost, and a file size limit never
  kills it by SIGXFSZ, not even while it extracts its install base.
- Text that is not UTF-8 where the protocol carries text: an invocation
  policy is refused as a bad startup option (exit 2), a cookie file is as
  wrong as any other cookie (a new server, no library noise), and the
  command's arguments and environment, which travel as bytes, pass.
- A workspace whose name contains " (deleted)" keeps its server; such a
  workspace really deleted or renamed and recreated gets a new one, even
  when the old server's working directory reads as the new workspace.
"""

import os
import shutil
import subprocess
import tempfile

import common
from common import process_alive

NO_SPACE = "(error: 28): No space left on device"
TOO_LARGE = "(error: 27): File too large"
# What `ulimit -f 100` allows: 100 blocks of 1024 bytes.
SIZE_LIMIT = 100 * 1024
# Never ends by itself: only a cancel stops it.
ENDLESS_OUTPUT = "cat /dev/zero"


class OutputTest(common.SandboxTest):

    def server(self, cwd=None):
        result = self.sandbox.run(["info", "server_pid"], cwd=cwd)
        self.assertRan(result)
        return int(result.stdout)

    def run_with_output_to(self, script, stdout_path, stderr_path,
                           size_limit=None):
        """Runs `exec -- sh -c script` with the client's standard output and
        error opened on the given paths (None: a pipe read here) and, when
        size_limit is given, the client's file size limit set to that many
        bytes as `ulimit -f` would; returns the exit code and what the pipe
        carried."""
        with open(stdout_path or os.devnull, "wb") as out, \
                open(stderr_path or os.devnull, "wb") as err:
            proc = self.sandbox.start(
                ["exec", "--", "sh", "-c", script],
                stdout=out if stdout_path else subprocess.PIPE,
                stderr=err if stderr_path else subprocess.PIPE,
                preexec_fn=common.limit_file_size(size_limit))
            try:
                piped_out, piped_err = proc.communicate(
                    timeout=common.COMMAND_TIMEOUT_SECS)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
                self.fail("the client never ended: was the command cancelled?")
        piped = piped_err if stderr_path is None else piped_out
        return proc.returncode, (piped or b"").decode("latin-1")

    def mount_small_tmpfs(self, size_kib):
        """A file system of size_kib KiB that the test fills; skips the test
        where mounting is not permitted."""
        mount_point = tempfile.mkdtemp(prefix="quarn_e2e_full.")
        self.addCleanup(os.rmdir, mount_point)
        result = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=%dk" % size_kib, "tmpfs",
             mount_point], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if result.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %r" % result.stdout)
        self.addCleanup(subprocess.run, ["umount", "-l", mount_point])
        return mount_point

    def test_unwritable_output_cancels_the_command_and_exits_36(self):
        self.server()
        full_disk = self.mount_small_tmpfs(256)
        on_full_disk = os.path.join(full_disk, "out")
        limited = os.path.join(self.sandbox.root, "limited")
        rows = [
            # name, script, stdout path, stderr path, file size limit,
            # message expected
            ("standard output is /dev/full", ENDLESS_OUTPUT, "/dev/full",
             None, None, "Cannot write to standard output " + NO_SPACE),
            ("standard output is a file on a full disk", ENDLESS_OUTPUT,
             on_full_disk, None, None,
             "Cannot write to standard output " + NO_SPACE),
            # The message itself has nowhere to go; the exit code tells.
            ("standard error is /dev/full", ENDLESS_OUTPUT + " >&2", None,
             "/dev/full", None, None),
            ("standard output is a file at the file size limit",
             ENDLESS_OUTPUT, limited + ".out", None, SIZE_LIMIT,
             "Cannot write to standard output " + TOO_LARGE),
            ("standard error is a file at the file size limit",
             ENDLESS_OUTPUT + " >&2", None, limited + ".err", SIZE_LIMIT,
             None),
        ]
        for name, script, stdout_path, stderr_path, limit, message in rows:
            with self.subTest(name):
                code, piped = self.run_with_output_to(script, stdout_path,
                                                      stderr_path, limit)
                self.assertEqual(36, code, piped)
                if message is not None:
                    self.assertEqual(
                        1, piped.count("\n%s; exiting...\n" % message), piped)
        # What reached the disk is a prefix of the output, as much as fit.
        size = os.path.getsize(on_full_disk)
        self.assertGreater(size, 0)
        self.assertLessEqual(size, 256 * 1024)
        with open(on_full_disk, "rb") as f:
            self.assertEqual(b"", f.read().strip(b"\0"))
        # The limited files hold exactly as much as the limit allows.
        for path in (limited + ".out", limited + ".err"):
            self.assertEqual(SIZE_LIMIT, os.path.getsize(path), path)

    def test_install_base_beyond_the_file_size_limit_is_reported(self):
        proc = self.sandbox.start(["info", "server_pid"],
                                  preexec_fn=common.limit_file_size(SIZE_LIMIT))
        out, err = proc.communicate(timeout=common.COMMAND_TIMEOUT_SECS)
        err = err.decode("latin-1")
        self.assertEqual(36, proc.returncode, err)
        self.assertIn("\nFailed to write zipped file \"", err)
        self.assertIn("\": " + TOO_LARGE + " (the limit on the size of files "
                      "written, ulimit -f, is smaller than this file)", err)
        self.assertEqual(b"", out)
        self.assertEqual([], [base for base in self.sandbox.output_bases()
                              if self.sandbox.server_pid(base)])
        # Without the limit the same client installs and runs.
        self.assertRan(self.sandbox.run(["info", "server_pid"]))

    def test_invocation_policy_must_be_utf8(self):
        result = self.sandbox.run(["info", "invocation_policy"],
                                  startup=["--invocation_policy=ab\udcff"])
        self.assertRan(result, 2)
        self.assertEqual(
            "Invalid argument to --invocation_policy: byte 2 (0xff) is not "
            "part of UTF-8 text.\nMust be UTF-8 text.\n\n", result.stderr)
        self.assertFalse(os.path.exists(self.sandbox.output_user_root))

        policy = "p\u00f3licy \u2603"
        result = self.sandbox.run(["info", "invocation_policy"],
                                  startup=["--invocation_policy=" + policy])
        self.assertRan(result)
        self.assertEqual(policy.encode("utf-8").decode("latin-1"),
                         result.stdout.strip())

    def test_cookie_that_is_not_utf8_means_a_new_server(self):
        for cookie_file in ("request_cookie", "response_cookie"):
            with self.subTest(cookie_file):
                old_pid = self.server()
                path = os.path.join(self.sandbox.output_base(), "server",
                                    cookie_file)
                with open(path, "wb") as f:
                    f.write(b"cookie\xff\xfe")
                result = self.sandbox.run(["info", "server_pid"])
                self.assertRan(result)
                self.assertNotEqual(old_pid, int(result.stdout))
                self.assertFalse(process_alive(old_pid))
                self.assertNotIn("protobuf", result.stderr)
                self.assertNotIn("UTF-8", result.stderr)

    def test_arguments_and_environment_that_are_not_utf8_pass(self):
        # Given as bytes: surrogate escapes stand for the bytes 0xff and
        # 0xfe. They travel in bytes fields, so the client has nothing to
        # refuse or to complain about; what the server makes of such bytes
        # is its own affair.
        result = self.sandbox.run(
            ["exec", "--", "sh", "-c", 'printf "%s|%s" "$1" "$ODD"', "sh",
             "arg\udcff"], env={"ODD": "env\udcfe"})
        self.assertRan(result)
        self.assertTrue(result.stdout.startswith("arg"), result)
        self.assertNotIn("protobuf", result.stderr)




class DeletedInNameTest(common.SandboxTest):
    """A workspace name with " (deleted)" in it, as the kernel would add to
    the working directory of a process whose directory is gone."""

    def setUp(self):
        super().setUp()
        self.workspace = os.path.join(self.sandbox.root, "ws (deleted)")
        self.sandbox.make_workspace(self.workspace)

    def server(self):
        result = self.sandbox.run(["info", "server_pid"], cwd=self.workspace)
        self.assertRan(result)
        return int(result.stdout)

    def test_such_a_workspace_keeps_its_server(self):
        first = self.server()
        self.assertEqual(first, self.server())
        self.assertEqual(self.workspace, os.readlink("/proc/%d/cwd" % first))

    def test_such_a_workspace_replaced_gets_a_new_server(self):
        def delete(ws):
            shutil.rmtree(ws)

        def rename(ws):
            os.rename(ws, ws + ".old")

        def rename_to_bare_name_and_delete(ws):
            # Gone under the name without the suffix, its server's working
            # directory reads exactly as the new workspace's path: only the
            # directory's identity tells them apart.
            bare = ws[:-len(" (deleted)")]
            shutil.rmtree(bare, ignore_errors=True)
            os.rename(ws, bare)
            shutil.rmtree(bare)

        for name, remove in (("deleted", delete), ("renamed", rename),
                             ("renamed to its bare name and deleted",
                              rename_to_bare_name_and_delete)):
            with self.subTest(name):
                old = self.server()
                remove(self.workspace)
                self.sandbox.make_workspace(self.workspace)
                new = self.server()
                self.assertNotEqual(old, new)
                self.assertFalse(process_alive(old))
                self.assertEqual(self.workspace,
                                 os.readlink("/proc/%d/cwd" % new))


if __name__ == "__main__":
    common.main()
