#!/usr/bin/env python3
"""End-to-end: no file or directory another local user controls chooses the
workspace or supplies rc-file options.

The other user is real: "nobody", in a forked child that drops to it, plants
a WORKSPACE and rc files whose startup line points --host_javabase at a
"java" of theirs. That script writes a marker file when run, so a run of the
client that reads the planted file leaves the marker behind: the attack is
the real one. States that nobody could reach alone inside the victim's own
tree (a file of theirs in the victim's workspace) are made with chown.

The set-ups that must keep working run as a throwaway ordinary account,
created with useradd for the test (home under the root-owned /home, its own
group, umask 002) and removed after it.
"""

import os
import pwd
import shutil
import subprocess
import unittest

import common

NOBODY = 65534
TRUSTED_DIRS = "QUARN_TRUSTED_DIRS"
RC_REFUSED = "WARNING: Ignoring the rc file '%s': it cannot be trusted: "
WORKSPACE_REFUSED = ("WARNING: Ignoring the workspace '%s' and running "
                     "outside any workspace: it cannot be trusted: ")




def as_nobody(action):
    common.as_user(NOBODY, NOBODY, action)


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def needs_root(test):
    return unittest.skipUnless(os.geteuid() == 0,
                               "acting as another user needs root")(test)


class WorkspaceTrustTest(common.SandboxTest):

    def setUp(self):
        super().setUp()
        root = self.sandbox.root
        # nobody must reach what it plants; the shared directory is what
        # /tmp is: root's, sticky, writable by all.
        os.chmod(root, 0o755)
        self.shared = self.new_shared_dir("shared")
        self.marker = os.path.join(root, "marker")
        self.javabase = os.path.join(self.shared, "javabase")
        script = os.path.join(self.javabase, "bin", "java")

        def plant_java():
            write(script, "#!/bin/sh\necho ran > %s\nexit 1\n" % self.marker,
                  0o755)
            # What the client looks for before it runs a java.
            write(os.path.join(self.javabase, "lib", "modules"), "")
        as_nobody(plant_java)
        self.evil_line = "startup --host_javabase=%s\n" % self.javabase

    def plant(self, *paths, mode=0o755):
        """nobody writes the evil startup line into each path, making the
        missing directories with `mode`."""
        def action():
            for path in paths:
                parent = os.path.dirname(path)
                if not os.path.isdir(parent):
                    os.makedirs(parent)
                    os.chmod(parent, mode)
                write(path, self.evil_line)
        as_nobody(action)

    def run_version(self, cwd, startup=(), env=None):
        if os.path.exists(self.marker):
            os.unlink(self.marker)
        return self.sandbox.run(["version"], startup=startup, cwd=cwd, env=env)

    def private_dir(self, parent):
        path = os.path.join(parent, "mine")
        os.mkdir(path, 0o700)
        return path

    # ---- The attacks ------------------------------------------------------

    def new_shared_dir(self, name):
        """A fresh directory as /tmp is: root's, sticky, writable by all."""
        path = os.path.join(self.sandbox.root, name)
        os.mkdir(path)
        os.chmod(path, 0o1777)
        return path

    def remove_workspace_rc_files(self):
        ws = self.sandbox.workspace
        shutil.rmtree(os.path.join(ws, "tools"), ignore_errors=True)
        for path in (os.path.join(ws, ".quarnrc"),):
            if os.path.exists(path):
                os.unlink(path)

    @needs_root
    def test_planted_workspaces_and_rc_files_are_not_used(self):
        ws = self.sandbox.workspace

        def sticky_shared_workspace(shared):
            self.plant(os.path.join(shared, "WORKSPACE"),
                       os.path.join(shared, ".quarnrc"))
            return self.private_dir(shared), [WORKSPACE_REFUSED % shared]

        def their_own_workspace(shared):
            team = os.path.join(shared, "team")
            self.plant(os.path.join(team, "WORKSPACE"),
                       os.path.join(team, ".quarnrc"),
                       os.path.join(team, "tools", "quarn.rc"), mode=0o777)
            return self.private_dir(team), [WORKSPACE_REFUSED % team]

        def their_workspace_as_working_directory(shared):
            team = os.path.join(shared, "team")
            self.plant(os.path.join(team, "WORKSPACE"),
                       os.path.join(team, ".quarnrc"))
            return team, [WORKSPACE_REFUSED % team, RC_REFUSED % ".quarnrc"]

        def their_working_directory(shared):
            theirs = os.path.join(shared, "theirs")
            self.plant(os.path.join(theirs, ".quarnrc"),
                       os.path.join(theirs, "tools", "quarn.rc"))
            # Outside a workspace both are found relative to the working
            # directory, and named so.
            return theirs, [RC_REFUSED % "tools/quarn.rc",
                            RC_REFUSED % ".quarnrc"]

        def their_rc_in_my_workspace(shared):
            rc = os.path.join(ws, "tools", "quarn.rc")
            write(rc, self.evil_line)
            os.chown(rc, NOBODY, NOBODY)
            return ws, [RC_REFUSED % rc]

        def their_tools_dir_in_my_workspace(shared):
            rc = os.path.join(ws, "tools", "quarn.rc")
            write(rc, self.evil_line)
            os.chown(os.path.dirname(rc), NOBODY, NOBODY)
            return ws, [RC_REFUSED % rc]

        def my_workspace_rc_writable_by_others(shared):
            rc = os.path.join(ws, ".quarnrc")
            write(rc, self.evil_line, 0o666)
            return ws, [RC_REFUSED % rc]

        rows = [
            ("WORKSPACE and .quarnrc in a shared sticky directory",
             sticky_shared_workspace),
            ("WORKSPACE in a directory the other user owns",
             their_own_workspace),
            ("in the other user's workspace itself",
             their_workspace_as_working_directory),
            ("outside a workspace, in the other user's directory",
             their_working_directory),
            ("their tools/quarn.rc in my workspace", their_rc_in_my_workspace),
            ("their tools/ in my workspace", their_tools_dir_in_my_workspace),
            ("my .quarnrc that others can write",
             my_workspace_rc_writable_by_others),
        ]
        for i, (name, make) in enumerate(rows):
            with self.subTest(name):
                cwd, warnings = make(self.new_shared_dir("shared%d" % i))
                try:
                    result = self.run_version(cwd)
                    self.assertFalse(os.path.exists(self.marker),
                                     "%s: the planted java ran: %r" %
                                     (name, result))
                    self.assertRan(result)
                    for warning in warnings:
                        self.assertIn(warning, result.stderr, name)
                    self.assertEqual(len(warnings),
                                     result.stderr.count("WARNING: "), name)
                    self.assertIn("owned by uid", result.stderr, name)
                    self.assertIn(TRUSTED_DIRS, result.stderr, name)
                    self.assertNotIn(self.javabase, result.stderr, name)
                finally:
                    self.sandbox.kill_servers()
                    self.remove_workspace_rc_files()

    @needs_root
    def test_an_imported_file_is_skipped_and_the_rest_applies(self):
        planted = os.path.join(self.shared, "team.rc")
        self.plant(planted)
        home_rc = os.path.join(self.sandbox.home, ".quarnrc")
        write(home_rc, "import %s\nstartup --max_idle_secs=61\n" % planted)
        result = self.run_version(self.sandbox.workspace)
        self.assertFalse(os.path.exists(self.marker), repr(result))
        self.assertRan(result)
        self.assertIn(RC_REFUSED % planted, result.stderr)
        self.assertEqual(1, result.stderr.count("WARNING: "), repr(result))
        self.assertIn("INFO: Reading 'startup' options from %s: "
                      "--max_idle_secs=61\n" % home_rc, result.stderr)

    # ---- What the user chooses on purpose --------------------------------

    @needs_root
    def test_the_user_may_trust_a_directory_or_name_a_file(self):
        team = os.path.join(self.shared, "team")
        self.plant(os.path.join(team, "WORKSPACE"),
                   os.path.join(team, ".quarnrc"), mode=0o777)
        mine = self.private_dir(team)
        team_rc = os.path.join(team, ".quarnrc")
        # Listing keeps its meaning, but a file of another user read there
        # is named, once.
        listed_warning = (
            "WARNING: Reading the rc file '%s', owned by uid %d, because it "
            "lies below '%s', which %s lists" % (team_rc, NOBODY, team,
                                                 TRUSTED_DIRS))
        rows = [
            ("the workspace listed in " + TRUSTED_DIRS, (),
             {TRUSTED_DIRS: "/nonexistent::relative:" + team},
             [listed_warning]),
            # The workspace is still refused, not the file named.
            ("the rc file named with --quarnrc", ["--quarnrc=" + team_rc],
             None, [WORKSPACE_REFUSED % team]),
        ]
        for name, startup, env, warnings in rows:
            with self.subTest(name):
                result = self.run_version(mine, startup=startup, env=env)
                self.sandbox.kill_servers()
                self.assertTrue(os.path.exists(self.marker),
                                "%s: %r" % (name, result))
                self.assertNotIn("WARNING: Ignoring the rc file",
                                 result.stderr, name)
                for warning in warnings:
                    self.assertIn(warning, result.stderr, name)
                self.assertEqual(len(warnings),
                                 result.stderr.count("WARNING: "), name)


