#!/usr/bin/env python3
"""End-to-end: the install base unpacked from the client's own executable.

A tampered installation must stop the client with the corrupt-installation
messages instead of running a server from modified files, and two client
builds with different install keys must each get a server of their own
installation when they take turns on one output base. An installation that
another user owns or can write is never run; a root-owned, read-only one is
shared by every user as it is. An untouched installation verifies for as
long as its stamp lies in the future, whatever its age. An archive with the
directory entries Info-ZIP writes works on every run. An extraction that
fails on a full disk leaves nothing behind and names the real cause, and
the temporary directories of killed clients are removed by the next one. A
rename into place that no retry mends fails at once. Old install bases that
no output base uses are removed when a server starts; the ones in use, new
ones and one being extracted are kept.
"""

import os
import shutil
import subprocess
import time
import uuid
import zipfile

import common
import fault_util
from common import process_alive

NOBODY = 65534
YEAR = 365 * 24 * 3600
DAY = 24 * 3600


def as_nobody():
    """preexec_fn of a child that runs as the unprivileged user nobody."""
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def require_root(test):
    """Skips a test that needs root to give files to another user."""
    if os.geteuid() != 0:
        test.skipTest("needs root to act as or for another user")


def mount_tmpfs(test, path, options):
    """Mounts a small tmpfs on `path` (made here) for the rest of the test,
    or skips the test where mounting is not allowed."""
    os.makedirs(path)
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs",
                             path], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    if result.returncode != 0:
        test.skipTest("cannot mount a tmpfs: %s" % result.stdout.decode())
    test.addCleanup(subprocess.run, ["umount", "-l", path])


