#!/usr/bin/env python3
"""End-to-end: the install base unpacked from the client's own executable.

A tampered installation must stop the client with the corrupt-installation
messages instead of running a server from modified files, and two client
builds with different install keys must each get a server of their own
installation when they take turns on one output base.
"""

import os

import common
from common import process_alive


class InstallBaseTest(common.SandboxTest):

    def first_run(self):
        result = self.sandbox.run(["info", "server_pid"])
        self.assertRan(result)
        self.assertIn("Extracting Quarn installation...\n", result.stderr)
        return int(result.stdout)

    def embedded_files(self):
        root = os.path.join(self.sandbox.install_base(), "_embedded_binaries")
        files = []
        for dirpath, _, names in os.walk(root):
            files.extend(os.path.join(dirpath, n) for n in sorted(names))
        self.assertTrue(files)
        return files

    def test_touched_file_is_reported_as_modified(self):
        self.first_run()
        install_base = self.sandbox.install_base()
        victim = self.embedded_files()[-1]
        os.utime(victim, None)  # now: no longer in the distant future

        result = self.sandbox.run(["info", "server_pid"])
        self.assertRan(result, 36)
        self.assertIn(
            "Error: corrupt installation: file '%s' modified.  Please remove "
            "'%s' and try again.\n" % (victim, install_base), result.stderr)

    def test_deleted_file_is_reported_as_missing(self):
        self.first_run()
        install_base = self.sandbox.install_base()
        victim = self.embedded_files()[0]
        os.unlink(victim)

        result = self.sandbox.run(["info", "server_pid"])
        self.assertRan(result, 36)
        self.assertIn(
            "Error: corrupt installation: file '%s' missing. Please remove "
            "'%s' and try again.\n" % (victim, install_base), result.stderr)

    def test_two_install_keys_take_turns_on_one_output_base(self):
        alt = common.binary("QUARN_ALT_BINARY")
        pid1 = self.first_run()
        key1 = self.sandbox.info("install_md5")

        switched = self.sandbox.run(["info"], binary_path=alt)
        self.assertRan(switched)
        self.assertIn("Extracting Quarn installation...\n", switched.stderr)
        info = dict(line.split(": ", 1) for line in
                    switched.stdout.splitlines() if ": " in line)
        pid2 = int(info["server_pid"])
        self.assertNotEqual(pid1, pid2)
        self.assertFalse(process_alive(pid1))
        self.assertNotEqual(key1, info["install_md5"])
        if "restart_reason" in info:
            self.assertEqual("new_version", info["restart_reason"])
        link = os.path.join(self.sandbox.output_base(), "install")
        self.assertEqual(info["install_base"], os.readlink(link))

        back = self.sandbox.run(["info", "install_md5"])
        self.assertRan(back)
        self.assertEqual(key1, back.stdout.strip())
        self.assertNotIn("Extracting", back.stderr)
        self.assertFalse(process_alive(pid2))

    def test_other_install_key_in_batch_mode_reports_new_version(self):
        alt = common.binary("QUARN_ALT_BINARY")
        pid1 = self.first_run()
        proc = self.sandbox.start(["sleep", "1"], startup=["--batch"],
                                  binary_path=alt)
        args = common.batch_jvm_args(proc)
        _, err = proc.communicate(timeout=common.COMMAND_TIMEOUT_SECS)
        self.assertEqual(0, proc.returncode, err)
        self.assertFalse(process_alive(pid1))
        self.assertIn("--restart_reason=new_version", args)


if __name__ == "__main__":
    common.main()
