#!/usr/bin/env python3
"""End-to-end: when the client starts, reuses, replaces and restarts a server.

Each case runs the real client against the real reference server in a
fresh sandbox and judges by what a user sees (messages, exit codes) and by
the server process itself (its pid, whether it is still alive).
"""

import os
import shutil
import signal

import common
from common import process_alive, wait_for

KILL_WARNING = ("WARNING: Running Quarn server needs to be killed, because "
                "the startup options are different.")


class ServerLifecycleTest(common.SandboxTest):

    def start_server(self, **kwargs):
        result = self.sandbox.run(["info", "server_pid"], **kwargs)
        self.assertRan(result)
        pid = int(result.stdout.strip())
        self.assertEqual(pid, self.sandbox.server_pid())
        self.assertTrue(process_alive(pid))
        return pid, result

    def reason_of(self, result):
        for line in result.stdout.splitlines():
            if line.startswith("restart_reason: "):
                return line[len("restart_reason: "):]
        return None

    def run_info_all(self, **kwargs):
        result = self.sandbox.run(["info"], **kwargs)
        self.assertRan(result)
        pid = None
        for line in result.stdout.splitlines():
            if line.startswith("server_pid: "):
                pid = int(line[len("server_pid: "):])
        return pid, result

    def check_reason(self, result, expected):
        """Checks the restart reason that the server received with the
        command of `result`, when the reference server's info reports it."""
        reason = self.reason_of(result)
        if reason is None:
            return
        self.assertEqual(expected or "", reason, repr(result))

    def test_first_run_extracts_and_starts_second_reuses(self):
        pid1, first = self.run_info_all()
        self.assertIn("Extracting Quarn installation...\n", first.stderr)
        # A JVM needs longer than one 100 ms attempt: dots, then a newline.
        self.assertRegex(first.stderr, r"(^|\n)\.+\n")
        self.assertEqual(pid1, self.sandbox.server_pid())
        self.check_reason(first, "no_daemon")
        self.assertEqual(self.sandbox.workspace,
                         os.readlink("/proc/%d/cwd" % pid1))

        pid2, second = self.run_info_all()
        self.assertEqual(pid1, pid2, "the second run must reuse the server")
        self.assertNotIn("Extracting", second.stderr)
        self.assertNotIn("WARNING", second.stderr)
        self.check_reason(second, None)

    def test_changed_startup_option_restarts_volatile_one_does_not(self):
        pid1, _ = self.start_server()

        volatile = self.sandbox.run(
            ["info", "server_pid"],
            startup=["--max_idle_secs=200", "--connect_timeout_secs=7"])
        self.assertRan(volatile)
        self.assertEqual(pid1, int(volatile.stdout))
        self.assertNotIn(KILL_WARNING, volatile.stderr)

        changed_startup = ["--host_jvm_args=-Dquarn.e2e.marker=1"]
        pid2, changed = self.run_info_all(startup=changed_startup)
        self.assertIn(KILL_WARNING, changed.stderr)
        self.assertNotIn("CLIENT: ", changed.stderr)
        self.assertNotEqual(pid1, pid2)
        self.assertFalse(process_alive(pid1))
        self.check_reason(changed, "new_options")
        with open("/proc/%d/cmdline" % pid2, "rb") as f:
            self.assertIn(b"-Dquarn.e2e.marker=1", f.read().split(b"\0"))

    def test_a_restart_names_what_changed_a_kept_server_what_waits(self):
        pid1, _ = self.start_server(startup=["--host_jvm_args=-Dx=1"])

        pid2, changed = self.start_server(startup=["--host_jvm_args=-Dx=2"])
        self.assertNotEqual(pid1, pid2)
        self.assertIn(KILL_WARNING + "\n"
                      "  was: --host_jvm_args=-Dx=1\n"
                      "  now: --host_jvm_args=-Dx=2\n", changed.stderr)

        # A new idle time-out does not restart the server, which reads it
        # only when it starts: one line says so.
        pid3, kept = self.start_server(
            startup=["--host_jvm_args=-Dx=2", "--max_idle_secs=200"])
        self.assertEqual(pid2, pid3)
        self.assertNotIn(KILL_WARNING, kept.stderr)
        self.assertEqual(1, kept.stderr.count("INFO: "), kept.stderr)
        self.assertIn("INFO: --max_idle_secs=200 takes effect when the server "
                      "next starts; the running server keeps "
                      "--max_idle_secs=60.\n", kept.stderr)

    def test_a_restart_for_another_installation_says_so(self):
        self.start_server()
        first_install = self.sandbox.install_base()
        switched = self.sandbox.run(
            ["info", "install_base"],
            binary_path=common.binary("QUARN_ALT_BINARY"))
        self.assertRan(switched)
        self.assertIn(
            "WARNING: Running Quarn server needs to be killed, because it "
            "comes from another installation ('%s'; this client's is '%s')."
            "\n" % (first_install, switched.stdout.strip()), switched.stderr)
        self.assertNotIn(KILL_WARNING, switched.stderr)

    def test_shutdown_without_a_server_starts_none(self):
        # (row, whether a server ran and was shut down before)
        for row, ran_before in (("fresh output base", False),
                                ("server shut down already", True)):
            with self.subTest(row=row):
                if ran_before:
                    pid, _ = self.start_server()
                    self.assertRan(self.sandbox.run(["shutdown"]))
                    wait_for(lambda: not process_alive(pid),
                             what="the shut-down server's exit")
                result = self.sandbox.run(["shutdown"])
                self.assertRan(result)
                self.assertNotRegex(result.stderr, r"(^|\n)\.+\n")  # no dots
                self.assertEqual([], common.server_jvms(self.sandbox), row)
                pid_file = os.path.join(self.sandbox.output_base(), "server",
                                        "server.pid.txt")
                if not ran_before:
                    self.assertFalse(os.path.exists(pid_file), row)

    def test_client_debug_explains_the_restart(self):
        self.start_server()
        result = self.sandbox.run(
            ["info", "server_pid"],
            startup=["--client_debug", "--host_jvm_args=-Dquarn.e2e.debug=1"])
        self.assertRan(result)
        self.assertIn("CLIENT: Debug logging active\n", result.stderr)
        self.assertNotRegex(result.stderr, r"(^|\n)\.+\n")  # no dots
        lines = result.stderr.splitlines()
        warning_at = lines.index(KILL_WARNING)
        differences = [line for line in lines[warning_at + 1:]
                       if line.startswith("CLIENT: Startup argument")]
        # One line per added element (the JVM flag and the server's copy of
        # it); the volatile --client_debug= and --option_sources= changes
        # are not reported, and nothing after the insertion looks shifted.
        self.assertEqual([
            "CLIENT: Startup argument differs: old '(none)', "
            "new '-Dquarn.e2e.debug=1'",
            "CLIENT: Startup argument differs: old '(none)', "
            "new '--host_jvm_args=-Dquarn.e2e.debug=1'",
        ], differences)

    def test_killed_server_is_noticed_through_its_pid_file(self):
        pid1, _ = self.start_server()
        os.killpg(pid1, signal.SIGKILL)
        wait_for(lambda: not process_alive(pid1), what="server death")

        pid2, result = self.run_info_all()
        self.assertNotEqual(pid1, pid2)
        self.assertEqual(pid2, self.sandbox.server_pid())
        self.check_reason(result, "pid_file_but_no_server")

    def test_stopped_server_is_killed_as_unresponsive(self):
        pid1, _ = self.start_server()
        os.kill(pid1, signal.SIGSTOP)
        try:
            pid2, result = self.run_info_all(
                startup=["--connect_timeout_secs=2"])
        finally:
            if process_alive(pid1):
                os.kill(pid1, signal.SIGCONT)
        self.assertIn("Killed non-responsive server process (pid=%d)\n" % pid1,
                      result.stderr)
        self.assertNotEqual(pid1, pid2)
        self.assertFalse(process_alive(pid1))
        self.check_reason(result, "server_unresponsive")

    def test_renamed_and_recreated_workspace_gets_a_new_server(self):
        pid1, _ = self.start_server()
        ws = self.sandbox.workspace
        os.rename(ws, ws + ".old")
        self.sandbox.make_workspace(ws)

        pid2, _ = self.start_server()
        self.assertNotEqual(pid1, pid2)
        self.assertFalse(process_alive(pid1))
        self.assertEqual(ws, os.readlink("/proc/%d/cwd" % pid2))

    def test_deleted_and_recreated_workspace_gets_a_new_server(self):
        pid1, _ = self.start_server()
        ws = self.sandbox.workspace
        shutil.rmtree(ws)
        self.sandbox.make_workspace(ws)

        pid2, _ = self.start_server()
        self.assertNotEqual(pid1, pid2)
        self.assertFalse(process_alive(pid1))

    def test_one_output_base_shared_by_two_workspaces_restarts(self):
        shared_base = os.path.join(self.sandbox.root, "shared")
        self.sandbox.extra_output_bases.append(shared_base)
        shared = ["--output_base=" + shared_base]
        other = os.path.join(self.sandbox.root, "other_ws")
        self.sandbox.make_workspace(other)
        pid1, first = self.start_server(startup=shared)
        self.assertNotIn(KILL_WARNING, first.stderr)

        pid2, switched = self.start_server(startup=shared, cwd=other)
        self.assertIn(KILL_WARNING, switched.stderr)
        self.assertNotEqual(pid1, pid2)
        self.assertEqual(other, os.readlink("/proc/%d/cwd" % pid2))

    def test_server_dying_at_start_shows_its_log(self):
        result = self.sandbox.run(
            ["info"], startup=["--host_jvm_args=-XX:+NoSuchJvmFlagForE2e"])
        self.assertRan(result, 37)
        self.assertIn("Server presumed dead. Now printing '%s':\n" %
                      os.path.join(self.sandbox.output_base(), "server",
                                   "jvm.out"), result.stderr)
        # The JVM's own complaint, copied from jvm.out.
        self.assertIn("NoSuchJvmFlagForE2e", result.stderr.split(
            "Server presumed dead.", 1)[1])


if __name__ == "__main__":
    common.main()
