#!/usr/bin/env python3
"""End-to-end: many clients at once on one output base.

64 clients start together, first with nothing extracted and no server, then
again against the server the first wave left. Each runs a short exec that
writes its own marker lines to standard output and standard error. Every
client must exit 0 with exactly its own output (complete, in order, nothing
of another client's in it), all commands must have run in one server
process (the exec'd shell's parent), and no temporary install directory
may be left behind.
"""

import os

import common
import fault_util

CLIENTS = 64
LINES = 50


def script(i):
    return ("k=0; while [ $k -lt %d ]; do echo out-%d-$k; echo err-%d-$k >&2; "
            "k=$((k+1)); done; echo parent=$PPID" % (LINES, i, i))


def expected_stdout(i, parent):
    return "".join("out-%d-%d\n" % (i, k)
                   for k in range(LINES)) + "parent=%d\n" % parent


class LoadTest(common.SandboxTest):

    def setUp(self):
        super().setUp()
        self.addCleanup(fault_util.kill_sandbox_jvms, self.sandbox)

    def run_wave(self, wave):
        """Starts every client at once and returns (exit code, stdout,
        stderr) of each, in client order."""
        procs = []
        for i in range(CLIENTS):
            base = os.path.join(self.sandbox.root, "%s-%d" % (wave, i))
            out = open(base + ".out", "w+b")
            err = open(base + ".err", "w+b")
            self.addCleanup(out.close)
            self.addCleanup(err.close)
            proc = self.sandbox.start(["exec", "--", "sh", "-c", script(i)],
                                      stdout=out, stderr=err)
            self.addCleanup(fault_util.kill_if_running, proc)
            procs.append((proc, out, err))
        results = []
        for proc, out, err in procs:
            code = fault_util.finish(proc, timeout=300)
            out.seek(0)
            err.seek(0)
            results.append((code, out.read().decode("latin-1"),
                            err.read().decode("latin-1")))
        return results

    def check_wave(self, wave, results):
        parents = set()
        for i, (code, out, err) in enumerate(results):
            row = "%s client %d" % (wave, i)
            self.assertEqual(0, code, "%s: %s%s" % (row, out, err))
            parent = out.rsplit("parent=", 1)[-1].strip()
            self.assertTrue(parent.isdigit(), "%s: %r" % (row, out))
            parents.add(int(parent))
            self.assertEqual(expected_stdout(i, int(parent)), out, row)
            own = [line for line in err.splitlines()
                   if line.startswith("err-")]
            self.assertEqual(["err-%d-%d" % (i, k) for k in range(LINES)],
                             own, row)
            self.assertNotIn("out-", err, row)
        self.assertEqual(1, len(parents), "%s: several servers ran the "
                         "commands: %r" % (wave, sorted(parents)))
        return parents.pop()

    def check_one_server_and_clean_install(self, server):
        self.assertEqual(server, self.sandbox.server_pid())
        self.assertEqual([server], fault_util.jvms_of(self.sandbox))
        install = os.path.join(self.sandbox.output_user_root, "install")
        self.assertEqual([], [name for name in os.listdir(install)
                              if ".tmp." in name])
        self.assertEqual(1, len(os.listdir(install)))

    def test_many_clients_at_once_share_one_server(self):
        cold = self.check_wave("cold", self.run_wave("cold"))
        self.check_one_server_and_clean_install(cold)
        warm = self.check_wave("warm", self.run_wave("warm"))
        self.assertEqual(cold, warm)
        self.check_one_server_and_clean_install(warm)


if __name__ == "__main__":
    common.main()
