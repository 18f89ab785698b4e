"""Shared helpers of the end-to-end tests of the real quarn binary.

Every test runs in a Sandbox: a fresh temporary directory holding the
user's HOME, a workspace and the output user root, so that no test sees
another's servers, rc files or install bases. The sandbox remembers nothing
about servers itself; at the end it finds every server.pid.txt under its
output user root and kills that process group, after checking that the pid
still names a JVM of this sandbox (a pid may have been reused).

The binaries are passed in by ctest through the environment:
  QUARN_BINARY         the shipped client (bare client + install archive)
  QUARN_ALT_BINARY     the same client packed with another install key
"""

import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

# Generous bounds: a JVM start on a loaded two-core machine can be slow.
COMMAND_TIMEOUT_SECS = 180
WAIT_TIMEOUT_SECS = 60


def binary(name="QUARN_BINARY"):
    path = os.environ.get(name, "")
    if not path or not os.access(path, os.X_OK):
        raise AssertionError("%s is not set to an executable" % name)
    return path


def wait_for(condition, timeout=WAIT_TIMEOUT_SECS, what="condition"):
    """Polls condition() until it returns something true; returns that."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Result(object):
    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr

    def __repr__(self):
        return "exit %r\n--- stdout ---\n%s\n--- stderr ---\n%s" % (
            self.returncode, self.stdout, self.stderr)


class Sandbox(object):
    """A temporary HOME, workspace and output user root for one test."""

    def __init__(self):
        self.binary = binary()
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="quarn_e2e."))
        self.home = os.path.join(self.root, "home")
        self.workspace = os.path.join(self.root, "ws")
        self.output_user_root = os.path.join(self.root, "out")
        # Output bases given with --output_base outside the output user
        # root; the tests that use them register them here for cleanup.
        self.extra_output_bases = []
        os.makedirs(self.home)
        self.make_workspace(self.workspace)

    @staticmethod
    def make_workspace(path):
        os.makedirs(path, exist_ok=True)
        open(os.path.join(path, "WORKSPACE"), "w").close()

    def env(self, extra=None):
        env = {
            "HOME": self.home,
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "USER": os.environ.get("USER", "") or "e2e",
        }
        for name in ("JAVA_HOME",):
            if os.environ.get(name):
                env[name] = os.environ[name]
        if extra:
            env.update(extra)
        return env

    def startup_options(self, extra=()):
        return ["--output_user_root=" + self.output_user_root,
                "--max_idle_secs=60", "--connect_timeout_secs=5"] + list(extra)

    def command_line(self, args, startup=(), binary_path=None):
        return ([binary_path or self.binary] + self.startup_options(startup) +
                list(args))

    def run(self, args, startup=(), cwd=None, env=None, binary_path=None,
            timeout=COMMAND_TIMEOUT_SECS, stdin=subprocess.DEVNULL):
        """Runs the client to its end and returns a Result."""
        proc = subprocess.run(
            self.command_line(args, startup, binary_path),
            cwd=cwd or self.workspace, env=self.env(env), stdin=stdin,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return Result(proc.returncode, proc.stdout.decode("latin-1"),
                      proc.stderr.decode("latin-1"))

    def start(self, args, startup=(), cwd=None, env=None, binary_path=None,
              **kwargs):
        """Starts the client without waiting; the caller owns the Popen."""
        return subprocess.Popen(
            self.command_line(args, startup, binary_path),
            cwd=cwd or self.workspace,
            env=self.env(env), stdin=subprocess.DEVNULL,
            stdout=kwargs.pop("stdout", subprocess.PIPE),
            stderr=kwargs.pop("stderr", subprocess.PIPE), **kwargs)

    # ---- The output base and its server --------------------------------

    def output_bases(self):
        bases = [b for b in self.extra_output_bases if os.path.isdir(b)]
        if os.path.isdir(self.output_user_root):
            bases += [os.path.join(self.output_user_root, name)
                      for name in sorted(os.listdir(self.output_user_root))
                      if name != "install"]
        return bases

    def output_base(self):
        """The one output base of this sandbox's runs (asserted unique)."""
        bases = self.output_bases()
        if len(bases) != 1:
            raise AssertionError("expected one output base, found %r" % bases)
        return bases[0]

    def server_pid(self, output_base=None):
        path = os.path.join(output_base or self.output_base(), "server",
                            "server.pid.txt")
        try:
            with open(path) as f:
                return int(f.read())
        except (OSError, ValueError):
            return None

    def install_base(self):
        install = os.path.join(self.output_user_root, "install")
        keys = [k for k in os.listdir(install) if ".tmp." not in k]
        if len(keys) != 1:
            raise AssertionError("expected one install base, found %r" % keys)
        return os.path.join(install, keys[0])

    def info(self, key, **kwargs):
        result = self.run(["info", key], **kwargs)
        if result.returncode != 0:
            raise AssertionError("info %s failed: %r" % (key, result))
        return result.stdout.strip()

    def _is_our_server(self, pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                cmdline = f.read().decode("latin-1")
        except OSError:
            return False
        return self.output_user_root in cmdline

    def kill_servers(self):
        """SIGKILLs the group of every live server of this sandbox."""
        for base in self.output_bases():
            pid = self.server_pid(base)
            if pid and pid > 0 and self._is_our_server(pid):
                try:
                    os.kill(pid, signal.SIGCONT)
                    os.killpg(pid, signal.SIGKILL)
                except OSError:
                    pass
                wait_for(lambda: not process_alive(pid), what="server exit")

    def cleanup(self):
        try:
            self.kill_servers()
        finally:
            shutil.rmtree(self.root, ignore_errors=True)


def cmdline(pid):
    """The argument vector of process pid, or None once it is gone."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode("latin-1") for a in f.read().split(b"\0") if a]
    except OSError:
        return None


def batch_jvm_args(proc):
    """Waits until the batch client proc has become the JVM (it keeps its
    pid) and returns the JVM's arguments."""
    def jvm_args():
        args = cmdline(proc.pid)
        if args and any(a.startswith("--install_md5=") for a in args):
            return args
        if proc.poll() is not None:
            raise AssertionError("batch client ended before it was seen")
        return None
    return wait_for(jvm_args, what="the batch JVM")


def process_alive(pid):
    """True while pid names a process that has not exited (zombies count as
    exited)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0] != "Z"
    except (OSError, IndexError):
        return False


def server_jvms(sandbox):
    """The pids of the live server JVMs of this sandbox's output root."""
    pids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            args = cmdline(int(name)) or []
            if (any(a.startswith("--install_md5=") for a in args) and
                    any(sandbox.output_user_root in a for a in args) and
                    process_alive(int(name))):
                pids.append(int(name))
    return pids


def as_user(uid, gid, action, umask=0o022):
    """Runs action() in a forked child as uid:gid, with no other groups;
    fails the caller, with what action raised, when it raised."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read_end)
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
            os.umask(umask)
            action()
            code = 0
        except BaseException as e:  # reported to the parent below
            os.write(write_end, (repr(e) + " " + str(
                getattr(e, "filename", "") or "")).encode())
        finally:
            os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        error = f.read().decode()
    _, status = os.waitpid(pid, 0)
    if not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0):
        raise AssertionError("as uid %d: %s" % (uid, error))


def limit_file_size(size):
    """A preexec_fn that sets the soft file size limit to size bytes, as
    `ulimit -f` does in a shell; None when size is None (no limit set)."""
    if size is None:
        return None

    def limit():
        hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, hard))
    return limit


class SandboxTest(unittest.TestCase):
    """A test case with a fresh sandbox, cleaned up even when it fails."""

    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.cleanup)

    def assertRan(self, result, returncode=0):
        self.assertEqual(returncode, result.returncode, repr(result))


def main():
    unittest.main(verbosity=2, argv=[sys.argv[0]] + sys.argv[1:])
