"""`quarn help startup_options` against the client that prints it.

The server's help text is what the client's own refusal ("Unknown startup
option ... run 'quarn help startup_options'") sends a user to, so every
form it lists must be one the client accepts, and no form the client
refuses (--block_for_lock, --nohost_jvm_debug) may appear. The help is
taken from the real server, run in batch mode; each listed form is then
given to the real client, followed by an out-of-range option that the
client refuses before it would start anything: a form that is accepted
gets as far as that refusal, an unknown one is refused itself (--help,
which takes the command's place, is given alone). Every line
of the help fits an 80-column terminal.

"quarn --version" and a leading "quarn --help" are answered by the client
alone: they must work where no Java can be found and leave HOME and the
output root as they were. The client's list of startup options is the one
the server prints.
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
                    if typed == "--help":
                        # It takes the command's place and looks at nothing
                        # after it: alone, it prints the usage.
                        result = self.sandbox.run([typed], cwd=outside)
                        self.assertEqual(0, result.returncode, repr(result))
                        self.assertTrue(result.stdout.startswith("Usage: "))
                        continue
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

    def test_a_mistyped_option_gets_a_guess(self):
        for typed, meant in (("--list-servers", "--list_servers"),
                             ("--outptu_base=/tmp/x", "--output_base")):
            with self.subTest(typed=typed):
                result = run_without_java(self.sandbox,
                                          [self.sandbox.binary, typed, "info"],
                                          cwd=self.sandbox.workspace)
                self.assertEqual(2, result.returncode, result)
                self.assertEqual(
                    ("Unknown startup option: '%s'.\n"
                     "  Did you mean %s?\n"
                     "  For more info, run 'quarn help startup_options'.\n"
                     % (typed, meant)).encode(), result.stderr)
                self.assertEqual([], os.listdir(self.sandbox.home))


def project_version():
    """The version of project(quarn VERSION ...) in CMakeLists.txt."""
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                       "..", "..", "..", "CMakeLists.txt")
    with open(top) as f:
        match = re.search(r"^project\(quarn VERSION (\S+)", f.read(),
                          re.MULTILINE)
    assert match, "no project version in " + top
    return match.group(1)


def run_without_java(sandbox, command, cwd=None, stdout=subprocess.PIPE,
                     path=None):
    """Runs `command` with no Java reachable: PATH (an empty directory, or
    `path`) has no javac and JAVA_HOME is unset."""
    if path is None:
        path = os.path.join(sandbox.root, "empty_bin")
        os.makedirs(path, exist_ok=True)
    return subprocess.run(
        command,
        env={"HOME": sandbox.home, "PATH": path,
             "USER": os.environ.get("USER", "") or "e2e"},
        cwd=cwd or sandbox.root, stdin=subprocess.DEVNULL,
        stdout=stdout, stderr=subprocess.PIPE, timeout=60)


class VersionTest(common.SandboxTest):
    def run_version(self, command, cwd=None, stdout=subprocess.PIPE):
        return run_without_java(self.sandbox, command, cwd=cwd, stdout=stdout)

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


def option_list(help_text):
    """The lines after "Startup options:", to the next empty line."""
    lines = help_text.splitlines() + [""]
    start = lines.index("Startup options:") + 1
    return lines[start:lines.index("", start)]


class HelpTest(common.SandboxTest):
    """A leading --help is answered by the client, like --version: no Java,
    no server, no file. "help" and a command's own --help still go to the
    server, which is why they fail here without Java."""

    def files_made(self):
        found = []
        for top in (self.sandbox.home, self.sandbox.output_user_root):
            for dirpath, dirnames, filenames in os.walk(top):
                found += [os.path.join(dirpath, n) for n in dirnames + filenames]
        return found + [p for p in [self.sandbox.output_user_root]
                        if os.path.exists(p)]

    def test_help_needs_no_java_no_server_and_no_file(self):
        quarn = self.sandbox.binary
        root = "--output_user_root=" + self.sandbox.output_user_root
        cases = [
            # (name, arguments after the binary, working directory)
            ("--help outside a workspace", ["--help"], None),
            ("--help in a workspace", [root, "--help"], self.sandbox.workspace),
            ("-h", ["-h"], self.sandbox.workspace),
            ("-help", ["-help"], None),
            ("after startup options", [root, "--batch", "--help"], None),
            ("before a command word", [root, "--help", "build"],
             self.sandbox.workspace),
        ]
        for name, args, cwd in cases:
            with self.subTest(name=name):
                result = run_without_java(self.sandbox, [quarn] + args,
                                          cwd=cwd, path="/nonexistent")
                self.assertEqual(0, result.returncode, result)
                self.assertEqual(b"", result.stderr)
                text = result.stdout.decode()
                self.assertTrue(text.startswith(
                    "Usage: quarn [<startup options>] <command>"), text)
                self.assertIn("  --output_base=<directory> (default: ", text)
                self.assertIn("quarn help <command>", text)
                for line in text.splitlines():
                    self.assertLessEqual(len(line), 80, line)
                self.assertEqual([], self.files_made())

    def test_a_bad_option_before_it_is_still_refused(self):
        result = run_without_java(
            self.sandbox,
            [self.sandbox.binary, "--connect_timeout_secs=0", "--help"])
        self.assertEqual(2, result.returncode, result)
        self.assertEqual(b"", result.stdout)
        self.assertIn(b"Invalid argument to --connect_timeout_secs",
                      result.stderr)

    def test_help_as_a_command_or_an_argument_goes_to_the_server(self):
        for args in (["help"], ["build", "--help"], ["help", "startup_options"]):
            with self.subTest(args=args):
                result = run_without_java(
                    self.sandbox, [self.sandbox.binary] + args,
                    cwd=self.sandbox.workspace, path="/nonexistent")
                # The client looked for Java to start a server: 36, no javac.
                self.assertEqual(36, result.returncode, result)
                self.assertIn(b"javac", result.stderr)

    def test_the_option_list_is_the_servers(self):
        client = run_without_java(self.sandbox, [self.sandbox.binary, "-h"])
        self.assertEqual(0, client.returncode, client)
        server = self.sandbox.run(["help", "startup_options"],
                                  startup=["--batch"])
        self.assertRan(server)
        self.assertEqual(option_list(server.stdout),
                         option_list(client.stdout.decode()))

    def test_a_failed_write_is_reported(self):
        with open("/dev/full", "w") as full:
            result = run_without_java(
                self.sandbox, [self.sandbox.binary, "--help"], stdout=full)
        self.assertEqual(36, result.returncode, result)
        self.assertIn(b"Cannot write the help to standard output",
                      result.stderr)


if __name__ == "__main__":
    common.main()
