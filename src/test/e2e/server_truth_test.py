#!/usr/bin/env python3
"""End-to-end: what the client reports about a command is what happened to
it on the server.

A program that ended by itself keeps its exit code even when a cancel
arrives before its command is over; only a program the cancel ended gets 8,
with a line that says who ended it.
What a program prints while it stops after an interrupt still reaches the
client. A command ended by another client's shutdown, restart or expunge
says so on its standard error, and its client waits for the server to go;
a command sent while that server still drains waits for it too, instead of
killing it as a hung server.
What the client sent with a command (its description, block_for_lock, the
invocation policy) can be read back with info. A Cancel that names no
running command is answered and noted in java.log. A reused server keeps
the idle time-out it was started with.
"""

import os
import signal

import common
import fault_util
from common import process_alive, wait_for

STORM_CLIENTS = 10

CANCELLED_BY = {
    "shutdown": "Command cancelled: the server is shutting down at the "
                "request of another client.\n",
    "restart": "Command cancelled: another client is restarting the server "
               "for other startup options (or another version or "
               "workspace).\n",
    "expunge": "Command cancelled: another client is removing this output "
               "base (clean --expunge); the server is shutting down.\n",
}


class ServerTruthTest(common.SandboxTest):

    def setUp(self):
        super().setUp()
        self.addCleanup(fault_util.kill_sandbox_jvms, self.sandbox)

    def server(self, startup=()):
        result = self.sandbox.run(["info", "server_pid"], startup=startup)
        self.assertRan(result)
        return int(result.stdout)

    def start_client(self, args, startup=()):
        proc = self.sandbox.start(args, startup=startup)
        self.addCleanup(fault_util.kill_if_running, proc)
        return (proc, fault_util.StreamReader(proc.stdout),
                fault_util.StreamReader(proc.stderr))

    def finish(self, proc, out, err):
        """Reads a started client to its end: (exit code, stdout, stderr)."""
        out.read_to_end()
        err.read_to_end()
        code = fault_util.finish(proc)
        return (code, out.data.decode("latin-1"), err.data.decode("latin-1"))

    def test_storm_of_restarts_reports_what_ended_each_program(self):
        # Clients whose startup options alternate: each one restarts the
        # server, which cancels the command of the one before. A program
        # the cancel reached says "signalled" from its trap (and its client
        # must see that line, printed after the interrupt); every client
        # gets either the program's own 3, or 8 with the one line saying
        # why. The last client's command is cancelled by nobody.
        script = ("trap 'echo signalled >&2; exit 5' TERM; echo started; "
                  "i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done; "
                  "echo completed; exit 3")
        procs = []
        for i in range(STORM_CLIENTS):
            proc = self.sandbox.start(
                ["exec", "--", "sh", "-c", script],
                startup=["--host_jvm_args=-Dquarn.e2e.storm=%d" % (i % 2)])
            self.addCleanup(fault_util.kill_if_running, proc)
            procs.append(proc)
        codes = []
        for i, proc in enumerate(procs):
            out, err = proc.communicate(timeout=common.COMMAND_TIMEOUT_SECS)
            out, err = out.decode("latin-1"), err.decode("latin-1")
            row = "client %d: exit %d\n%s%s" % (i, proc.returncode, out, err)
            codes.append(proc.returncode)
            self.assertIn(proc.returncode, (3, 8), row)
            reasons = err.count("Command cancelled: ")
            if proc.returncode == 3:
                self.assertEqual("started\ncompleted\n", out, row)
                self.assertEqual(0, reasons, row)
                self.assertNotIn("signalled", err, row)
            else:
                self.assertEqual(1, err.count(CANCELLED_BY["restart"]), row)
                self.assertEqual(1, reasons, row)
            if "signalled" in err:
                self.assertLess(err.index(CANCELLED_BY["restart"]),
                                err.index("signalled"), row)
        self.assertIn(3, codes)

    def test_output_printed_after_the_interrupt_reaches_the_client(self):
        self.server()
        proc, out, err = self.start_client(
            ["exec", "--", "sh", "-c",
             "trap 'echo cleaning up; exit 3' TERM; echo ready; "
             "while :; do :; done"])
        out.wait_for(b"ready\n")
        proc.send_signal(signal.SIGINT)
        code, stdout, stderr = self.finish(proc, out, err)
        self.assertEqual("ready\ncleaning up\n", stdout, stderr)
        self.assertEqual(8, code, stderr)

    def test_command_ended_by_another_client_says_why(self):
        # (row, what the other client runs, its startup options, whether
        #  the server's identity files outlive it so the client can wait)
        cases = [
            ("shutdown", ["shutdown"], [], True),
            ("restart", ["info", "server_pid"],
             ["--host_jvm_args=-Dquarn.e2e.truth=1"], True),
            ("expunge", ["clean", "--expunge"], [], False),
        ]
        for row, other, startup, can_wait in cases:
            with self.subTest(row=row):
                pid = self.server()
                proc, out, err = self.start_client(
                    ["exec", "--", "sh", "-c", "echo ready; exec sleep 600"])
                out.wait_for(b"ready\n")
                self.assertRan(self.sandbox.run(other, startup=startup))
                code, _, stderr = self.finish(proc, out, err)
                self.assertEqual(8, code, "%s: %s" % (row, stderr))
                self.assertIn(CANCELLED_BY[row], stderr, row)
                self.assertEqual(1, stderr.count("Command cancelled"), row)
                # The server told the client it would exit; the client
                # waits for that before it returns, as long as the pid file
                # and start time that identify the server are there.
                if can_wait:
                    self.assertFalse(process_alive(pid), row)
                fault_util.wait_until_gone(pid, "the old server's exit")

    def test_command_arriving_while_the_server_drains_waits_for_it(self):
        # A program that ignores SIGTERM keeps its cancelled command, and
        # with it the stopping server, busy for the exec's grace before the
        # SIGKILL. A command sent meanwhile must wait for that server to
        # exit; killing it as a hung server cut off the drained command.
        expected = self.sandbox.run(["version"])
        self.assertRan(expected)
        pid = self.server()
        proc, out, err = self.start_client(
            ["exec", "--", "sh", "-c", "trap '' TERM; echo ready; "
             "exec sleep 600"])
        out.wait_for(b"ready\n")
        shutdown = self.sandbox.start(["shutdown"])
        self.addCleanup(fault_util.kill_if_running, shutdown)
        err.wait_for(CANCELLED_BY["shutdown"].encode())
        newcomer = self.sandbox.run(["version"])
        code, _, stderr = self.finish(proc, out, err)
        shutdown.communicate(timeout=common.COMMAND_TIMEOUT_SECS)
        self.assertEqual(8, code, stderr)
        self.assertIn(CANCELLED_BY["shutdown"], stderr)
        self.assertRan(newcomer)
        self.assertEqual(expected.stdout, newcomer.stdout)
        self.assertNotIn("Killed non-responsive", newcomer.stderr)
        self.assertEqual(0, shutdown.returncode)
        self.assertFalse(process_alive(pid))

    def test_info_shows_what_the_client_sent(self):
        # (row, startup options, block_for_lock, invocation_policy)
        cases = [
            ("defaults", [], "true", ""),
            ("no blocking, a policy", ["--noblock_for_lock",
                                       "--invocation_policy=keep it; simple"],
             "false", "keep it; simple"),
        ]
        keys = ["client_description", "block_for_lock", "invocation_policy"]
        for row, startup, block, policy in cases:
            with self.subTest(row=row):
                proc, out, err = self.start_client(["info"] + keys,
                                                   startup=startup)
                code, stdout, stderr = self.finish(proc, out, err)
                self.assertEqual(0, code, stderr)
                self.assertEqual(
                    "client_description: pid=%d\nblock_for_lock: %s\n"
                    "invocation_policy: %s\n" % (proc.pid, block, policy),
                    stdout, row)

    def test_cancel_of_a_command_not_running_is_answered_and_logged(self):
        self.server()
        proc, out, err = self.start_client(["fault_stale_command_id"])
        out.wait_for(b"ready\n")
        proc.send_signal(signal.SIGINT)
        log = os.path.join(self.sandbox.output_base(), "java.log")

        def logged():
            try:
                with open(log) as f:
                    return "which is not running; answered OK" in f.read()
            except OSError:
                return False
        wait_for(logged, what="the stale cancel in java.log")
        # The Cancel was answered OK, so the client has nothing to report
        # and the command goes on; the test ends it.
        self.assertIsNone(proc.poll())
        proc.kill()
        _, _, stderr = self.finish(proc, out, err)
        self.assertIn("caught interrupt signal", stderr)
        self.assertNotIn("Could not interrupt server", stderr)

    def test_reused_server_keeps_the_idle_time_out_it_started_with(self):
        pid = self.server(startup=["--max_idle_secs=100"])
        result = self.sandbox.run(["info", "server_pid", "max_idle_secs"],
                                  startup=["--max_idle_secs=3"])
        self.assertRan(result)
        self.assertEqual("server_pid: %d\nmax_idle_secs: 100\n" % pid,
                         result.stdout)


if __name__ == "__main__":
    common.main()
