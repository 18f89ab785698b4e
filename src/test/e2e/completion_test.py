"""The bash completion of quarn, driven in a real bash.

The completion script is the one the build generates and the package
installs (QUARN_BASH_COMPLETION). Each case gives bash the command line up
to the cursor as readline would (COMP_LINE, COMP_POINT, COMP_WORDS,
COMP_CWORD), calls the function that `complete -p quarn` names, and
compares the whole set of replies. Bash runs with an empty PATH and a HOME
of its own: the completion must answer from what the build put into it,
without running a program (no server, no JVM), and must leave no output
root behind.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

import common

DRIVER = r'''
[[ -n $3 ]] && COMP_WORDBREAKS=$3
source "$1"
registered=$(complete -p quarn) || exit 3
function=${registered#*-F }
function=${function%% *}
COMP_LINE=$2
COMP_POINT=${#COMP_LINE}
read -ra COMP_WORDS <<<"$COMP_LINE"
COMP_CWORD=${#COMP_WORDS[@]}
[[ $COMP_LINE == *" " ]] || COMP_CWORD=$((COMP_CWORD - 1))
"$function" quarn "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
'''


def completion_script():
    path = os.environ.get("QUARN_BASH_COMPLETION", "")
    if not path or not os.path.isfile(path):
        raise AssertionError("QUARN_BASH_COMPLETION is not set to a file")
    return path


class CompletionTest(unittest.TestCase):
    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="quarn_compl."))
        self.home = os.path.join(self.root, "home")
        os.makedirs(os.path.join(self.root, "dirs", "sub_one"))
        os.makedirs(os.path.join(self.root, "dirs", "sub_two"))
        os.makedirs(self.home)
        self.rc_file = os.path.join(self.root, "empty.rc")
        open(self.rc_file, "w").close()

    def tearDown(self):
        shutil.rmtree(self.root)

    def complete(self, line, wordbreaks=None):
        """The set of replies bash's completion gives for `line`."""
        env = {"HOME": self.home, "PATH": ""}
        proc = subprocess.run(
            [shutil.which("bash"), "--norc", "--noprofile", "-c", DRIVER,
             "bash", completion_script(), line, wordbreaks or ""],
            env=env, cwd=self.root, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(0, proc.returncode, proc.stderr.decode())
        self.assertEqual(b"", proc.stderr, line)
        return set(l for l in proc.stdout.decode().split("\n") if l)

    def test_replies(self):
        dirs = os.path.join(self.root, "dirs")
        cases = [
            # (command line up to the cursor, the replies)
            ("quarn --ba", {"--batch", "--batch_cpu_scheduling"}),
            ("quarn --nob", {"--nobatch", "--nobatch_cpu_scheduling",
                             "--noblock_for_lock"}),
            # Registered, but the client refuses it: never offered.
            ("quarn --block", set()),
            ("quarn --host_jvm_d", {"--host_jvm_debug"}),
            ("quarn --output_u", {"--output_user_root="}),
            ("quarn he", {"help"}),
            ("quarn ", {"clean", "exec", "help", "info", "shutdown", "sleep",
                        "version"}),
            ("quarn --batch --output_base=/x ve", {"version"}),
            # A valued option without "=" takes the next word as its value.
            ("quarn --output_base /x in", {"info"}),
            ("quarn info ser", {"server_pid"}),
            ("quarn info server_pid inst", {"install_base", "install_md5"}),
            ("quarn help s", {"shutdown", "sleep", "startup_options"}),
            ("quarn help info ", set()),
            ("quarn exec ", {"--"}),
            # Readline replaces only the text after "=" by default.
            ("quarn --output_base=%s/sub" % dirs,
             {dirs + "/sub_one", dirs + "/sub_two"}),
            ("quarn --command_port=1", set()),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(expected, self.complete(line))

    def test_value_replies_keep_the_option_when_equals_does_not_break(self):
        dirs = os.path.join(self.root, "dirs")
        self.assertEqual(
            {"--install_base=" + dirs + "/sub_one",
             "--install_base=" + dirs + "/sub_two"},
            self.complete("quarn --install_base=%s/sub" % dirs,
                          wordbreaks=" \t\n\"'><;|&("))

    def test_every_startup_option_offered_is_accepted_by_the_client(self):
        offered = self.complete("quarn --")
        self.assertIn("--noblock_for_lock", offered)
        self.assertNotIn("--block_for_lock", offered)
        self.assertNotIn("--nohost_jvm_debug", offered)
        # The client refuses an unknown startup option before it looks for
        # a server, so an option it accepts gets past that check: run each
        # in batch mode outside a workspace with a bad command port so no
        # JVM is needed to tell an accepted option from a refused one.
        binary = common.binary()
        for option in sorted(offered):
            value = "1"
            if option in ("--quarnrc=", "--strelrc="):
                value = self.rc_file
            elif option == "--stop_servers=":
                value = "idle"
            arg = option + value if option.endswith("=") else option
            with self.subTest(option=arg):
                proc = subprocess.run(
                    [binary, "--output_user_root=" + self.root + "/out",
                     arg, "--connect_timeout_secs=0", "version"],
                    env={"HOME": self.home, "PATH": "/usr/bin:/bin"},
                    cwd=self.root, stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    timeout=60)
                err = proc.stderr.decode()
                self.assertNotIn("Unknown startup option", err)
                self.assertIn("--connect_timeout_secs", err)

    def test_a_tab_press_leaves_no_output_root(self):
        self.complete("quarn info ")
        self.complete("quarn --")
        self.assertEqual([], os.listdir(self.home))


if __name__ == "__main__":
    common.main()
