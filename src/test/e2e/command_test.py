#!/usr/bin/env python3
"""End-to-end: running commands through a server, as a user at a shell does.

Exit codes pass through, interrupts become cancellations (and the third
one kills the server), a closed output pipe ends the client by SIGPIPE, a
second client waits for the output-base lock (or gives up at once when told
to), and rc files apply with their INFO line.
"""

import os
import shlex
import signal
import subprocess
import time

import common
from common import process_alive, wait_for


class CommandTest(common.SandboxTest):

    def server(self):
        result = self.sandbox.run(["info", "server_pid"])
        self.assertRan(result)
        return int(result.stdout)

    @staticmethod
    def finish(proc):
        """Ends a client a test started, whatever state the test left."""
        if proc.poll() is None:
            proc.kill()
        proc.communicate()

    def start_until_ready(self, script, **kwargs):
        """Starts `exec -- sh -c script` and returns once the program has
        printed its first line (so the command is surely running)."""
        proc = self.sandbox.start(["exec", "--", "sh", "-c", script], **kwargs)
        self.addCleanup(self.finish, proc)
        first = proc.stdout.readline()
        self.assertEqual(b"ready\n", first)
        return proc

    def test_exit_codes_pass_through(self):
        self.server()
        for code in (0, 3, 42):
            result = self.sandbox.run(["exec", "--", "sh", "-c",
                                       "echo out; echo err >&2; exit %d" % code])
            self.assertRan(result, code)
            self.assertEqual("out\n", result.stdout)
            self.assertIn("err\n", result.stderr)

    def test_bad_startup_option_exits_2_before_creating_anything(self):
        result = self.sandbox.run(["info"], startup=["--no_such_startup_option"])
        self.assertRan(result, 2)
        self.assertEqual("", result.stdout)
        self.assertFalse(os.path.exists(self.sandbox.output_user_root))

    def test_one_interrupt_cancels_the_command(self):
        server_pid = self.server()
        proc = self.start_until_ready("echo ready; sleep 60")
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=common.COMMAND_TIMEOUT_SECS)
        self.assertIn(b"Quarn caught interrupt signal; shutting down.", err)
        # The reference server ends a cancelled exec with 8.
        self.assertEqual(8, proc.returncode, err)
        self.assertTrue(process_alive(server_pid))
        self.assertEqual(server_pid, self.server())

    def test_three_interrupts_kill_the_server(self):
        server_pid = self.server()
        # This command names itself only after 60 seconds, so the client
        # holds the first two cancellations and the command keeps running.
        proc = self.sandbox.start(["fault_late_command_id", "60"])
        self.addCleanup(self.finish, proc)
        self.assertEqual(b"the command id follows later\n",
                         proc.stdout.readline())
        for _ in range(3):
            proc.send_signal(signal.SIGINT)
            time.sleep(0.2)
        out, err = proc.communicate(timeout=common.COMMAND_TIMEOUT_SECS)
        self.assertEqual(1, proc.returncode, err)
        self.assertEqual(2, err.count(b"caught interrupt signal"), err)
        self.assertIn(b"Quarn caught third interrupt signal; killed.", err)
        wait_for(lambda: not process_alive(server_pid), what="server death")

    def test_closed_output_pipe_ends_the_client_by_sigpipe(self):
        self.server()
        line = " ".join(shlex.quote(a) for a in self.sandbox.command_line(
            ["exec", "--", "seq", "1", "100000000"]))
        result = subprocess.run(
            ["bash", "-c", line + ' | head -1; echo "${PIPESTATUS[0]}" >&2'],
            cwd=self.sandbox.workspace, env=self.sandbox.env(),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, timeout=common.COMMAND_TIMEOUT_SECS)
        self.assertEqual(b"1\n", result.stdout)
        # 128 + SIGPIPE: the client died of the signal, not with exit 36.
        self.assertEqual(b"%d" % (128 + signal.SIGPIPE),
                         result.stderr.splitlines()[-1], result.stderr)

    def hold_lock_with_batch_client(self):
        """Starts a batch client whose JVM holds the output-base lock for a
        few seconds; returns it once the lock file names it."""
        holder = self.sandbox.start(["sleep", "4"], startup=["--batch"])
        self.addCleanup(self.finish, holder)

        def lock_names_holder():
            for base in self.sandbox.output_bases():
                try:
                    with open(os.path.join(base, "lock")) as f:
                        if "pid=%d\n" % holder.pid in f.read():
                            return True
                except OSError:
                    pass
            return False
        wait_for(lock_names_holder, what="the lock holder")
        return holder

    def test_second_client_waits_for_the_lock(self):
        holder = self.hold_lock_with_batch_client()
        result = self.sandbox.run(["info", "server_pid"])
        self.assertRan(result)
        self.assertIn("Another command is running (pid = %d).  Waiting for it "
                      "to complete...\n" % holder.pid, result.stderr)
        holder.wait(timeout=common.COMMAND_TIMEOUT_SECS)
        self.assertEqual(0, holder.returncode)

    def test_second_client_without_blocking_exits_2(self):
        holder = self.hold_lock_with_batch_client()
        result = self.sandbox.run(["info"], startup=["--noblock_for_lock"])
        self.assertRan(result, 2)
        self.assertIn("Another command is running (pid=%d). Exiting "
                      "immediately.\n" % holder.pid, result.stderr)
        holder.wait(timeout=common.COMMAND_TIMEOUT_SECS)

    def test_rc_files_apply_with_their_info_line(self):
        rc = os.path.join(self.sandbox.workspace, "tools", "quarn.rc")
        os.makedirs(os.path.dirname(rc))
        with open(rc, "w") as f:
            f.write("startup --host_jvm_args=-Dquarn.e2e.rc=1\n"
                    "info --e2e_rc_option\n")
        result = self.sandbox.run(["info", "rc_options"])
        self.assertRan(result)
        self.assertIn("INFO: Reading 'startup' options from %s: "
                      "--host_jvm_args=-Dquarn.e2e.rc=1\n" % rc, result.stderr)
        self.assertIn("--e2e_rc_option", result.stdout)
        pid = self.sandbox.server_pid()
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            self.assertIn(b"-Dquarn.e2e.rc=1", f.read().split(b"\0"))


if __name__ == "__main__":
    common.main()
