#!/usr/bin/env python3
"""End-to-end: the client against a server that dies, hangs, or leaves
files behind that cannot be trusted.

A server killed in the middle of a command must end that command with the
abrupt-exit code (the server's file, or 37) and the next command must get
a new server. A stopped server must be replaced within about the connect
timeout. A pid file naming somebody else's process must never lead to that
process being signalled. A command_port, request_cookie or response_cookie
that is missing, empty, wrong or names something other than a loopback
address must lead to nothing but a new server of our own: no connection to
anything else, no hang, no crash.
"""

import os
import re
import signal
import socket
import time

import common
import fault_util
from common import process_alive, wait_for

ABRUPT = re.compile(
    r"\nServer terminated abruptly \(error code: (\d+), error message: "
    r"'[^\n]*', log file: '([^']*)'\)\n\n")


class FaultTest(common.SandboxTest):

    def setUp(self):
        super().setUp()
        self.addCleanup(fault_util.kill_sandbox_jvms, self.sandbox)
        self.startup = ["--connect_timeout_secs=2"]

    def run_client(self, args, **kwargs):
        kwargs.setdefault("startup", self.startup)
        return self.sandbox.run(args, **kwargs)

    def start_client(self, args):
        proc = self.sandbox.start(args, startup=self.startup)
        self.addCleanup(fault_util.kill_if_running, proc)
        return proc

    def assertClean(self, result):
        for mark in fault_util.SANITIZER_MARKS:
            self.assertNotIn(mark, result.stderr, repr(result))

    def new_server(self, not_pid=None):
        """Runs `info server_pid`; checks that it worked and, when not_pid
        is given, that another server than not_pid answered. Returns the
        server's pid."""
        result = self.run_client(["info", "server_pid"])
        self.assertRan(result)
        self.assertClean(result)
        pid = int(result.stdout)
        self.assertEqual(pid, self.sandbox.server_pid(), repr(result))
        self.assertTrue(process_alive(pid))
        if not_pid is not None:
            self.assertNotEqual(not_pid, pid, repr(result))
            self.assertFalse(process_alive(not_pid),
                             "old server %d still alive" % not_pid)
        return pid

    def server_file(self, name):
        return os.path.join(self.sandbox.output_base(), "server", name)

    def abrupt_exit_file(self):
        return os.path.join(self.sandbox.output_base(),
                            "exit_code_to_use_on_abrupt_exit")

    def commands_running(self):
        return int(self.run_client(["info", "commands_running"]).stdout)

    # ---- A server that dies in the middle of a command -----------------

    def test_server_halting_mid_command_leaves_its_exit_code(self):
        pid = self.new_server()
        result = self.run_client(["fault_halt", "42"])
        self.assertRan(result, 42)
        self.assertClean(result)
        self.assertIn("halting the server\n", result.stdout)
        match = ABRUPT.search(result.stderr)
        self.assertTrue(match, repr(result))
        self.assertEqual(self.server_file("jvm.out"), match.group(2))
        self.assertFalse(os.path.exists(self.abrupt_exit_file()))
        fault_util.wait_until_gone(pid, "the halted server's exit")
        self.new_server(not_pid=pid)

    def test_server_that_loses_a_thread_ends_and_says_so(self):
        pid = self.new_server()
        result = self.run_client(["fault_uncaught"])
        self.assertRan(result, 37)
        self.assertClean(result)
        self.assertIn("losing a thread\n", result.stdout)
        self.assertTrue(ABRUPT.search(result.stderr), repr(result))
        self.assertFalse(os.path.exists(self.abrupt_exit_file()))
        fault_util.wait_until_gone(pid, "the exit of the server that lost "
                                   "a thread")
        with open(self.server_file("jvm.out"), encoding="utf-8",
                  errors="replace") as log:
            self.assertIn("uncaught exception in thread fault-uncaught, "
                          "exiting", log.read())
        self.new_server(not_pid=pid)

    def test_server_killed_mid_command_ends_it_abruptly(self):
        # (row, command, how the server is killed, the abrupt-exit file the
        #  test leaves as the server would, the exit code expected)
        exec_command = ["exec", "--", "sh", "-c", "echo ready; exec sleep 60"]
        cases = [
            ("exec, process group killed, no file", exec_command, "group",
             None, 37),
            ("server sleep, JVM killed, file 5", ["sleep", "60"], "jvm",
             b"5", 5),
            ("server sleep, JVM killed, file 3 and newline", ["sleep", "60"],
             "jvm", b"3\n", 37),
        ]
        pid = self.new_server()
        for row, command, kill, exit_file, expected in cases:
            with self.subTest(row=row):
                proc = self.start_client(command)
                stdout = fault_util.StreamReader(proc.stdout)
                stderr = fault_util.StreamReader(proc.stderr)
                if command[0] == "exec":
                    stdout.wait_for(b"ready\n")
                else:
                    wait_for(lambda: self.commands_running() >= 2,
                             what="the sleep command to run")
                if exit_file is not None:
                    fault_util.write_file(self.abrupt_exit_file(), exit_file)
                if kill == "group":
                    os.killpg(pid, signal.SIGKILL)
                else:
                    os.kill(pid, signal.SIGKILL)
                fault_util.wait_until_gone(pid, "the killed server's exit")
                err = stderr.read_to_end().decode("latin-1")
                stdout.read_to_end()
                code = fault_util.finish(proc)
                self.assertEqual(expected, code, err)
                self.assertTrue(ABRUPT.search(err), err)
                for mark in fault_util.SANITIZER_MARKS:
                    self.assertNotIn(mark, err)
                self.assertFalse(os.path.exists(self.abrupt_exit_file()),
                                 "the abrupt-exit file must be consumed")
                pid = self.new_server(not_pid=pid)

    # ---- A server that hangs ---------------------------------------------

    def test_stopped_server_is_replaced_and_its_command_ends(self):
        pid = self.new_server()
        running = self.start_client(
            ["exec", "--", "sh", "-c", "echo ready; exec sleep 60"])
        running_out = fault_util.StreamReader(running.stdout)
        running_err = fault_util.StreamReader(running.stderr)
        running_out.wait_for(b"ready\n")
        os.kill(pid, signal.SIGSTOP)

        began = time.monotonic()
        proc = self.start_client(["info", "server_pid"])
        out = fault_util.StreamReader(proc.stdout)
        err = fault_util.StreamReader(proc.stderr)
        killed = ("Killed non-responsive server process (pid=%d)\n" %
                  pid).encode()
        err.wait_for(killed)
        # The connect timeout is 2 seconds; anything near it is right, the
        # bound only catches a client that waits for something else.
        took = time.monotonic() - began
        self.assertLess(took, 2 + 30, "took %.1fs to give up" % took)
        new_pid = int(out.read_to_end())
        err.read_to_end()
        self.assertEqual(0, fault_util.finish(proc))
        self.assertNotEqual(pid, new_pid)
        self.assertFalse(process_alive(pid))

        # The command that was running on the stopped server ends abruptly.
        running_err.read_to_end()
        self.assertEqual(37, fault_util.finish(running),
                         running_err.data.decode("latin-1"))
        self.assertTrue(ABRUPT.search(running_err.data.decode("latin-1")))
        self.assertEqual(new_pid, self.new_server())

    # ---- A pid file naming somebody else's process -------------------

    def test_pid_file_naming_an_unrelated_process_leaves_it_alone(self):
        # The recorded server died and its pid now names another process:
        # server.starttime still holds the dead server's start time, or is
        # gone, and then nothing shows whose process it is.
        cases = [("bystander in the client's group", False, False),
                 ("bystander leading its own group", True, False),
                 ("bystander, start time record removed", True, True)]
        pid = self.new_server()
        for row, own_group, drop_record in cases:
            with self.subTest(row=row):
                os.killpg(pid, signal.SIGKILL)
                fault_util.wait_until_gone(pid)
                bystander = fault_util.Bystander(own_group)
                self.addCleanup(bystander.stop)
                fault_util.write_file(self.server_file("server.pid.txt"),
                                      str(bystander.pid).encode())
                if drop_record:
                    os.unlink(self.server_file("server.starttime"))
                result = self.run_client(["info", "server_pid"])
                self.assertRan(result)
                self.assertClean(result)
                self.assertTrue(bystander.unharmed(),
                                "%s: state %s" %
                                (row, fault_util.process_state(bystander.pid)))
                self.assertNotIn("Killed non-responsive", result.stderr)
                new_pid = int(result.stdout)
                self.assertNotIn(new_pid, (pid, bystander.pid))
                self.assertEqual(new_pid, self.sandbox.server_pid())
                self.assertTrue(process_alive(new_pid))
                bystander.stop()
                pid = new_pid

    # ---- Server files that cannot be trusted --------------------------

    def check_replaced(self, row, pid, listener=None):
        """Runs a command after the files of server pid were tampered with:
        pid must be killed as non-responsive and a new server must answer;
        listener, if given, must not have been contacted. Returns the new
        server's pid."""
        result = self.run_client(["info", "server_pid"])
        self.assertRan(result)
        self.assertClean(result)
        self.assertIn(
            "Killed non-responsive server process (pid=%d)\n" % pid,
            result.stderr)
        if listener is not None:
            self.assertFalse(listener.was_contacted(),
                             "%s: the client connected to %r" %
                             (row, listener.address))
        new_pid = int(result.stdout)
        self.assertNotEqual(pid, new_pid)
        self.assertFalse(process_alive(pid))
        self.assertEqual(new_pid, self.sandbox.server_pid())
        return new_pid

    def test_untrusted_command_port_leads_to_a_new_server(self):
        tcp = fault_util.Listener()
        self.addCleanup(tcp.close)
        unix_path = os.path.join(self.sandbox.root, "sock")
        unix = fault_util.Listener(socket.AF_UNIX, unix_path)
        self.addCleanup(unix.close)
        port = tcp.port
        # (row, content of command_port or None to delete it, the listener
        #  that must see no connection)
        cases = [
            ("missing", None, None),
            ("empty", b"", None),
            ("garbage", b"\xff\x00not an address\n", None),
            ("non-loopback address", b"10.255.255.1:1", None),
            ("unresolvable name", b"example.invalid:1", None),
            ("host name of loopback", b"localhost:%d" % port, tcp),
            ("loopback in a resolver scheme", b"dns:///127.0.0.1:%d" % port,
             tcp),
            ("loopback in an address scheme", b"ipv4:127.0.0.1:%d" % port,
             tcp),
            ("unix socket", b"unix:" + unix_path.encode(), unix),
            ("loopback prefix in a longer address", b"127.0.0.10:%d" % port,
             None),
            ("loopback with an absurd port", b"127.0.0.1:" + b"9" * 4096,
             None),
            ("loopback with a negative port", b"127.0.0.1:-1", None),
        ]
        pid = self.new_server()
        for row, content, listener in cases:
            with self.subTest(row=row):
                path = self.server_file("command_port")
                if content is None:
                    os.unlink(path)
                else:
                    fault_util.write_file(path, content)
                pid = self.check_replaced(row, pid, listener)

    def test_silent_loopback_port_is_given_up_after_the_timeout(self):
        # A loopback listener that accepts but never speaks: the ping's
        # deadline must end the attempt. This also shows that the listener
        # of the previous test does notice a client.
        tcp = fault_util.Listener()
        self.addCleanup(tcp.close)
        pid = self.new_server()
        fault_util.write_file(self.server_file("command_port"),
                              b"127.0.0.1:%d" % tcp.port)
        self.check_replaced("silent listener", pid)
        self.assertTrue(tcp.was_contacted())

    def test_untrusted_cookies_lead_to_a_new_server(self):
        cases = [
            ("request cookie missing", {"request_cookie": None}),
            ("response cookie missing", {"response_cookie": None}),
            ("both cookies empty", {"request_cookie": b"",
                                    "response_cookie": b""}),
            ("request cookie wrong", {"request_cookie": b"wrong"}),
            ("response cookie wrong", {"response_cookie": b"wrong"}),
            ("request cookie with a newline added", {"request_cookie": "+\n"}),
        ]
        pid = self.new_server()
        for row, changes in cases:
            with self.subTest(row=row):
                for name, content in changes.items():
                    path = self.server_file(name)
                    if content is None:
                        os.unlink(path)
                    elif content == "+\n":
                        with open(path, "ab") as f:
                            f.write(b"\n")
                    else:
                        fault_util.write_file(path, content)
                pid = self.check_replaced(row, pid)


if __name__ == "__main__":
    common.main()
