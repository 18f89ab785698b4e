"""`quarn help startup_options` against the client that prints it.

The server's help text is what the client's own refusal ("Unknown startup
option ... run 'quarn help startup_options'") sends a user to, so every
form it lists must be one the client accepts, and no form the client
refuses (--block_for_lock, --nohost_jvm_debug) may appear. The help is
taken from the real server, run in batch mode; each listed form is then
given to the real client, followed by an out-of-range option that the
client refuses before it would start anything: a form that is accepted
gets as far as that refusal, an unknown one is refused itself. Every line
of the help fits an 80-column terminal.

"quarn --version" is answered by the client alone: it must work where no
Java can be found and leave HOME and the output root as they were.
"""

import os
import re
import subprocess

import common

# "  --form (default: ...)" lines of the help.
FORM_LINE = re.compile(r"^  (--\S+) \(default: ", re.MULTILINE)


def typed_forms(form, rc_file):
    """What a user would type for one listed form."""
    if form.startswith("--[no]"):
        name = form[len("--[no]"):]
        return ["--" + name, "--no" + name]
    if "=" in form:
        option, placeholder = form.split("=", 1)
        option += "="
        if option in ("--quarnrc=", "--strelrc="):
            return [option + rc_file]
        if not placeholder.startswith("<"):
            return [form]  # a fixed value, as in --list_servers=json
        if "|" in placeholder:
            return [option + choice
                    for choice in placeholder.strip("<>").split("|")]
        return [option + "1"]
    return [form]


class StartupOptionHelpTest(common.SandboxTest):
    def test_every_listed_form_is_accepted_by_the_client(self):
        help_result = self.sandbox.run(["help", "startup_options"],
                                       startup=["--batch"])
        self.assertRan(help_result)
        forms = FORM_LINE.findall(help_result.stdout)
        self.assertGreater(len(forms), 20, help_result.stdout)
        for refused in ("--[no]block_for_lock", "--block_for_lock",
                        "--[no]host_jvm_debug"):
            self.assertNotIn(refused, forms)
        self.assertNotIn("preferred", help_result.stdout)
        for line in help_result.stdout.splitlines():
            self.assertLessEqual(len(line), 80, line)

        rc_file = os.path.join(self.sandbox.root, "empty.rc")
        open(rc_file, "w").close()
        outside = os.path.join(self.sandbox.root, "outside")
        os.makedirs(outside)
        for form in forms:
            for typed in typed_forms(form, rc_file):
                with self.subTest(form=typed):
                    result = self.sandbox.run(
                        [typed, "--connect_timeout_secs=0", "version"],
                        cwd=outside)
                    self.assertEqual(2, result.returncode, repr(result))
                    self.assertNotIn("Unknown startup option", result.stderr)
                    self.assertIn("Invalid argument to --connect_timeout_secs",
                                  result.stderr)

    def test_an_unknown_option_is_refused_the_same_way(self):
        result = self.sandbox.run(["--block_for_lock",
                                   "--connect_timeout_secs=0", "version"])
        self.assertEqual(2, result.returncode, repr(result))
        self.assertIn("Unknown startup option: '--block_for_lock'",
                      result.stderr)
        self.assertIn("help startup_options", result.stderr)


def project_version():
    """The version of project(quarn VERSION ...) in CMakeLists.txt."""
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                       "..", "..", "..", "CMakeLists.txt")
    with open(top) as f:
        match = re.search(r"^project\(quarn VERSION (\S+)", f.read(),
                          re.MULTILINE)
    assert match, "no project version in " + top
    return match.group(1)


class VersionTest(common.SandboxTest):
    def run_version(self, command, cwd=None, stdout=subprocess.PIPE):
        """Runs `command` with no Java reachable: PATH has no javac and
        JAVA_HOME is unset."""
        empty_bin = os.path.join(self.sandbox.root, "empty_bin")
        os.makedirs(empty_bin, exist_ok=True)
        return subprocess.run(
            command,
            env={"HOME": self.sandbox.home, "PATH": empty_bin,
                 "USER": os.environ.get("USER", "") or "e2e"},
            cwd=cwd or self.sandbox.root, stdin=subprocess.DEVNULL,
            stdout=stdout, stderr=subprocess.PIPE, timeout=60)

    def test_prints_the_client_version_without_java_or_directories(self):
        output_root = os.path.join(self.sandbox.root, "out")
        gone = os.path.join(self.sandbox.root, "gone")
        os.makedirs(gone)
        # A shell enters the directory and removes it before it becomes the
        # client, which then runs in a directory that no longer exists.
        in_removed_directory = ["/bin/sh", "-c",
                                'cd "$1" && /bin/rmdir "$1" && exec "$2" "$3"',
                                "sh", gone, self.sandbox.binary, "--version"]
        cases = [
            # (name, command, working directory)
            ("default output root", [self.sandbox.binary, "--version"], None),
            ("in a workspace", [self.sandbox.binary, "--version"],
             self.sandbox.workspace),
            ("other options first",
             [self.sandbox.binary, "--output_user_root=" + output_root,
              "--batch", "--version", "help"], None),
            ("removed working directory", in_removed_directory, None),
        ]
        for name, command, cwd in cases:
            with self.subTest(name=name):
                result = self.run_version(command, cwd=cwd)
                self.assertEqual(0, result.returncode, result)
                self.assertEqual(
                    ("quarn %s\n" % project_version()).encode(), result.stdout)
                self.assertEqual(b"", result.stderr)
                self.assertEqual([], os.listdir(self.sandbox.home))
                self.assertFalse(os.path.exists(output_root))
        self.assertFalse(os.path.exists(gone))

    def test_a_bad_option_beside_it_is_still_refused(self):
        result = self.run_version(
            [self.sandbox.binary, "--version", "--connect_timeout_secs=0"])
        self.assertEqual(2, result.returncode, result)
        self.assertEqual(b"", result.stdout)
        self.assertIn(b"Invalid argument to --connect_timeout_secs",
                      result.stderr)
        self.assertEqual([], os.listdir(self.sandbox.home))

    def test_a_failed_write_is_reported(self):
        with open("/dev/full", "w") as full:
            result = self.run_version([self.sandbox.binary, "--version"],
                                      stdout=full)
        self.assertEqual(36, result.returncode, result)
        self.assertIn(b"Cannot write the version to standard output",
                      result.stderr)


if __name__ == "__main__":
    common.main()