class OrdinaryAccountTest(common.SandboxTest):
    """What an ordinary user owns keeps working: a home under /home, a
    workspace in it, rc files with group read and umask 002."""

    @needs_root
    def test_own_workspace_and_rc_files_are_used(self):
        name = "qt2_%d" % os.getpid()
        subprocess.run(["useradd", "-m", "-U", "-s", "/bin/sh", name],
                       check=True, stdout=subprocess.DEVNULL)
        self.addCleanup(subprocess.run, ["userdel", "-r", "-f", name],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        account = pwd.getpwnam(name)
        home = account.pw_dir
        self.assertEqual(0, os.stat("/home").st_uid)
        ws = os.path.join(home, "ws")
        rcs = {
            os.path.join(ws, "tools", "quarn.rc"): 0o640,
            os.path.join(ws, ".quarnrc"): 0o664,
            os.path.join(home, ".quarnrc"): 0o640,
        }

        elsewhere = os.path.join(home, "elsewhere")

        def make_tree():
            os.makedirs(os.path.join(ws, "sub"))
            os.makedirs(elsewhere)
            write(os.path.join(ws, "WORKSPACE"), "", 0o664)
            for i, (path, mode) in enumerate(sorted(rcs.items())):
                write(path, "startup --max_idle_secs=%d\n" % (70 + i), mode)
        common.as_user(account.pw_uid, account.pw_gid, make_tree, umask=0o002)
        os.chmod(home, 0o750)

        def run(cwd):
            proc = subprocess.run(
                [self.sandbox.binary,
                 "--output_user_root=" + os.path.join(home, "out"), "--batch",
                 "info", "workspace"],
                cwd=cwd, env=self.sandbox.env({"HOME": home, "USER": name}),
                user=account.pw_uid, group=account.pw_gid, extra_groups=[],
                umask=0o002, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, timeout=common.COMMAND_TIMEOUT_SECS)
            return common.Result(proc.returncode, proc.stdout.decode(),
                                 proc.stderr.decode())

        cases = [
            ("inside the workspace", os.path.join(ws, "sub"), ws + "\n",
             [os.path.join(ws, "tools", "quarn.rc"),
              os.path.join(ws, ".quarnrc")]),
            ("outside any workspace", elsewhere, "\n",
             [os.path.join(home, ".quarnrc")]),
        ]
        for case, cwd, workspace, read in cases:
            with self.subTest(case):
                result = run(cwd)
                self.assertRan(result)
                self.assertEqual(workspace, result.stdout, case)
                self.assertNotIn("WARNING", result.stderr, case)
                for path in read:
                    self.assertIn("INFO: Reading 'startup' options from %s: "
                                  "--max_idle_secs=" % path, result.stderr,
                                  case)


if __name__ == "__main__":
    common.main()
