#!/usr/bin/env python3
"""End-to-end: a storm of clients on one output base.

Two dozen clients run mixed commands at once, some interrupted or killed,
with a shutdown and a "clean --expunge" in the middle. Whatever order the
races take, the invariants hold: every command that exits 0 printed exactly
its output, a sleep that does not end 0 ends cancelled and, unless its own
client interrupted it, says which other client stopped it, afterwards at
most one server lives for the output base, and nothing but install bases
is left under install/. A second storm appends lines through exec while
the server is killed: no line is written twice, and every command that
exits 0 wrote its line once.
"""

import os
import random
import signal
import subprocess
import time

import common
from common import wait_for

CLIENTS = 24
# Appending clients and kills of their server in the second storm.
APPEND_CLIENTS = 40
SERVER_KILLS = 5
# Bounds on the whole storm, far above what it takes on a loaded machine.
STORM_TIMEOUT_SECS = 100

# Exit code of a command cancelled by the server, and the lines the server
# gives a command's client when another client stops it.
CANCELLED = 8
STOPPED_BY_OTHERS = (
    "Command cancelled: the server is shutting down at the request of "
    "another client.",
    "Command cancelled: another client is removing this output base "
    "(clean --expunge); the server is shutting down.",
)


def unexpected_end(words, fate, returncode, stderr):
    """Why a client's non-zero exit is wrong, or None when it is sound.

    A command that takes no time is never lost: it runs on this server or
    the next. A sleep running when the shutdown or the expunge stops the
    server is cancelled by it, and its client says so with the cancel code
    and the server's reason; one interrupted by its own client ends
    cancelled too, unless the interrupt came before the client could
    handle it. No client of a server that was only stopped, never
    killed, may end as if the server had died under it.
    """
    if fate == "sigkill":
        return None
    if words[0] != "sleep":
        return None if fate == "sigint" else "exited %d" % returncode
    if fate == "sigint" and returncode == -signal.SIGINT:
        # Interrupted before the client had installed its handler.
        return None
    if returncode != CANCELLED:
        return "exited %d, not %d" % (returncode, CANCELLED)
    if fate == "none" and not any(why in stderr for why in STOPPED_BY_OTHERS):
        return "was cancelled without the server's reason"
    return None


class StormTest(common.SandboxTest):

    def test_storm_keeps_outputs_servers_and_install_tidy(self):
        sandbox = self.sandbox
        warm = sandbox.run(["version"])
        self.assertRan(warm)
        expected = {"version": warm.stdout, "sleep": ""}
        rng = random.Random(20240611)

        # (words, what happens to the client once it runs)
        plan = []
        for i in range(CLIENTS):
            words = rng.choice([["version"], ["version"], ["sleep", "1"]])
            fate = rng.choice(["none", "none", "none", "sigint", "sigkill"])
            plan.append((words, fate))
        plan[CLIENTS // 3] = (["shutdown"], "none")
        plan[2 * CLIENTS // 3] = (["clean", "--expunge"], "none")

        clients = []
        deadline = time.monotonic() + STORM_TIMEOUT_SECS
        for words, fate in plan:
            proc = sandbox.start(words)
            clients.append((words, fate, proc))
            if fate == "sigint":
                time.sleep(rng.uniform(0, 0.2))
                proc.send_signal(signal.SIGINT)
            elif fate == "sigkill":
                time.sleep(rng.uniform(0, 0.2))
                proc.kill()

        failures = []
        for index, (words, fate, proc) in enumerate(clients):
            remaining = max(1, deadline - time.monotonic())
            try:
                out, err = proc.communicate(timeout=remaining)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
                failures.append("client %d %s (%s) hung" % (index, words, fate))
                continue
            if proc.returncode != 0:
                problem = unexpected_end(words, fate, proc.returncode,
                                         err.decode("latin-1"))
                if problem:
                    failures.append("client %d %s (%s) %s:\n%s" % (
                        index, words, fate, problem, err.decode("latin-1")))
                continue
            want = expected.get(words[0])
            if want is not None and out.decode("latin-1") != want:
                failures.append("client %d %s (%s) printed %r" % (
                    index, words, fate, out.decode("latin-1")))
        self.assertEqual([], failures, "\n".join(failures))

        # One more command settles the output base; then at most one server.
        self.assertRan(sandbox.run(["version"]))
        wait_for(lambda: len(common.server_jvms(sandbox)) <= 1,
                 what="at most one live server")
        self.assertEqual(1, len(common.server_jvms(sandbox)))

        install = os.path.join(sandbox.output_user_root, "install")
        leftovers = [n for n in os.listdir(install) if ".tmp." in n]
        self.assertEqual([], leftovers)

    def test_storm_with_killed_servers_runs_each_append_at_most_once(self):
        """Clients append one line each through exec while the server is
        killed with SIGKILL again and again (the JVM alone, so a program it
        started may live on and append). A command whose server died under
        it may have run: it is reported, never sent to the next server, so
        no line is written twice, and a command that exits 0 wrote its line
        exactly once."""
        sandbox = self.sandbox
        self.assertRan(sandbox.run(["version"]))
        rng = random.Random(20270104)
        log = os.path.join(sandbox.workspace, "LOG")
        clients = []
        kills = 0
        deadline = time.monotonic() + STORM_TIMEOUT_SECS
        for i in range(APPEND_CLIENTS):
            if i % 4 == 0:
                # The program kills its server the first time it runs, the
                # moment it starts, before the server may have said so.
                marker = os.path.join(sandbox.workspace, "M%d" % i)
                program = ("if mkdir %s 2>/dev/null; then kill -9 $PPID; fi; "
                           "echo A%d >> %s" % (marker, i, log))
            else:
                # It waits a little so that the kills from outside land
                # while it runs.
                program = "sleep 0.0%d; echo A%d >> %s" % (rng.randrange(10),
                                                           i, log)
            clients.append((i, sandbox.start(["exec", "sh", "-c", program])))
            time.sleep(rng.uniform(0, 0.15))
            if i % (APPEND_CLIENTS // SERVER_KILLS) == 2:
                pid = sandbox.server_pid()
                if pid and common.process_alive(pid) and pid in (
                        common.server_jvms(sandbox)):
                    os.kill(pid, signal.SIGKILL)
                    kills += 1
        exit_zero = set()
        failures = []
        for i, proc in clients:
            remaining = max(1, deadline - time.monotonic())
            try:
                proc.communicate(timeout=remaining)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
                failures.append("client %d hung" % i)
                continue
            if proc.returncode == 0:
                exit_zero.add("A%d" % i)
        self.assertGreater(kills, 0, "no server was killed")
        # A program whose server died may still be appending: wait for it.
        time.sleep(0.5)
        with open(log) as f:
            lines = [line.strip() for line in f]
        for tag in sorted(set(lines)):
            if lines.count(tag) > 1:
                failures.append("%s written %d times" % (tag,
                                                         lines.count(tag)))
        for tag in sorted(exit_zero):
            if tag not in lines:
                failures.append("%s exited 0 but wrote nothing" % tag)
        self.assertEqual([], failures, "\n".join(failures))

        self.assertRan(sandbox.run(["version"]))
        wait_for(lambda: len(common.server_jvms(sandbox)) <= 1,
                 what="at most one live server")


if __name__ == "__main__":
    common.main()