def walk_files(root):
    files = []
    for dirpath, _, names in os.walk(root):
        files.extend(os.path.join(dirpath, n) for n in sorted(names))
    return files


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

    def test_directory_entries_of_info_zip_verify_on_every_run(self):
        # Info-ZIP writes an entry for every directory, and the only trace
        # of an empty one is its entry: the second and third run must find
        # it as the first run left it.
        tree = os.path.join(self.sandbox.root, "tree")
        entries = fault_util.install_entries()
        for name, path in entries:
            os.makedirs(os.path.dirname(os.path.join(tree, name)),
                        exist_ok=True)
            shutil.copy(path, os.path.join(tree, name))
        os.makedirs(os.path.join(tree, "empty", "nested"))
        with open(os.path.join(tree, "install_base_key"), "w") as f:
            f.write(("d1" + uuid.uuid4().hex)[:32] + "\n")
        archive = os.path.join(self.sandbox.root, "install.zip")
        subprocess.run(["zip", "-q", "-r", archive, entries[0][0], "lib",
                        "empty", "install_base_key"], cwd=tree, check=True)
        client = os.path.join(self.sandbox.root, "quarn-infozip")
        with open(client, "wb") as out:
            for part in (fault_util.bare_client(), archive):
                with open(part, "rb") as f:
                    shutil.copyfileobj(f, out)
        os.chmod(client, 0o755)

        for run in range(3):
            result = self.sandbox.run(["info", "install_md5"],
                                      binary_path=client)
            self.assertRan(result)
            self.assertEqual(run == 0, "Extracting" in result.stderr)
        embedded = os.path.join(self.sandbox.install_base(),
                                "_embedded_binaries")
        self.assertTrue(os.path.isdir(os.path.join(embedded, "empty",
                                                   "nested")))

    def test_stamps_verify_while_they_lie_ahead(self):
        self.first_run()
        install_base = self.sandbox.install_base()
        files = self.embedded_files()
        key_file = [f for f in files if f.endswith("/install_base_key")][0]
        now = time.time()

        def stamp_all(age):
            # The stamp that an extraction `age` seconds ago gave its files.
            for path in files:
                when = now - age + 10 * YEAR
                os.utime(path, (when, when))

        def write_to_key_file():
            with open(key_file, "a") as f:
                f.write("\n")

        # The first file in archive order is the server jar.
        jar = os.path.join(install_base, "_embedded_binaries",
                           fault_util.install_entries()[0][0])

        def modified(path):
            return ("Error: corrupt installation: file '%s' modified.  Please "
                    "remove '%s' and try again.\n" % (path, install_base))

        rows = [
            ("extracted 13 months ago", lambda: stamp_all(395 * DAY), None),
            ("extracted 8 years ago", lambda: stamp_all(8 * YEAR), None),
            ("extracted 9 years and 11 months ago",
             lambda: stamp_all(9 * YEAR + 330 * DAY), None),
            ("touched to the present", lambda: os.utime(key_file, None),
             modified(key_file)),
            ("written to", write_to_key_file, modified(key_file)),
            ("stamp run out", lambda: stamp_all(10 * YEAR + DAY),
             modified(jar)),
        ]
        for row, damage, message in rows:
            with self.subTest(row=row):
                stamp_all(0)
                damage()
                result = self.sandbox.run(["info", "install_md5"])
                if message is None:
                    self.assertRan(result)
                else:
                    self.assertRan(result, 36)
                    self.assertIn(message, result.stderr)

    def test_failed_extraction_on_a_full_disk_leaves_nothing(self):
        # A tmpfs too small for the jars, used as the install base's parent
        # or as the whole output root.
        for row in ("install base", "output root"):
            with self.subTest(row=row):
                disk = os.path.join(self.sandbox.root, "disk-" + row[0])
                mount_tmpfs(self, disk, "size=2m")
                if row == "install base":
                    startup = ["--install_base=" + os.path.join(disk, "ib")]
                else:
                    startup = ["--output_user_root=" + os.path.join(disk,
                                                                    "root")]
                result = self.sandbox.run(["info", "install_md5"],
                                          startup=startup)
                self.assertRan(result, 36)
                self.assertRegex(result.stderr, r"\nFailed to write zipped "
                                 r"file \"[^\n]*\": \(error: 28\): No space "
                                 r"left on device\n")
                leftovers = [p for p in walk_files(disk) + [
                    d for d, _, _ in os.walk(disk)] if ".tmp." in p]
                self.assertEqual([], leftovers)
                self.assertEqual([], fault_util.jvms_of(self.sandbox))

    def test_unused_old_install_bases_are_removed_at_server_start(self):
        install = os.path.join(self.sandbox.output_user_root, "install")
        now = time.time()
        bases = {}
        for name, age_days in (("old_unlinked", 40), ("old_linked", 40),
                               ("new_unlinked", 2), ("old_extracting.tmp.1", 40)):
            path = os.path.join(install, name)
            lib = os.path.join(path, "_embedded_binaries", "lib")
            os.makedirs(lib)
            jar = os.path.join(lib, "server.jar")
            with open(jar, "wb") as f:
                f.write(b"x" * 100000)
            # The files inside carry the distant future, as extraction
            # leaves them; only the directory's own time can tell.
            os.utime(jar, (now + 10 * YEAR, now + 10 * YEAR))
            os.utime(path, (now - age_days * DAY, now - age_days * DAY))
            bases[name] = path
        other_base = os.path.join(self.sandbox.output_user_root, "other_ob")
        os.makedirs(other_base)
        os.symlink(bases["old_linked"], os.path.join(other_base, "install"))

        pid = self.first_run()
        self.assertTrue(process_alive(pid))
        self.assertFalse(os.path.exists(bases["old_unlinked"]),
                         "a 40-day-old install base nobody links to is kept")
        for name in ("old_linked", "new_unlinked", "old_extracting.tmp.1"):
            self.assertTrue(os.path.isdir(bases[name]), name + " was removed")
        with zipfile.ZipFile(common.binary()) as archive:
            key = archive.read("install_base_key").decode().strip()
        self.assertTrue(os.path.isdir(os.path.join(install, key)))

        # The listing shows the install bases kept, with their size, the
        # version that made each and how many output bases use it.
        listing = self.sandbox.run([], startup=["--list_servers"])
        self.assertRan(listing)
        installs = listing.stdout.split("\n\n", 1)[1].splitlines()
        self.assertTrue(installs[0].startswith("INSTALL "), listing)
        self.assertIn("3 install bases, ", installs[-1], listing)
        own_line = [l for l in installs if l.startswith(key[:12])]
        self.assertEqual(1, len(own_line), listing)
        version = subprocess.run([common.binary(), "--version"],
                                 stdout=subprocess.PIPE).stdout.decode()
        fields = own_line[0].split()
        self.assertEqual(version.split()[-1], fields[1], listing)
        self.assertEqual("1", fields[3], listing)
        linked = [l for l in installs if l.startswith("old_linked ")][0]
        self.assertEqual(["old_linked", "?"], linked.split()[:2], listing)
        self.assertEqual("1", linked.split()[3], listing)

    def test_rename_no_retry_mends_fails_at_once(self):
        # A dangling link where the install base goes: the rename of the
        # extracted directory onto it fails with ENOTDIR, and always will.
        parent = os.path.join(self.sandbox.root, "R")
        os.makedirs(parent)
        link = os.path.join(parent, "ib")
        os.symlink("/nonexistent", link)
        start = time.monotonic()
        result = self.sandbox.run(["version"],
                                  startup=["--install_base=" + link, "--batch"])
        elapsed = time.monotonic() - start
        self.assertRan(result, 36)
        self.assertLess(elapsed, 30, "the rename was retried: %r" % result)
        self.assertNotIn("trying again", result.stderr, result)
        self.assertIn("could not be renamed to '%s': (error: 20): Not a "
                      "directory" % link, result.stderr, result)
        self.assertEqual(["ib"], os.listdir(parent),
                         "the extracted copy was left behind")

    def test_temporary_dirs_of_dead_clients_are_removed(self):
        dead = subprocess.Popen(["true"])
        dead.wait()
        install = os.path.join(self.sandbox.output_user_root, "install")
        with zipfile.ZipFile(common.binary()) as archive:
            key = archive.read("install_base_key").decode().strip()
        base = os.path.join(install, key)
        stale = "%s.tmp.%d" % (base, dead.pid)
        live = "%s.tmp.%d" % (base, os.getpid())
        for path in (stale, live):
            os.makedirs(os.path.join(path, "_embedded_binaries", "lib"))
            with open(os.path.join(path, "_embedded_binaries", "lib",
                                   "half.jar"), "w") as f:
                f.write("partial")

        self.first_run()
        self.assertFalse(os.path.exists(stale))
        self.assertTrue(os.path.exists(live))
        shutil.rmtree(live)

    def test_installation_other_users_can_change_is_refused(self):
        require_root(self)
        self.first_run()
        install_base = self.sandbox.install_base()
        embedded = os.path.join(install_base, "_embedded_binaries")
        jar = os.path.join(embedded, fault_util.install_entries()[0][0])
        lib = os.path.join(embedded, "lib")
        copy = os.path.join(self.sandbox.root, "copy")

        def link_by_nobody():
            shutil.copytree(install_base, copy, symlinks=True)
            os.rename(install_base, install_base + ".real")
            os.symlink(copy, install_base)
            os.lchown(install_base, NOBODY, NOBODY)

        def undo_link():
            os.unlink(install_base)
            os.rename(install_base + ".real", install_base)
            shutil.rmtree(copy)

        nobody = "owned by uid 65534, group 65534, mode 0755"
        own = "owned by uid %d, group %d, mode " % (os.geteuid(),
                                                    os.getegid())
        rows = [
            # (row, damage, undo, path named, owner and mode named)
            ("install base owned by another user",
             lambda: os.chown(install_base, NOBODY, NOBODY),
             lambda: os.chown(install_base, 0, 0), install_base, nobody),
            ("install base linked by another user", link_by_nobody,
             undo_link, install_base, "is a symbolic link owned by uid 65534"),
            ("directory writable by everybody", lambda: os.chmod(lib, 0o777),
             lambda: os.chmod(lib, 0o755), lib, own + "0777"),
            ("directory writable by another group",
             lambda: (os.chown(lib, -1, NOBODY), os.chmod(lib, 0o775)),
             lambda: (os.chown(lib, -1, os.getegid()), os.chmod(lib, 0o755)),
             lib, "owned by uid %d, group 65534, mode 0775" % os.geteuid()),
            ("server jar owned by another user",
             lambda: os.chown(jar, NOBODY, NOBODY),
             lambda: os.chown(jar, 0, 0), jar, nobody),
        ]
        for row, damage, undo, path, why in rows:
            with self.subTest(row=row):
                damage()
                try:
                    result = self.sandbox.run(["info", "server_pid"])
                finally:
                    undo()
                self.assertRan(result, 36)
                # Another user's install base is not offered for removal.
                cure = ("It is not yours to remove; choose another with "
                        "--install_base=<directory> or "
                        "--output_user_root=<directory>."
                        if path == install_base and why == nobody else
                        "Please remove '%s' and try again." % install_base)
                self.assertIn(
                    "Error: untrusted installation: '%s' is %s, but what the "
                    "client runs must belong to you or to root and be "
                    "writable by nobody else. %s\n" % (path, why, cure),
                    result.stderr)
        self.assertRan(self.sandbox.run(["info", "server_pid"]))

    def test_install_base_planted_by_another_user_starts_nothing(self):
        # Another user makes a world-writable directory and fills it with
        # an install base of its own, stamped in the future as the client
        # would have; the victim's client must not run its jar.
        require_root(self)
        os.chmod(self.sandbox.root, 0o711)
        shared = os.path.join(self.sandbox.root, "shared")
        os.mkdir(shared, 0o777)
        os.chmod(shared, 0o777)
        planted = os.path.join(shared, "ib")
        names = [name for name, _ in fault_util.install_entries()]
        script = (
            "import os, sys\n"
            "base = sys.argv[1]\n"
            "os.makedirs(base, 0o777)\n"
            "os.chmod(base, 0o777)\n"
            "for name in sys.argv[2:] + ['install_base_key']:\n"
            "    path = os.path.join(base, '_embedded_binaries', name)\n"
            "    os.makedirs(os.path.dirname(path), exist_ok=True)\n"
            "    open(path, 'w').write('not the real jar')\n"
            "    os.utime(path, (2 ** 31 - 1, 2 ** 31 - 1))\n")
        subprocess.run(["python3", "-c", script, planted] + names,
                       preexec_fn=as_nobody, check=True)

        result = self.sandbox.run(["info", "server_pid"],
                                  startup=["--install_base=" + planted])
        self.assertRan(result, 36)
        self.assertIn("Error: untrusted installation: '%s' is owned by uid "
                      "65534, group 65534, mode 0777" % planted, result.stderr)
        self.assertEqual([], fault_util.jvms_of(self.sandbox))

    def test_root_owned_install_base_is_shared_read_only(self):
        # Root extracts once; another user runs from it as it is, without
        # extracting, although it can write neither the install base nor
        # its times.
        require_root(self)
        shared = os.path.join(self.sandbox.root, "shared", "ib")
        self.assertRan(self.sandbox.run(
            ["info", "install_md5"], startup=["--install_base=" + shared]))
        os.chmod(self.sandbox.root, 0o711)
        os.chmod(os.path.dirname(shared), 0o755)
        user_dir = os.path.join(self.sandbox.root, "nobody")
        os.mkdir(user_dir)
        os.chown(user_dir, NOBODY, NOBODY)
        subprocess.run(["python3", "-c",
                        "import os, sys; [os.makedirs(os.path.join(sys.argv"
                        "[1], d)) for d in ('home', 'ws')]; open(os.path.join"
                        "(sys.argv[1], 'ws', 'WORKSPACE'), 'w').close()",
                        user_dir], preexec_fn=as_nobody, check=True)
        env = self.sandbox.env({"HOME": os.path.join(user_dir, "home"),
                                "USER": "nobody"})
        result = subprocess.run(
            [common.binary(), "--output_user_root=" +
             os.path.join(user_dir, "out"), "--install_base=" + shared,
             "--batch", "info", "install_md5"],
            cwd=os.path.join(user_dir, "ws"), env=env, preexec_fn=as_nobody,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, timeout=common.COMMAND_TIMEOUT_SECS)
        self.assertEqual(0, result.returncode, result.stderr.decode())
        self.assertNotIn(b"Extracting", result.stderr)
        self.assertEqual(0, os.stat(shared).st_uid)


if __name__ == "__main__":
    common.main()
