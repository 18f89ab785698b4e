"""What a new user sees when the client cannot go on, or stops on purpose.

Each situation (no Java, a wrong JAVA_HOME or --host_javabase, a Java too
old, a client whose install data was stripped or cut short, a reader that
went away) is one row: the exact first line on standard error and the exit
code or signal. Also: no JVM flag warning on a current JDK, and a JAVA_HOME
naming another JDK replaces the running server.
"""

import os
import shutil
import signal
import subprocess
import unittest

import common

EXTRACTING = "Extracting Quarn installation...\n"
OPTIONS_CHANGED = ("WARNING: Running Quarn server needs to be killed, because "
                   "the startup options are different.")


def real_java_home():
    """The JDK the client finds by default: JAVA_HOME, else the javac on
    PATH."""
    home = os.environ.get("JAVA_HOME")
    if home:
        return home
    javac = shutil.which("javac")
    if not javac:
        raise unittest.SkipTest("no JDK on this machine")
    return os.path.dirname(os.path.dirname(os.path.realpath(javac)))


def make_fake_java_home(path, version_output=None, release_version=None):
    """A Java home whose bin/java prints version_output (on standard error,
    as real launchers do) and whose release file, if any, declares
    release_version."""
    os.makedirs(os.path.join(path, "bin"))
    os.makedirs(os.path.join(path, "lib"))
    with open(os.path.join(path, "lib", "modules"), "w") as f:
        f.write("image")
    launcher = os.path.join(path, "bin", "java")
    with open(launcher, "w") as f:
        f.write("#!/bin/sh\necho '%s' >&2\n" % (version_output or ""))
    os.chmod(launcher, 0o755)
    if release_version is not None:
        with open(os.path.join(path, "release"), "w") as f:
            f.write('IMPLEMENTOR="test"\nJAVA_VERSION="%s"\n' % release_version)
    return path


def first_line(stderr):
    """The first line of stderr after the one-time extraction notice."""
    if stderr.startswith(EXTRACTING):
        stderr = stderr[len(EXTRACTING):]
    return stderr.split("\n", 1)[0]


