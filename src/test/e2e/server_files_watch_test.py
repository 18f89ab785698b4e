#!/usr/bin/env python3
"""End-to-end: a server whose files are gone or replaced exits by itself.

A client finds its server only through the output base, its server
directory and server.pid.txt. When one of them is removed or replaced, or
the pid file names another process, no client can reach the old server
again; it notices within seconds and exits instead of running unreachable
for its idle time beside the next command's new server.
"""

import os
import shutil
import time

import common
import fault_util
from common import process_alive


def remove_tree(path):
    """Removes the tree even while the live server adds to it: its last
    command's end rewrites server/activity, which can land between the
    removal of a directory's entries and of the directory itself."""
    deadline = time.monotonic() + 60
    while True:
        try:
            shutil.rmtree(path)
            return
        except OSError:
            if time.monotonic() > deadline:
                raise


def replace_directory(path):
    """Moves the directory aside and puts a new empty one in its place."""
    os.rename(path, path + ".old")
    os.mkdir(path, 0o700)


def write_pid(path, pid):
    with open(path, "w") as f:
        f.write(str(pid))


class ServerFilesWatchTest(common.SandboxTest):

    def setUp(self):
        super().setUp()
        self.addCleanup(fault_util.kill_sandbox_jvms, self.sandbox)

    def test_a_server_that_lost_its_files_exits(self):
        # (row, what is done to the output base once the server runs)
        cases = [
            ("output base removed", remove_tree),
            ("output base replaced", replace_directory),
            ("server directory removed",
             lambda base: remove_tree(os.path.join(base, "server"))),
            ("server directory replaced",
             lambda base: replace_directory(os.path.join(base, "server"))),
            ("pid file removed",
             lambda base: os.unlink(
                 os.path.join(base, "server", "server.pid.txt"))),
            ("pid file naming another process",
             lambda base: write_pid(
                 os.path.join(base, "server", "server.pid.txt"), os.getpid())),
        ]
        for row, spoil in cases:
            with self.subTest(row=row):
                result = self.sandbox.run(["info", "server_pid"])
                self.assertRan(result)
                pid = int(result.stdout)
                base = self.sandbox.output_base()
                spoil(base)
                fault_util.wait_until_gone(pid, "the server of row " + row)
                self.assertFalse(process_alive(pid), row)
                # What is left is cleared for the next row.
                fault_util.kill_sandbox_jvms(self.sandbox)
                shutil.rmtree(self.sandbox.output_user_root)

    def test_an_output_base_removed_while_its_server_starts_is_named(self):
        # The JVM holds at its very start until its pause file is gone
        # (HotSpot's PauseAtStartup), so the output base is removed at a
        # known moment: after the client started the server, before the
        # server could write anything.
        self.assertRan(self.sandbox.run(["version"]))
        base = self.sandbox.output_base()
        proc = self.sandbox.start(
            ["info", "server_pid"],
            startup=["--host_jvm_args=-XX:+UnlockDiagnosticVMOptions",
                     "--host_jvm_args=-XX:+PauseAtStartup"])
        self.addCleanup(fault_util.kill_if_running, proc)
        workspace = self.sandbox.workspace
        pause = common.wait_for(
            lambda: [n for n in os.listdir(workspace)
                     if n.startswith("vm.paused.")],
            what="the paused JVM")[0]
        remove_tree(base)
        os.unlink(os.path.join(workspace, pause))
        _, err = proc.communicate(timeout=common.COMMAND_TIMEOUT_SECS)
        err = err.decode("latin-1")
        self.assertEqual(36, proc.returncode, err)
        self.assertIn("before it was ready: its server directory '%s' was "
                      "removed or replaced while it started" %
                      os.path.join(base, "server"), err)
        self.assertIn("Was the output base '%s' removed meanwhile?" % base,
                      err)


if __name__ == "__main__":
    common.main()
