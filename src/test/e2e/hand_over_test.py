#!/usr/bin/env python3
"""End-to-end: a command runs at most once, and a starting server is kept.

A command is sent to another server only when its server refused it before
starting it. A server that dies under a command it has begun (here before it
has answered anything) leaves that command reported, not run again. A
server whose client was killed while it started is still starting, not
hung: the next client waits for it and uses it. A live server whose start
time record was removed is still the output base's one server: the next
client uses it instead of starting a second beside it.
"""

import os


import common
from common import process_alive, wait_for


def start_time(pid):
    """The start time of process pid as /proc gives it, or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


class HandOverTest(common.SandboxTest):

    def test_a_server_that_dies_under_a_command_runs_it_once(self):
        sandbox = self.sandbox
        self.assertRan(sandbox.run(["version"]))
        log = os.path.join(sandbox.workspace, "LOG")
        result = sandbox.run(["fault_halt_unanswered", "LOG"])
        self.assertNotEqual(0, result.returncode, repr(result))
        self.assertEqual(37, result.returncode, repr(result))
        self.assertIn("The command may have started before the server went "
                      "away; it is not run again.", result.stderr)
        with open(log) as f:
            self.assertEqual(["ran\n"], f.readlines())

    def test_a_client_killed_while_its_server_starts_leaves_it_to_the_next(
            self):
        sandbox = self.sandbox
        self.assertRan(sandbox.run(["version"]))  # install extracted
        base = sandbox.output_base()
        server_dir = os.path.join(base, "server")

        def recorded_start(pid):
            try:
                with open(os.path.join(server_dir, "server.starttime")) as f:
                    return f.read() == start_time(pid)
            except OSError:
                return False
        for attempt in range(3):
            old_pid = sandbox.server_pid()
            self.assertRan(sandbox.run(["shutdown"]))
            first = sandbox.start(["version"])

            def launched():
                # The launch records the pid and then the start time, and
                # only then lets the server program run.
                pid = sandbox.server_pid()
                return (pid and pid != old_pid and process_alive(pid) and
                        recorded_start(pid) and
                        not os.path.exists(os.path.join(server_dir,
                                                        "command_port")))
            wait_for(lambda: first.poll() is not None or launched(),
                     what="the server's launch")
            self.assertIsNone(first.poll(), "the first client ended first")
            pid = sandbox.server_pid()
            first.kill()
            first.communicate()
            second = sandbox.run(["info", "server_pid"])
            self.assertRan(second)
            self.assertNotIn("Killed non-responsive", second.stderr)
            self.assertEqual(str(pid), second.stdout.strip(),
                             "attempt %d: %r" % (attempt, second))
            self.assertEqual([pid], common.server_jvms(sandbox))

    def test_a_server_without_its_start_time_record_stays_the_only_one(self):
        sandbox = self.sandbox
        self.assertRan(sandbox.run(["version"]))
        pid = sandbox.server_pid()
        os.unlink(os.path.join(sandbox.output_base(), "server",
                               "server.starttime"))
        result = sandbox.run(["info", "server_pid"])
        self.assertRan(result)
        self.assertEqual(str(pid), result.stdout.strip())
        self.assertEqual([pid], common.server_jvms(sandbox))


if __name__ == "__main__":
    common.main()
