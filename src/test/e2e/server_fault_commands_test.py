#!/usr/bin/env python3
"""End-to-end: the shipped client against a real server that breaks the
protocol on purpose, through the reference server's hidden fault commands.

What the client must do with each broken conversation:
  a response with a wrong cookie      "Server response cookie invalid", 37
  output after the finished message   a one-time warning, the output, the
                                      finished message's exit code
  an OK end without finished          "finished RPC without an explicit exit
                                      code", the abrupt-exit file's code or 37
  a non-OK final status               "terminated abruptly" with the status
                                      code and message, 37
  a shutdown answered but not obeyed  wait for the process with warnings and
                                      its exit, or kill it after 60 seconds
"""

import os

import common
import fault_util
from common import process_alive

JVM_OUT = "{base}/server/jvm.out"

# (row, command, exit code, exact standard output, texts of standard error
#  in order; {base} is the output base)
CONVERSATION_FAULTS = [
    ("wrong response cookie", ["fault_wrong_cookie"], 37,
     "output before the wrong cookie\n",
     ["\nServer response cookie invalid, exiting\n"]),
    ("output after finished, exit 3", ["fault_output_after_finished", "3"], 3,
     "output before finished\noutput after finished\n",
     ["\nServer returned messages after reporting exit code\n",
      "error after finished\n"]),
    ("no finished message, no abrupt-exit file", ["fault_no_finished"], 37,
     "output without a finished message\n",
     ["\nServer finished RPC without an explicit exit code (log file: '" +
      JVM_OUT + "')\n\n"]),
    ("no finished message, abrupt-exit file 5", ["fault_no_finished", "5"], 5,
     "output without a finished message\n",
     ["\nServer finished RPC without an explicit exit code (log file: '" +
      JVM_OUT + "')\n\n"]),
    ("error status", ["fault_error_status"], 37,
     "output before an error status\n",
     ["\nServer terminated abruptly (error code: 13, error message: "
      "'deliberate failure of fault_error_status', log file: '" + JVM_OUT +
      "')\n\n"]),
]

WAIT_WARNING = ("WARNING: Waiting for server process to terminate (waited "
                "%d seconds, waiting at most 60)\n")
WAITED_INFO = ("INFO: Waited 60 seconds for server process (pid={pid}) to "
               "terminate.\n")

# (row, arguments of fault_ignore_shutdown, texts of the shutdown's standard
#  error in order ({pid} is the server's), texts it must not hold)
IGNORED_SHUTDOWNS = [
    ("carried out 6 seconds late", ["6"], [WAIT_WARNING % 5],
     [WAIT_WARNING % 10, "INFO: Waited"]),
    ("never carried out", [],
     [WAIT_WARNING % 5, WAIT_WARNING % 10, WAIT_WARNING % 30, WAITED_INFO],
     []),
]


class ServerFaultCommandsTest(common.SandboxTest):

    def setUp(self):
        super().setUp()
        self.addCleanup(fault_util.kill_sandbox_jvms, self.sandbox)

    def server(self):
        result = self.sandbox.run(["info", "server_pid"])
        self.assertRan(result)
        return int(result.stdout)

    def assertInOrder(self, texts, stderr, row):
        at = 0
        for text in texts:
            found = stderr.find(text, at)
            self.assertNotEqual(-1, found, "%s: %r missing after offset %d "
                                "in %r" % (row, text, at, stderr))
            at = found + len(text)

    def test_client_handles_each_broken_conversation(self):
        pid = self.server()
        base = self.sandbox.output_base()
        for row, command, code, stdout, stderr in CONVERSATION_FAULTS:
            with self.subTest(row=row):
                result = self.sandbox.run(command)
                self.assertEqual(code, result.returncode,
                                 "%s: %r" % (row, result))
                self.assertEqual(stdout, result.stdout, row)
                self.assertInOrder([t.format(base=base) for t in stderr],
                                   result.stderr, row)
                # Each warning comes once, however many messages follow.
                for text in stderr:
                    self.assertEqual(1, result.stderr.count(
                        text.format(base=base)), row)
                for mark in fault_util.SANITIZER_MARKS:
                    self.assertNotIn(mark, result.stderr, row)
                self.assertFalse(os.path.exists(os.path.join(
                    base, "exit_code_to_use_on_abrupt_exit")), row)
                # The server itself survives its own misbehaviour.
                self.assertEqual(pid, self.server(), row)

    def test_client_waits_for_a_server_that_ignores_its_shutdown(self):
        for row, args, stderr, absent in IGNORED_SHUTDOWNS:
            with self.subTest(row=row):
                pid = self.server()
                armed = self.sandbox.run(["fault_ignore_shutdown"] + args)
                self.assertRan(armed)
                result = self.sandbox.run(["shutdown"])
                self.assertRan(result)
                self.assertInOrder([t.format(pid=pid) for t in stderr],
                                   result.stderr, row)
                for text in absent:
                    self.assertNotIn(text, result.stderr, row)
                # Whether it left by itself or was killed, it is gone once
                # the client has returned.
                self.assertFalse(process_alive(pid), row)


if __name__ == "__main__":
    common.main()
