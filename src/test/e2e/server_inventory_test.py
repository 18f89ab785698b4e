#!/usr/bin/env python3
"""End-to-end: one client sees and stops every server of its user.

Three workspaces share one output user root, one of them running a long
command. The listing names all three servers with their pids, the busy one
as busy, from a directory that is no workspace; stopping the idle servers
leaves the busy one and its command, which ends with its own exit code.
Files a server left behind, and a pid file planted to name an unrelated
live process, are listed as stale and nothing is signalled; a stop removes
them. "all" stops the busy server too, and its command says why it ended.
A lock another client holds is waited for by "all", as "shutdown" in that
workspace waits, and is not by "idle" or by "all" told not to block. A
server that ended by "shutdown" or by its idle time-out is not listed. The
JSON form carries every path byte for byte. Under a directory another user
can write, both commands are refused as every other command is, and remove
nothing.
"""

import fcntl
import json
import os
import subprocess
import zipfile

import common
import fault_util
from common import process_alive, wait_for

NOBODY = 65534

SLEEP_SECS = "20"
# The client's exit code for a command line it will not carry out now.
EXIT_BAD_ARGV = 2
WAITING = "Waiting for it to complete"


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class ServerInventoryTest(common.SandboxTest):

    def setUp(self):
        super().setUp()
        self.addCleanup(fault_util.kill_sandbox_jvms, self.sandbox)
        self.workspaces = []
        for name in ("alpha", "beta", "gamma"):
            path = os.path.join(self.sandbox.root, name)
            common.Sandbox.make_workspace(path)
            self.workspaces.append(path)
        self.elsewhere = os.path.join(self.sandbox.root, "elsewhere")
        os.makedirs(self.elsewhere)

    def start_servers(self):
        """Starts a server in each workspace: {workspace: (pid, base)}."""
        servers = {}
        for ws in self.workspaces:
            pid = int(self.sandbox.info("server_pid", cwd=ws))
            base = self.sandbox.info("output_base", cwd=ws)
            servers[ws] = (pid, base)
        return servers

    def start_busy(self, base, ws):
        proc = self.sandbox.start(["sleep", SLEEP_SECS], cwd=ws)
        self.addCleanup(fault_util.kill_if_running, proc)
        activity = os.path.join(base, "server", "activity")

        def running():
            try:
                with open(activity) as f:
                    return f.read().startswith("1 ")
            except OSError:
                return False
        wait_for(running, what="the long command to start")
        return proc

    def inventory(self, *startup):
        return self.sandbox.run([], startup=startup, cwd=self.elsewhere)

    def hold_lock(self, base):
        """Holds the output base's lock as another client would; returns
        the open file, whose closing lets the lock go."""
        lock = open(os.path.join(base, "lock"), "r+")
        self.addCleanup(lock.close)
        fcntl.lockf(lock, fcntl.LOCK_EX, 4096, 0)
        return lock

    @staticmethod
    def server_lines(listing):
        """The servers' table: header, body and summary line (the install
        bases' table follows after an empty line)."""
        return listing.split("\n\n", 1)[0].splitlines()

    @classmethod
    def rows(cls, listing):
        """{pid: state} of the servers' table's body lines."""
        rows = {}
        for line in cls.server_lines(listing)[1:-1]:
            fields = line.split()
            rows[fields[0]] = fields[1]
        return rows

    def json_listing(self):
        result = self.sandbox.run([], startup=["--list_servers=json"],
                                  cwd=self.elsewhere)
        self.assertRan(result)
        return json.loads(result.stdout)

    def test_lists_all_and_stops_only_the_idle(self):
        servers = self.start_servers()
        busy_ws = self.workspaces[1]
        busy_pid, busy_base = servers[busy_ws]
        busy = self.start_busy(busy_base, busy_ws)

        listing = self.inventory("--list_servers")
        self.assertRan(listing)
        lines = self.server_lines(listing.stdout)
        self.assertTrue(lines[0].startswith("PID"), listing)
        self.assertIn("3 servers running", lines[-1], listing)
        rows = self.rows(listing.stdout)
        for ws, (pid, base) in servers.items():
            self.assertEqual("busy" if ws == busy_ws else "idle",
                             rows.get(str(pid)), "%s: %r" % (ws, listing))
            line = [l for l in lines if l.startswith(str(pid) + " ")][0]
            self.assertIn(ws, line, listing)
            self.assertIn(base, line, listing)

        stop = self.inventory("--stop_servers=idle")
        self.assertRan(stop)
        for ws, (pid, _) in servers.items():
            if ws == busy_ws:
                self.assertTrue(process_alive(pid), repr(stop))
                self.assertIn("left server %d" % pid, stop.stdout)
            else:
                self.assertFalse(process_alive(pid), repr(stop))
                self.assertIn("stopped server %d" % pid, stop.stdout)

        code = fault_util.finish(busy)
        self.assertEqual(0, code, "the busy command ends with its own code")

        after = self.inventory("--list_servers")
        self.assertRan(after)
        rows = self.rows(after.stdout)
        self.assertEqual("idle", rows.get(str(busy_pid)), after)
        self.assertIn("1 server running", after.stdout, after)

    def test_stale_and_planted_pids_are_never_signalled(self):
        servers = self.start_servers()
        gone_pid, gone_base = servers[self.workspaces[0]]
        planted_base = servers[self.workspaces[2]][1]
        # A server killed outright leaves its files behind.
        os.killpg(gone_pid, 9)
        fault_util.wait_until_gone(gone_pid)
        # An unrelated live process, named by a planted pid file.
        stranger = subprocess.Popen(["sleep", "300"])
        self.addCleanup(stranger.wait)
        self.addCleanup(stranger.kill)
        real_pid = servers[self.workspaces[2]][0]
        os.killpg(real_pid, 9)
        fault_util.wait_until_gone(real_pid)
        with open(os.path.join(planted_base, "server", "server.pid.txt"),
                  "w") as f:
            f.write(str(stranger.pid))

        listing = self.inventory("--list_servers")
        self.assertRan(listing)
        rows = self.rows(listing.stdout)
        self.assertEqual("stale", rows.get(str(gone_pid)), listing)
        self.assertEqual("stale", rows.get(str(stranger.pid)), listing)
        self.assertIn("1 server running", listing.stdout, listing)
        self.assertIn("2 stale", listing.stdout, listing)

        stop = self.inventory("--stop_servers=all")
        self.assertRan(stop)
        self.assertIsNone(stranger.poll(), "the planted pid was signalled")
        for base in (gone_base, planted_base):
            self.assertFalse(os.path.exists(
                os.path.join(base, "server", "server.pid.txt")), stop)
        busy_pid = servers[self.workspaces[1]][0]
        self.assertFalse(process_alive(busy_pid), repr(stop))
        final = self.inventory("--list_servers")
        self.assertEqual("PID", final.stdout.split()[0], final)
        self.assertIn("0 servers running", final.stdout, final)
        self.assertNotIn("stale", final.stdout, final)

    def test_all_cancels_the_running_command(self):
        ws = self.workspaces[0]
        pid = int(self.sandbox.info("server_pid", cwd=ws))
        base = self.sandbox.info("output_base", cwd=ws)
        busy = self.start_busy(base, ws)
        stop = self.inventory("--stop_servers=all")
        self.assertRan(stop)
        self.assertIn("stopped server %d" % pid, stop.stdout)
        self.assertFalse(process_alive(pid), repr(stop))
        code = fault_util.finish(busy)
        self.assertEqual(8, code, "the cancelled command ends with 8")
        err = busy.stderr.read().decode("latin-1")
        self.assertIn("shutting down at the request of another client", err)

    def test_all_waits_for_a_held_lock_and_then_stops_the_server(self):
        servers = self.start_servers()
        locked_ws = self.workspaces[0]
        locked_pid, locked_base = servers[locked_ws]
        lock = self.hold_lock(locked_base)
        err_path = os.path.join(self.sandbox.root, "stop.err")
        with open(err_path, "wb") as err_file:
            stop = self.sandbox.start([], startup=["--stop_servers=all"],
                                      cwd=self.elsewhere, stderr=err_file)
        self.addCleanup(fault_util.kill_if_running, stop)
        wait_for(lambda: WAITING in read(err_path),
                 what="--stop_servers=all to wait for the held lock")
        self.assertIn("Another command is running (pid = %d)" % os.getpid(),
                      read(err_path))
        self.assertIsNone(stop.poll(), "it ended while the lock was held")
        self.assertTrue(process_alive(locked_pid),
                        "the server was stopped under another's lock")
        lock.close()
        code = fault_util.finish(stop)
        out = stop.stdout.read().decode("latin-1")
        report = "exit %d\n%s\n%s" % (code, out, read(err_path))
        self.assertEqual(0, code, report)
        for ws, (pid, _) in servers.items():
            self.assertIn("stopped server %d of %s" % (pid, ws), out, report)
            self.assertFalse(process_alive(pid), report)

    def test_held_lock_is_not_waited_for_by_idle_or_by_noblock(self):
        servers = self.start_servers()
        locked_pid, locked_base = servers[self.workspaces[2]]
        self.hold_lock(locked_base)
        left = "left server %d of %s (%s): client %d holds its lock" % (
            locked_pid, self.workspaces[2], locked_base, os.getpid())
        # "idle": a command is about to start there, so it is not idle; the
        # other two are, and are stopped; nothing failed.
        idle = self.inventory("--stop_servers=idle")
        self.assertRan(idle)
        self.assertIn(left, idle.stdout, idle)
        self.assertNotIn(WAITING, idle.stderr, idle)
        self.assertTrue(process_alive(locked_pid), repr(idle))
        for ws in self.workspaces[:2]:
            self.assertFalse(process_alive(servers[ws][0]), repr(idle))
        # "all" told not to block ends as "shutdown" there would: left, with
        # the exit code of a client that would not wait.
        noblock = self.inventory("--noblock_for_lock", "--stop_servers=all")
        self.assertRan(noblock, EXIT_BAD_ARGV)
        self.assertIn(left, noblock.stdout, noblock)
        self.assertNotIn(WAITING, noblock.stderr, noblock)
        self.assertTrue(process_alive(locked_pid), repr(noblock))

    def test_refuses_an_output_base_others_can_write(self):
        pid = int(self.sandbox.info("server_pid", cwd=self.workspaces[0]))
        base = self.sandbox.info("output_base", cwd=self.workspaces[0])
        os.chmod(os.path.join(base, "server"), 0o777)
        listing = self.inventory("--list_servers")
        self.assertRan(listing)
        self.assertEqual("untrusted", self.rows(listing.stdout).get("?"),
                         listing)
        self.assertIn("cannot be trusted", listing.stderr, listing)
        stop = self.inventory("--stop_servers=all")
        self.assertRan(stop)
        self.assertIn("skipped " + base, stop.stdout, stop)
        self.assertTrue(process_alive(pid), "an untrusted server was stopped")
        os.chmod(os.path.join(base, "server"), 0o700)

    def test_servers_that_ended_are_not_stale(self):
        stopped_ws, idle_ws = self.workspaces[0], self.workspaces[1]
        stopped = int(self.sandbox.info("server_pid", cwd=stopped_ws))
        self.assertRan(self.sandbox.run(["shutdown"], cwd=stopped_ws))
        fault_util.wait_until_gone(stopped)
        timed_out = int(self.sandbox.info(
            "server_pid", cwd=idle_ws, startup=["--max_idle_secs=1"]))
        fault_util.wait_until_gone(timed_out)
        # Both leave their pid files behind.
        for ws in (stopped_ws, idle_ws):
            base = self.sandbox.info("output_base", cwd=ws,
                                     startup=["--batch"])
            self.assertTrue(os.path.exists(
                os.path.join(base, "server", "server.pid.txt")), base)
        listing = self.inventory("--list_servers")
        self.assertRan(listing)
        self.assertEqual({}, self.rows(listing.stdout), listing)
        self.assertNotIn("stale", listing.stdout, listing)
        self.assertIn("0 servers running", listing.stdout, listing)
        document = self.json_listing()
        self.assertEqual([], document["servers"], document)
        self.assertEqual(0, document["totals"]["stale"], document)
        stop = self.inventory("--stop_servers=all")
        self.assertRan(stop)
        self.assertNotIn("stale", stop.stdout, stop)

    def test_json_listing_carries_every_path_byte(self):
        spaced = os.path.join(self.sandbox.root, "with  spaces", "work space")
        odd = os.fsdecode(os.path.join(os.fsencode(self.sandbox.root),
                                       b'odd \xff\xfe "q" \\ \t'))
        servers = {}
        for ws in (spaced, odd):
            common.Sandbox.make_workspace(ws)
            pid = int(self.sandbox.info("server_pid", cwd=ws))
            base = self.sandbox.info("output_base", cwd=ws)
            servers[pid] = (ws, base)
        busy_pid = min(servers)
        busy = self.start_busy(servers[busy_pid][1], servers[busy_pid][0])

        document = self.json_listing()
        with zipfile.ZipFile(common.binary()) as archive:
            key = archive.read("install_base_key").decode().strip()
        version = subprocess.run([common.binary(), "--version"],
                                 stdout=subprocess.PIPE).stdout.decode()
        version = version.split()[-1]
        listed = {entry["pid"]: entry for entry in document["servers"]}
        self.assertEqual(set(servers), set(listed), document)
        keys = {"pid", "state", "uptime_secs", "idle_secs", "rss_bytes",
                "install_key", "version", "workspace", "output_base"}
        for pid, (ws, base) in servers.items():
            entry = listed[pid]
            self.assertEqual(keys, set(entry), entry)
            self.assertEqual(os.fsencode(ws), os.fsencode(entry["workspace"]))
            self.assertEqual(base, entry["output_base"])
            self.assertEqual(key, entry["install_key"])
            self.assertEqual(version, entry["version"])
            self.assertIsInstance(entry["uptime_secs"], int)
            self.assertGreater(entry["rss_bytes"], 0)
            if pid == busy_pid:
                self.assertEqual("busy", entry["state"])
                self.assertIsNone(entry["idle_secs"])
            else:
                self.assertEqual("idle", entry["state"])
                self.assertIsInstance(entry["idle_secs"], int)
        self.assertEqual(2, document["totals"]["running"], document)
        self.assertEqual(sum(e["rss_bytes"] for e in listed.values()),
                         document["totals"]["rss_bytes"])
        installs = document["install_bases"]
        self.assertEqual([key], [i["install_key"] for i in installs])
        self.assertEqual(version, installs[0]["version"])
        self.assertEqual(2, installs[0]["links"])
        self.assertGreater(installs[0]["size_bytes"], 100000)
        # The table shows the version too.
        table = self.inventory("--list_servers")
        line = [l for l in self.server_lines(table.stdout)
                if l.startswith(str(busy_pid) + " ")][0]
        self.assertEqual(version, line.split()[6], table)
        fault_util.kill_if_running(busy)

    def test_root_below_a_directory_others_can_write_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to give a directory to another user")
        shared = os.path.join(self.sandbox.root, "shared")
        os.makedirs(shared)
        os.chown(shared, NOBODY, NOBODY)
        os.chmod(shared, 0o777)
        root = os.path.join(shared, "root")
        # A dead server's files, which a stop would remove.
        server_dir = os.path.join(root, "base", "server")
        os.makedirs(server_dir)
        for path in (root, os.path.dirname(server_dir), server_dir):
            os.chmod(path, 0o700)
        dead = subprocess.Popen(["true"])
        dead.wait()
        for name, content in (("server.pid.txt", str(dead.pid)),
                              ("command_port", "127.0.0.1:1")):
            with open(os.path.join(server_dir, name), "w") as f:
                f.write(content)
        startup = ["--output_user_root=" + root]
        self.assertRan(self.sandbox.run(["info"], startup=startup), 36)
        for action in ("--list_servers", "--list_servers=json",
                       "--stop_servers=all", "--stop_servers=idle"):
            result = self.sandbox.run([], startup=startup + [action],
                                      cwd=self.elsewhere)
            self.assertRan(result, 36)
            self.assertIn("'%s' is owned by uid %d" % (shared, NOBODY),
                          result.stderr, result)
            self.assertEqual("", result.stdout, result)
        self.assertEqual(["command_port", "server.pid.txt"],
                         sorted(os.listdir(server_dir)))


if __name__ == "__main__":
    common.main()