class MessagesTest(common.SandboxTest):

    def test_each_situation_has_its_first_line_and_exit_code(self):
        sandbox = self.sandbox
        no_javac = os.path.join(sandbox.root, "empty_path")
        os.makedirs(no_javac)
        old_launcher = make_fake_java_home(
            os.path.join(sandbox.root, "jdk11"),
            version_output='openjdk version "11.0.20" 2023-07-18')
        old_release = make_fake_java_home(
            os.path.join(sandbox.root, "jdk11r"), release_version="11.0.2")
        nope = os.path.join(sandbox.root, "nope")
        rows = [
            # name, environment, startup options, first line, second line
            # (None: not checked), exit code
            ("no Java anywhere", {"PATH": no_javac, "JAVA_HOME": ""}, [],
             "Could not find javac: JAVA_HOME is not set and there is no "
             "javac on PATH.",
             "The server needs a JDK 17 or newer. The client takes the one "
             "named by --host_javabase=<dir>,", 36),
            ("JAVA_HOME names no Java", {"JAVA_HOME": nope}, [],
             "Couldn't find java at '%s/bin/java'." % nope,
             "That path comes from JAVA_HOME=%s; point JAVA_HOME at a JDK, "
             "or unset it to use the javac on PATH." % nope, 1),
            ("--host_javabase names no Java", {},
             ["--host_javabase=" + nope],
             "Couldn't find java at '%s/bin/java'." % nope,
             "That path comes from --host_javabase=%s." % nope, 1),
            ("an old Java's launcher", {"JAVA_HOME": old_launcher}, [],
             "Java version is 11.0.20 while at least 17 is needed.",
             "Please set JAVA_HOME.", 36),
            ("an old Java's release file", {"JAVA_HOME": old_release}, [],
             "Java version is 11.0.2 while at least 17 is needed.",
             "Please set JAVA_HOME.", 36),
        ]
        for name, env, startup, line, second, code in rows:
            with self.subTest(name):
                run_env = sandbox.env(env)
                if run_env.get("JAVA_HOME") == "":
                    del run_env["JAVA_HOME"]
                proc = subprocess.run(
                    sandbox.command_line(["info", "server_pid"], startup),
                    cwd=sandbox.workspace, env=run_env,
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    timeout=common.COMMAND_TIMEOUT_SECS)
                err = proc.stderr.decode("latin-1")
                self.assertEqual(code, proc.returncode, err)
                self.assertEqual(line, first_line(err), err)
                if second is not None:
                    rest = err[err.index(line) + len(line) + 1:]
                    self.assertEqual(second, rest.split("\n", 1)[0], err)
                self.assertEqual(b"", proc.stdout)
                # Refused before anything was started.
                for base in sandbox.output_bases():
                    self.assertFalse(
                        os.path.exists(os.path.join(base, "server")), base)

    def test_a_client_without_its_install_data_says_only_that(self):
        sandbox = self.sandbox
        with open(sandbox.binary, "rb") as f:
            whole = f.read()
        stripped = os.path.join(sandbox.root, "quarn-stripped")
        shutil.copy(sandbox.binary, stripped)
        subprocess.run(["strip", stripped], check=True)
        truncated = os.path.join(sandbox.root, "quarn-cut")
        with open(truncated, "wb") as f:
            f.write(whole[:len(whole) - 1000])
        os.chmod(truncated, 0o755)
        for name, path in (("stripped", stripped), ("cut short", truncated)):
            with self.subTest(name):
                result = sandbox.run(["info"], binary_path=path)
                self.assertEqual(36, result.returncode, repr(result))
                self.assertEqual(
                    "The Quarn executable '%s' looks stripped or truncated: "
                    "its install data is missing or cut short. Please "
                    "reinstall it.\n" % path, result.stderr)

    def test_a_reader_that_goes_away_ends_the_client_silently(self):
        sandbox = self.sandbox
        # A running server first, so that no start-up progress is printed.
        self.assertEqual(0, sandbox.run(["info", "server_pid"]).returncode)
        proc = sandbox.start(["exec", "yes"])
        line = proc.stdout.readline()
        proc.stdout.close()
        err = proc.stderr.read().decode("latin-1")
        proc.stderr.close()
        proc.wait(timeout=common.COMMAND_TIMEOUT_SECS)
        self.assertEqual(b"y\n", line)
        self.assertEqual(-signal.SIGPIPE, proc.returncode, err)
        self.assertEqual("", err)

    def test_a_current_jdk_gets_no_verify_flag_nor_its_warning(self):
        sandbox = self.sandbox
        result = sandbox.run(["info", "server_pid"])
        self.assertEqual(0, result.returncode, repr(result))
        pid = int(result.stdout)
        self.assertNotIn("-Xverify:none", common.cmdline(pid))
        with open(os.path.join(sandbox.output_base(), "server",
                               "jvm.out")) as f:
            self.assertNotIn("deprecated", f.read())
        # Batch mode runs the JVM in the client's place, with its stderr.
        result = sandbox.run(["info", "java_version"], startup=["--batch"])
        self.assertEqual(0, result.returncode, repr(result))
        self.assertNotIn("Xverify", result.stderr)

    def test_another_java_home_replaces_the_running_server(self):
        sandbox = self.sandbox
        first = real_java_home()
        # A second Java home: the same JDK's files through links, which the
        # client cannot tell from another installation (nor should it).
        second = os.path.join(sandbox.root, "second-jdk")
        subprocess.run(["cp", "-as", os.path.realpath(first), second],
                       check=True)

        def run(java_home):
            result = sandbox.run(["info", "server_pid"],
                                 env={"JAVA_HOME": java_home})
            self.assertEqual(0, result.returncode, repr(result))
            return int(result.stdout), result.stderr

        pid_first, _ = run(first)
        pid_again, err = run(first)
        self.assertEqual(pid_first, pid_again)
        self.assertNotIn(OPTIONS_CHANGED, err)

        pid_second, err = run(second)
        self.assertIn(OPTIONS_CHANGED, err)
        self.assertNotEqual(pid_first, pid_second)
        self.assertFalse(common.process_alive(pid_first))
        self.assertEqual(os.path.join(second, "bin", "java"),
                         self.recorded_program())

        pid_back, err = run(first)
        self.assertIn(OPTIONS_CHANGED, err)
        self.assertNotEqual(pid_second, pid_back)

    def recorded_program(self):
        with open(os.path.join(self.sandbox.output_base(), "server",
                               "cmdline"), "rb") as f:
            return f.read().split(b"\0")[0].decode("latin-1")


if __name__ == "__main__":
    common.main()
