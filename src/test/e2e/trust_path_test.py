#!/usr/bin/env python3
"""End-to-end: nothing another local user controls anywhere on the way to
the output root, the output base, the install root or the install base is
used, and the set-ups real users have keep working.

The other user is real: "nobody", in a forked child that drops to it, or a
throwaway account made with useradd and removed afterwards. Each attack
first shows that the other user really can do what it needs (write, rename)
where the client would otherwise have built, and then that the client
refuses, with exit code 36 and a message naming the culprit.
"""

import fcntl
import os
import pwd
import re
import shutil
import subprocess
import unittest

import common
from trust_test import NOBODY, as_nobody, needs_root

EXIT_UNTRUSTED = 36
WAY = ("; it and every directory above it must be owned by you or root and "
       "writable by nobody else")


def has_setfacl():
    return shutil.which("setfacl") is not None


class TrustPathTest(common.SandboxTest):

    def setUp(self):
        super().setUp()
        os.chmod(self.sandbox.root, 0o755)

    def run_client(self, startup, args, env=None, preexec_fn=None, cwd=None):
        """Runs the client with exactly these startup options (no default
        --output_user_root), in batch mode so that no server outlives it."""
        proc = subprocess.run(
            [self.sandbox.binary, "--batch"] + list(startup) + list(args),
            cwd=cwd or self.sandbox.workspace, env=self.sandbox.env(env),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, preexec_fn=preexec_fn,
            timeout=common.COMMAND_TIMEOUT_SECS)
        return common.Result(proc.returncode, proc.stdout.decode("latin-1"),
                             proc.stderr.decode("latin-1"))

    def dir_of(self, name, owner, mode):
        path = os.path.join(self.sandbox.root, name)
        os.makedirs(path)
        os.chown(path, owner, owner)
        os.chmod(path, mode)
        return path

    def assertRefused(self, result, first_line, row):
        self.assertEqual(EXIT_UNTRUSTED, result.returncode,
                         "%s: %r" % (row, result))
        self.assertIn(first_line, result.stderr, row)
        self.assertEqual("", result.stdout, row)

    def assertNobodyCanRename(self, directory, row):
        """Proves the attack's first step: nobody can move an entry of ours
        that lies in `directory` and put another in its place."""
        probe = os.path.join(directory, "probe")
        os.mkdir(probe)
        as_nobody(lambda: os.rename(probe, probe + ".moved"))
        os.rmdir(probe + ".moved")

    # ---- Every directory on the way ---------------------------------------

    @needs_root
    def test_way_others_control_is_refused_before_anything_is_made(self):
        theirs = self.dir_of("theirs", NOBODY, 0o755)
        open_dir = self.dir_of("open", 0, 0o777)
        their_sticky = self.dir_of("their_sticky", NOBODY, 0o1777)
        rows = [
            # (row, startup, directory nobody controls, first line)
            ("output root in another user's directory",
             ["--output_user_root=" + os.path.join(theirs, "root")], theirs,
             "Error: output user root '%s/root' cannot be trusted: '%s' is "
             "owned by uid 65534, group 65534, mode 0755" % (theirs, theirs)),
            ("output base in a directory anyone may write",
             ["--output_user_root=" + self.sandbox.output_user_root,
              "--output_base=" + os.path.join(open_dir, "base")], open_dir,
             "Error: Output base directory '%s/base' cannot be trusted: '%s' "
             "is owned by uid 0, group 0, mode 0777" % (open_dir, open_dir)),
            ("output base in another user's sticky directory",
             ["--output_user_root=" + self.sandbox.output_user_root,
              "--output_base=" + os.path.join(their_sticky, "base")],
             their_sticky,
             "Error: Output base directory '%s/base' cannot be trusted: '%s' "
             "is owned by uid 65534, group 65534, mode 1777" %
             (their_sticky, their_sticky)),
            ("install base in a directory anyone may write",
             ["--output_user_root=" + self.sandbox.output_user_root,
              "--install_base=" + os.path.join(open_dir, "ib")], open_dir,
             "Error: Install base directory '%s/ib' cannot be trusted: '%s' "
             "is owned by uid 0, group 0, mode 0777" % (open_dir, open_dir)),
        ]
        for row, startup, controlled, first_line in rows:
            with self.subTest(row=row):
                self.assertNobodyCanRename(controlled, row)
                before = sorted(os.listdir(controlled))
                result = self.run_client(startup, ["info", "output_base"])
                self.assertRefused(result, first_line + WAY, row)
                self.assertEqual(before, sorted(os.listdir(controlled)), row)

    @needs_root
    def test_install_root_anyone_may_write_is_refused(self):
        startup = ["--output_user_root=" + self.sandbox.output_user_root]
        self.assertRan(self.run_client(startup, ["info", "install_md5"]))
        install_root = os.path.join(self.sandbox.output_user_root, "install")
        install_base = self.sandbox.install_base()
        os.chmod(install_root, 0o777)
        # nobody could move the install base aside and put its own there.
        self.assertNobodyCanRename(install_root, "install root")
        result = self.run_client(startup, ["info", "install_md5"])
        self.assertRefused(
            result, "Error: untrusted installation: the way to '%s' cannot "
            "be trusted: '%s' is owned by uid 0, group 0, mode 0777" %
            (install_base, install_root), "install root")
        os.chmod(install_root, 0o755)
        self.assertRan(self.run_client(startup, ["info", "install_md5"]))

    @needs_root
    def test_roots_under_a_root_owned_sticky_directory_work(self):
        shared_tmp = self.dir_of("tmp", 0, 0o1777)
        root = os.path.join(shared_tmp, "_quarn_e2e")
        result = self.run_client(["--output_user_root=" + root],
                                 ["info", "output_base"])
        self.assertRan(result)
        self.assertTrue(result.stdout.startswith(root + "/"), result)

    @needs_root
    def test_level_made_by_another_user_meanwhile_is_never_built_in(self):
        # A base lies under a missing level of a shared sticky directory;
        # nobody keeps removing that level and making it again,
        # world-writable, while the client checks the way and creates it.
        shared_tmp = self.dir_of("tmp", 0, 0o1777)
        level = os.path.join(shared_tmp, "victim")
        attacker = subprocess.Popen(
            ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
             "--clear-groups", "/usr/bin/python3", "-c",
             "import os, sys\n"
             "while True:\n"
             "    try: os.rmdir(sys.argv[1])\n"
             "    except OSError: pass\n"
             "    try: os.mkdir(sys.argv[1]); os.chmod(sys.argv[1], 0o777)\n"
             "    except OSError: pass\n", level])
        self.addCleanup(attacker.wait)
        self.addCleanup(attacker.kill)
        common.wait_for(lambda: os.path.isdir(level), what="the attacker")
        base = os.path.join(level, "base")
        own = ["--output_user_root=" + self.sandbox.output_user_root]
        # (row, startup, what is made there, and its mode)
        rows = [("output base", own + ["--output_base=" + base], 0o700),
                ("install base", own + ["--install_base=" + base], 0o755)]
        for row, startup, mode in rows:
            with self.subTest(row=row):
                self.race(level, base, startup + ["--host_javabase=/none"],
                          mode)

    def race(self, level, base, startup, mode):
        """Runs the client until nobody has won the race to `level` three
        times and the client three times (or 400 runs); fails when any run
        made `base` below a level that is not root's."""
        refused = built = runs = 0
        inside, unexpected = [], []
        while runs < 400 and (refused < 3 or built < 3):
            runs += 1
            result = self.run_client(startup, ["version"])
            try:
                owner = os.lstat(level).st_uid
                made = os.path.isdir(base)
            except FileNotFoundError:
                owner, made = None, False
            if made and owner != 0:
                inside.append(runs)
            # The level is judged as a directory on the way, or as the end
            # of the way to an install root.
            if (result.returncode == EXIT_UNTRUSTED and re.search(
                    "cannot be trusted: '%s' (is )?owned by uid 65534" %
                    re.escape(level), result.stderr)):
                refused += 1
            elif ("Couldn't find java" in result.stderr and made and
                  os.stat(base).st_mode & 0o777 == mode):
                # Past the base directories the client stops at the Java
                # check, with a base of its own.
                built += 1
            else:
                unexpected.append((runs, owner, made, result))
            shutil.rmtree(level, ignore_errors=True)
        self.assertEqual([], inside, "%d of %d runs made the base inside "
                         "nobody's directory" % (len(inside), runs))
        self.assertEqual([], unexpected)
        self.assertGreaterEqual(refused, 3, "nobody never won a race")
        self.assertGreaterEqual(built, 1, "the client never got through")

    # ---- Someone else's name in a shared directory ------------------------

    @needs_root
    def test_squatted_output_root_names_its_owner(self):
        shared_tmp = self.dir_of("tmp", 0, 0o1777)
        squatted = os.path.join(shared_tmp, "_quarn_victim")
        as_nobody(lambda: os.mkdir(squatted, 0o755))
        result = self.run_client(["--output_user_root=" + squatted],
                                 ["info", "output_base"])
        self.assertRefused(
            result, "Error: output user root '%s' cannot be trusted: owned "
            "by uid 65534 (nobody), group 65534, mode 0755; another user "
            "made it, so it is not yours to use. Choose a directory of your "
            "own with --output_user_root=<directory>." % squatted,
            "squatted")
        self.assertEqual([], os.listdir(squatted))

    @needs_root
    def test_base_remade_by_another_user_while_waiting_is_never_locked(self):
        # An output base directly in a shared sticky directory is removed
        # (as an expunge does) while a client waits on its lock; nobody
        # makes the name again, world-writable, before the holder lets go.
        shared_tmp = self.dir_of("tmp", 0, 0o1777)
        base = os.path.join(shared_tmp, "base")
        startup = ["--output_user_root=" + self.sandbox.output_user_root,
                   "--output_base=" + base]
        made = self.run_client(startup, ["version"])
        self.assertEqual(0, made.returncode, repr(made))
        holder = os.open(os.path.join(base, "lock"), os.O_RDWR)
        fcntl.lockf(holder, fcntl.LOCK_EX)
        err_path = os.path.join(self.sandbox.root, "waiter.err")
        with open(err_path, "w") as err:
            waiter = subprocess.Popen(
                [self.sandbox.binary, "--batch"] + startup + ["version"],
                cwd=self.sandbox.workspace, env=self.sandbox.env(),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        self.addCleanup(waiter.wait)

        def waiting():
            with open(err_path) as f:
                return "Another command is running" in f.read()
        common.wait_for(waiting, what="the client to wait on the lock")
        shutil.rmtree(base)

        def squat():
            os.mkdir(base)
            os.chmod(base, 0o777)
        as_nobody(squat)
        os.close(holder)
        out, _ = waiter.communicate(timeout=common.COMMAND_TIMEOUT_SECS)
        with open(err_path, encoding="latin-1") as f:
            result = common.Result(waiter.returncode, out.decode("latin-1"),
                                   f.read())
        self.assertEqual([], os.listdir(base), repr(result))
        self.assertEqual(EXIT_UNTRUSTED, result.returncode, repr(result))
        self.assertIn("'%s' owned by uid 65534" % base, result.stderr)

    # ---- Permission bits are not the whole story --------------------------

    @needs_root
    @unittest.skipUnless(has_setfacl(), "setfacl missing "
                         "(tools/install-deps --test)")
    def test_output_base_an_acl_lets_another_user_write_is_refused(self):
        startup = ["--output_user_root=" + self.sandbox.output_user_root]
        self.assertRan(self.run_client(startup, ["info", "output_base"]))
        base = self.sandbox.output_base()
        subprocess.run(["setfacl", "-m", "u:nobody:rwx", base], check=True)
        # The mode alone looks like the owner's private group may write;
        # nobody really can replace what the JVM reads from the base.
        planted = os.path.join(base, "planted")
        as_nobody(lambda: open(planted, "w").close())
        os.unlink(planted)
        result = self.run_client(startup, ["info", "output_base"])
        self.assertRefused(
            result, "Error: Output base directory '%s' cannot be trusted: "
            "owned by uid 0, group 0, mode 0770, and its access ACL lets uid "
            "65534 write" % base, "acl")
        subprocess.run(["setfacl", "-b", base], check=True)
        self.assertRan(self.run_client(startup, ["info", "output_base"]))

    @needs_root
    def test_group_another_users_process_holds_is_not_trusted(self):
        # An account with a group of its own and umask 002: its workspace
        # and .quarnrc are group-writable, which is harmless while nobody
        # else holds the group. A process of nobody's that holds it (as one
        # does after gpasswd -d while still logged in, or after sg) can
        # write the .quarnrc and point the client at its own java.
        account, home, as_account = self.new_account("qtrh")
        workspace = os.path.join(home, "ws")
        rc = os.path.join(workspace, ".quarnrc")
        # The planted java, run as the account, leaves a marker.
        marker = os.path.join(self.dir_of("markers", 0, 0o1777), "marker")
        javabase = self.dir_of("javabase", NOBODY, 0o755)
        java = os.path.join(javabase, "bin", "java")
        os.makedirs(os.path.dirname(java))
        with open(java, "w") as f:
            f.write("#!/bin/sh\necho ran > %s\nexit 1\n" % marker)
        os.chmod(java, 0o755)
        os.makedirs(os.path.join(javabase, "lib"))
        open(os.path.join(javabase, "lib", "modules"), "w").close()
        subprocess.run(["chown", "-R", "%d:%d" % (NOBODY, NOBODY), javabase],
                       check=True)
        subprocess.run(["/usr/bin/python3", "-c", "import os, sys; "
                        "os.umask(2); os.chmod(sys.argv[1], 0o775); "
                        "os.makedirs(sys.argv[2]); open(os.path.join("
                        "sys.argv[2], 'WORKSPACE'), 'w').close(); "
                        "open(sys.argv[3], 'w').write('startup "
                        "--max_idle_secs=71\\n')", home, workspace, rc],
                       preexec_fn=as_account, check=True)
        self.assertEqual(0o664, os.stat(rc).st_mode & 0o777)

        # The output root lies outside the home, which is refused too.
        out = os.path.join(self.sandbox.root, "out_" + account.pw_name)
        os.mkdir(out, 0o755)
        os.chown(out, account.pw_uid, account.pw_gid)

        def run():
            if os.path.exists(marker):
                os.unlink(marker)
            return self.run_client(
                ["--output_user_root=" + out],
                ["version"], env={"HOME": home, "USER": account.pw_name},
                preexec_fn=as_account, cwd=workspace)
        self.assertRan(run())
        # nobody, holding the group, appends its line and stays.
        holder = subprocess.Popen(
            ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
             "--groups=%d" % account.pw_gid, "sh", "-c",
             'echo "startup --host_javabase=$1" >> "$2" && echo wrote && '
             "exec cat", "sh", javabase, rc],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(b"wrote\n", holder.stdout.readline())
        result = run()
        self.assertFalse(os.path.exists(marker), "the planted java ran: %r" %
                         result)
        self.assertRan(result)
        self.assertIn("WARNING: Ignoring the rc file '.quarnrc': it cannot be "
                      "trusted: '%s' is owned by uid %d, group %d, mode 0775, "
                      "and group %d is held by process %d of uid 65534" %
                      (home, account.pw_uid, account.pw_gid, account.pw_gid,
                       holder.pid), result.stderr)
        holder.stdin.close()
        holder.wait()
        # With the holder gone the account's own group is trusted again:
        # the planted line is read (the rc file is the account's to fix).
        result = run()
        self.assertTrue(os.path.exists(marker), repr(result))

    def new_account(self, prefix):
        """A throwaway account with a group of its own, removed after the
        test; returns its entry, its home and a preexec_fn acting as it."""
        name = "%s%d" % (prefix, os.getpid())
        home = os.path.join(self.sandbox.root, "home_" + name)
        if subprocess.run(["useradd", "-m", "-d", home, "-U", "-s",
                           "/usr/sbin/nologin", name],
                          stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("cannot add an account here")
        self.addCleanup(subprocess.run, ["userdel", name],
                        stderr=subprocess.DEVNULL)
        # What a JVM run as the account leaves in /tmp.
        self.addCleanup(shutil.rmtree, "/tmp/hsperfdata_" + name,
                        ignore_errors=True)
        account = pwd.getpwnam(name)

        def as_account():
            os.setgroups([])
            os.setgid(account.pw_gid)
            os.setuid(account.pw_uid)
            os.umask(0o002)
        return account, home, as_account

    # ---- Where the default root lies --------------------------------------

    @needs_root
    def test_root_with_another_users_home_builds_in_its_own(self):
        # sudo keeping HOME: HOME and its cache directory are nobody's.
        # Root's output root made in there would be nobody's to rename and
        # replace by a link to a tree of its own between two runs.
        their_home = self.dir_of("their_home", NOBODY, 0o755)
        their_cache = os.path.join(their_home, ".cache", "quarn")
        as_nobody(lambda: os.makedirs(their_cache))
        self.assertNobodyCanRename(their_cache, "their cache")
        user = "e2etrust%d" % os.getpid()
        own_root = os.path.join(pwd.getpwuid(0).pw_dir, ".cache", "quarn",
                                "_quarn_" + user)
        self.addCleanup(shutil.rmtree, own_root, True)
        result = self.run_client([], ["info", "output_base"],
                                 env={"HOME": their_home, "USER": user})
        self.assertRan(result)
        self.assertTrue(result.stdout.startswith(own_root + "/"), result)
        self.assertIn("WARNING: '%s' belongs to uid 65534, not to you" %
                      their_home, result.stderr)
        self.assertEqual([], os.listdir(their_cache))

    def test_absolute_xdg_cache_home_holds_the_default_root(self):
        cache = os.path.join(self.sandbox.root, "xdg")
        user = "e2e"
        result = self.run_client([], ["info", "output_base"],
                                 env={"XDG_CACHE_HOME": cache, "USER": user})
        self.assertRan(result)
        self.assertTrue(result.stdout.startswith(
            os.path.join(cache, "quarn", "_quarn_" + user) + "/"), result)

    @needs_root
    def test_home_the_user_cannot_use_falls_back_or_gives_advice(self):
        account, home, as_account = self.new_account("qtru")
        name = account.pw_name
        # An account whose own home does not exist either, as in many
        # containers.
        homeless = "qtrn%d" % os.getpid()
        if subprocess.run(["useradd", "-M", "-d", "/nonexistent", "-U", "-s",
                           "/usr/sbin/nologin", homeless],
                          stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("cannot add an account here")
        self.addCleanup(subprocess.run, ["userdel", homeless],
                        stderr=subprocess.DEVNULL)
        self.addCleanup(shutil.rmtree, "/tmp/hsperfdata_" + homeless,
                        ignore_errors=True)
        nobody_home = pwd.getpwnam(homeless)

        def as_homeless():
            os.setgroups([])
            os.setgid(nobody_home.pw_gid)
            os.setuid(nobody_home.pw_uid)
        cache = self.dir_of("xdg", nobody_home.pw_uid, 0o755)
        own_root = os.path.join(home, ".cache", "quarn", "_quarn_" + name)
        advice = ("Choose a directory you can write with "
                  "--output_user_root=<directory>, or set XDG_CACHE_HOME to "
                  "one.")
        # (row, account, environment, exit code, output root or None,
        #  what stderr says)
        rows = [
            ("HOME=/root", as_account, {"HOME": "/root", "USER": name}, 0,
             own_root, "WARNING: '/root/.cache/quarn' cannot be reached: "
             "Permission denied: the default output root is under your own "
             "home '%s' instead." % home),
            ("HOME=/", as_account, {"HOME": "/", "USER": name}, 0, own_root,
             "WARNING: '/' is not a directory you can write: the default "
             "output root is under your own home '%s' instead." % home),
            ("HOME=/ and no home of one's own", as_homeless,
             {"HOME": "/", "USER": homeless}, EXIT_UNTRUSTED, None,
             "Error: mkdir('/.cache/quarn/_quarn_%s'): '/.cache' cannot be "
             "created: Permission denied. %s" % (homeless, advice)),
            ("the advice taken", as_homeless,
             {"HOME": "/", "USER": homeless, "XDG_CACHE_HOME": cache}, 0,
             os.path.join(cache, "quarn", "_quarn_" + homeless), ""),
        ]
        for row, user, env, code, root, said in rows:
            with self.subTest(row=row):
                result = self.run_client([], ["info", "output_base"],
                                         env=env, preexec_fn=user, cwd="/")
                self.assertEqual(code, result.returncode,
                                 "%s: %r" % (row, result))
                if root is not None:
                    self.assertTrue(result.stdout.startswith(root + "/"),
                                    "%s: %r" % (row, result))
                self.assertIn(said, result.stderr, row)
                if not said:
                    self.assertNotIn("WARNING", result.stderr, row)

    # ---- Set-ups that keep working ----------------------------------------

    @needs_root
    def test_umask_002_with_a_group_of_ones_own_works(self):
        name = "qtp%d" % os.getpid()
        home = os.path.join(self.sandbox.root, "home_" + name)
        if subprocess.run(["useradd", "-m", "-d", home, "-U", "-s",
                           "/usr/sbin/nologin", name],
                          stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("cannot add an account here")
        self.addCleanup(subprocess.run, ["userdel", name],
                        stderr=subprocess.DEVNULL)
        account = pwd.getpwnam(name)
        workspace = os.path.join(home, "ws")

        def as_account():
            os.setgroups([])
            os.setgid(account.pw_gid)
            os.setuid(account.pw_uid)
            os.umask(0o002)

        # What the account's other programs left under umask 002: a home,
        # a cache directory and a workspace its own group may write.
        subprocess.run(["python3", "-c", "import os, sys; os.umask(2); "
                        "os.chmod(sys.argv[1], 0o775); "
                        "os.makedirs(os.path.join(sys.argv[1], '.cache')); "
                        "os.makedirs(sys.argv[2]); open(os.path.join("
                        "sys.argv[2], 'WORKSPACE'), 'w').close()", home,
                        workspace],
                       preexec_fn=as_account, check=True)
        result = self.run_client([], ["info", "output_base"],
                                 env={"HOME": home, "USER": name},
                                 preexec_fn=as_account, cwd=workspace)
        self.assertRan(result)
        root = os.path.join(home, ".cache", "quarn", "_quarn_" + name)
        self.assertTrue(result.stdout.startswith(root + "/"), result)
        # Group write of the account's own group stayed on the way.
        for path in (home, os.path.join(home, ".cache")):
            self.assertEqual(0o775, os.stat(path).st_mode & 0o777, path)


if __name__ == "__main__":
    common.main()
