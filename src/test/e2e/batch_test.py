#!/usr/bin/env python3
"""End-to-end: batch mode, where the client becomes the JVM itself.

Batch mode is asked for with --batch and forced outside a workspace. The
JVM then runs under the client's own process id and no daemon is left
behind; a server that was running for the output base is shut down first.
"""

import os

import common
from common import process_alive

KILL_WARNING = ("WARNING: Running Quarn server needs to be killed, because "
                "the startup options are different.")


class BatchModeTest(common.SandboxTest):

    def run_reporting_pid(self, args, **kwargs):
        """Runs the client and returns (its own pid, the pid that answered
        "info server_pid", the Result)."""
        proc = self.sandbox.start(args, **kwargs)
        out, err = proc.communicate(timeout=common.COMMAND_TIMEOUT_SECS)
        result = common.Result(proc.returncode, out.decode("latin-1"),
                               err.decode("latin-1"))
        self.assertRan(result)
        return proc.pid, int(result.stdout.strip()), result

    def test_batch_runs_in_the_foreground(self):
        client_pid, answered, _ = self.run_reporting_pid(
            ["info", "server_pid"], startup=["--batch"])
        self.assertEqual(client_pid, answered)
        self.assertIsNone(self.sandbox.server_pid())

    def test_batch_shuts_a_running_server_down(self):
        server = self.sandbox.run(["info", "server_pid"])
        self.assertRan(server)
        server_pid = int(server.stdout)

        proc = self.sandbox.start(["sleep", "2"], startup=["--batch"])
        args = common.batch_jvm_args(proc)
        out, err = proc.communicate(timeout=common.COMMAND_TIMEOUT_SECS)
        self.assertEqual(0, proc.returncode, err)
        self.assertIn(KILL_WARNING, err.decode("latin-1"))
        self.assertFalse(process_alive(server_pid))
        # The JVM runs the command with "--batch" in place of
        # "--max_idle_secs=", and learns why the server went away.
        self.assertIn("--batch", args)
        self.assertFalse([a for a in args if a.startswith("--max_idle_secs=")])
        command_at = args.index("sleep")
        self.assertTrue(args[command_at + 1].startswith("--startup_time="))
        self.assertIn("--restart_reason=new_options", args)

    def test_outside_a_workspace_batch_mode_is_forced(self):
        outside = self.sandbox.home
        if self.find_workspace_above(outside):
            self.skipTest("a WORKSPACE lies above the temporary directory")
        client_pid, answered, _ = self.run_reporting_pid(
            ["info", "server_pid"], cwd=outside)
        self.assertEqual(client_pid, answered)
        # The output base of "no workspace" is the digest of "".
        self.assertTrue(os.path.isdir(os.path.join(
            self.sandbox.output_user_root,
            "d41d8cd98f00b204e9800998ecf8427e")))

    def test_shutdown_outside_a_workspace_warns(self):
        outside = self.sandbox.home
        if self.find_workspace_above(outside):
            self.skipTest("a WORKSPACE lies above the temporary directory")
        result = self.sandbox.run(["shutdown"], cwd=outside)
        self.assertIn('WARNING: Running command "shutdown" in batch mode.',
                      result.stderr)
        self.assertIn('run "quarn shutdown" from the directory where\n'
                      'it was started.', result.stderr)

    @staticmethod
    def find_workspace_above(path):
        while path not in ("", "/"):
            if os.path.exists(os.path.join(path, "WORKSPACE")):
                return path
            path = os.path.dirname(path)
        return None


if __name__ == "__main__":
    common.main()
