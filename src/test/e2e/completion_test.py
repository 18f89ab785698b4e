"""The completion of quarn for bash, zsh and fish, driven in the real shells.

The scripts are the ones the build generates and the package installs:
QUARN_BASH_COMPLETION names the bash one, and the zsh (_quarn) and fish
(quarn.fish) ones lie beside it. Bash gets the command line up to the cursor
as readline would (COMP_LINE, COMP_POINT, COMP_WORDS, COMP_CWORD) and the
function that `complete -p quarn` names is called; zsh runs interactively
in a pseudo-terminal (zpty) with the completion system loaded, a Tab is
typed and every match its compadd receives is printed; fish answers
`complete -C`. Bash runs with an empty PATH and a HOME of its own: the
completion must answer from what the build put into it, without running a
program (no server, no JVM), and must leave no output root behind.
"""

import os
import re
import shutil
import stat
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

# zsh: $1 the directory holding _quarn, $2 the command line up to the
# cursor, $3 the zsh to run. The markers are pieced together at run time so
# that the terminal's echo of the set-up lines never contains them.
# compinit gets -D alone: a "-d FILE" after it turns the dump back on, and
# the dump is written beside FILE and then moved over it, which for root and
# "-d /dev/null" replaced the machine's /dev/null with a regular file.
ZSH_DRIVER = r'''
zmodload zsh/zpty || exit 3
zpty z "$3" -f -i || exit 4
zpty -w z "PS1='' PS2='' RPS1=''"
zpty -w z "fpath=(${(q)1} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z '__p=MATCH; __p+=:; compadd() { local -a __m; builtin compadd -O __m "$@"; (( $#__m )) && print -rl -- "${(@)__m/#/$__p}" >/dev/tty; builtin compadd "$@"; }'
zpty -w z '__done() { zle complete-word; print -r -- "DONE""MARK" >/dev/tty; }; zle -N __done; bindkey "^X" __done'
zpty -w z 'print -r -- READY""MARK'
local out
zpty -r z out '*READYMARK*' || exit 5
# The line is typed and seen on the screen before the one key that both
# completes and marks the end: a line typed ahead together with that key
# got no matches now and then on a loaded machine.
zpty -n -w z "$2"
zpty -r z out "*${(b)2}" || exit 7
zpty -n -w z $'\x18'
zpty -r z out '*DONEMARK*' || exit 6
print -r -- "$out"
zpty -d z
'''

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "..",
                                     ".."))
TABLE = os.path.join(ROOT, "packaging", "startup_options.txt")

# Startup options that act instead of a command. When the table does not
# have them yet, the test adds them to a copy and generates the completion
# from that, so the words are checked now and from the real table later.
ACTION_OPTIONS = [
    "--version\tnone\tPrints the client's version.",
    "--list_servers\tnone\tLists the user's servers.",
    "--stop_servers=<idle|all>\tnone\tStops the user's servers.",
]


def completion_script():
    path = os.environ.get("QUARN_BASH_COMPLETION", "")
    if not path or not os.path.isfile(path):
        raise AssertionError("QUARN_BASH_COMPLETION is not set to a file")
    return path


def scripts_in(directory):
    """The bash, zsh and fish scripts a generation wrote to `directory`."""
    return {"bash": os.path.join(directory, "quarn.bash"),
            "zsh": os.path.join(directory, "_quarn"),
            "fish": os.path.join(directory, "quarn.fish")}


def shell(name):
    path = shutil.which(name)
    if path is None:
        raise AssertionError("%s is not installed (tools/install-deps --test)"
                             % name)
    return path


def generate(table, out_dir):
    """Runs the build's generator on `table`, writing into `out_dir`."""
    build_packaging = os.path.dirname(completion_script())
    server_jar = os.path.join(os.path.dirname(build_packaging), "server",
                              "quarn-server.jar")
    flags = os.path.join(build_packaging, "print_startup_flags")
    args = [shutil.which("cmake"), "-DTABLE=" + table, "-DFLAGS=" + flags,
            "-DJAVA=" + shutil.which("java"), "-DSERVER_JAR=" + server_jar,
            "-DSCRATCH=" + os.path.join(out_dir, "scratch")]
    for name, path in scripts_in(out_dir).items():
        upper = name.upper()
        template = os.path.join(ROOT, "packaging", "quarn.%s.in" % name)
        args += ["-D%s_TEMPLATE=%s" % (upper, template),
                 "-D%s_OUT=%s" % (upper, path)]
    args += ["-P", os.path.join(ROOT, "packaging", "completion.cmake")]
    proc = subprocess.run(args, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=300)
    if proc.returncode != 0:
        raise AssertionError("completion.cmake failed: " +
                             proc.stderr.decode())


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

    def complete(self, line, wordbreaks=None, scripts=None, shell_name="bash"):
        """The set of replies the shell's completion gives for `line`."""
        scripts = scripts or scripts_in(os.path.dirname(completion_script()))
        if shell_name == "bash":
            return self.complete_in_bash(line, wordbreaks, scripts["bash"])
        if shell_name == "zsh":
            return self.complete_in_zsh(line, scripts["zsh"])
        return self.complete_in_fish(line, scripts["fish"])

    def complete_in_bash(self, line, wordbreaks, script):
        env = {"HOME": self.home, "PATH": ""}
        proc = subprocess.run(
            [shell("bash"), "--norc", "--noprofile", "-c", DRIVER,
             "bash", script, line, wordbreaks or ""],
            env=env, cwd=self.root, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(0, proc.returncode, proc.stderr.decode())
        self.assertEqual(b"", proc.stderr, line)
        return set(l for l in proc.stdout.decode().split("\n") if l)

    def complete_in_zsh(self, line, script):
        # compinit finds the script by its name, _quarn, on fpath.
        fpath = os.path.join(self.root, "zsh-fpath")
        os.makedirs(fpath, exist_ok=True)
        shutil.copyfile(script, os.path.join(fpath, "_quarn"))
        zsh = shell("zsh")
        env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "TERM": "dumb"}
        proc = subprocess.run(
            [zsh, "-f", "-c", ZSH_DRIVER, "zsh", fpath, line, zsh],
            env=env, cwd=self.root, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(0, proc.returncode,
                         "%s: %s" % (line, proc.stderr.decode()))
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode),
                        "completing %r in zsh replaced /dev/null" % line)
        out = proc.stdout.decode(errors="replace").replace("\r", "")
        return set(re.findall(r"MATCH:([^\x00-\x1f]*)", out))

    def complete_in_fish(self, line, script):
        env = {"HOME": self.home, "PATH": "/usr/bin:/bin",
               "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
               "XDG_DATA_HOME": os.path.join(self.home, "data")}
        proc = subprocess.run(
            [shell("fish"), "--no-config", "-c",
             'source $argv[1]; complete -C $argv[2]', script, line],
            env=env, cwd=self.root, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(0, proc.returncode, proc.stderr.decode())
        self.assertEqual(b"", proc.stderr, line)
        # "word<TAB>description"
        return set(l.split("\t")[0] for l in proc.stdout.decode().split("\n")
                   if l)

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

    def test_every_shell_offers_the_same_words(self):
        cases = [
            # (command line up to the cursor, the replies)
            ("quarn --ba", {"--batch", "--batch_cpu_scheduling"}),
            ("quarn --block", set()),
            ("quarn --output_u", {"--output_user_root="}),
            ("quarn ", {"clean", "exec", "help", "info", "shutdown", "sleep",
                        "version"}),
            ("quarn --output_base /x in", {"info"}),
            ("quarn --batch --output_base=/x ve", {"version"}),
            ("quarn info server_pid inst", {"install_base", "install_md5"}),
            ("quarn help s", {"shutdown", "sleep", "startup_options"}),
            # A command's own options, from the server's help of it.
            ("quarn clean --ex", {"--expunge"}),
            ("quarn --batch clean --", {"--expunge"}),
            ("quarn clean ", set()),
            ("quarn version --", set()),
            ("quarn exec ", {"--"}),
            ("quarn --command_port=1", set()),
            ("quarn --command_port 1", set()),
            # --help in the command word's place, which the client answers;
            # after the command word the server refuses it.
            ("quarn --he", {"--help"}),
            ("quarn --batch --output_base /x --he", {"--help"}),
            ("quarn --h", {"--help", "--host_javabase=", "--host_jvm_args=",
                           "--host_jvm_debug", "--host_jvm_profile="}),
            ("quarn clean --he", set()),
            ("quarn info --he", set()),
        ]
        for shell_name in ("bash", "zsh", "fish"):
            for line, expected in cases:
                with self.subTest(shell=shell_name, line=line):
                    self.assertEqual(
                        expected, self.complete(line, shell_name=shell_name))

    def test_every_shell_completes_option_values_in_both_forms(self):
        dirs = os.path.join(self.root, "dirs")
        open(os.path.join(dirs, "file.rc"), "w").close()
        cases = [
            # (command line, the names it must offer, names it must not)
            ("quarn --host_javabase %s/s" % dirs, {"sub_one", "sub_two"},
             {"file.rc"}),
            ("quarn --host_javabase=%s/s" % dirs, {"sub_one", "sub_two"},
             {"file.rc"}),
            ("quarn --output_user_root %s/" % dirs, {"sub_one", "sub_two"},
             {"file.rc"}),
            ("quarn --quarnrc %s/f" % dirs, {"file.rc"}, {"sub_one"}),
            ("quarn --batch --strelrc=%s/" % dirs,
             {"file.rc", "sub_one", "sub_two"}, set()),
        ]
        for shell_name in ("bash", "zsh", "fish"):
            for line, wanted, unwanted in cases:
                with self.subTest(shell=shell_name, line=line):
                    # Bash and fish reply with the whole word, zsh with the
                    # last path component; compare the names.
                    names = set(os.path.basename(reply.rstrip("/"))
                                for reply in self.complete(
                                    line, shell_name=shell_name))
                    self.assertLessEqual(wanted, names)
                    self.assertFalse(unwanted & names, names)
        # Two words: bash replaces the whole word being completed.
        self.assertEqual({dirs + "/sub_one", dirs + "/sub_two"},
                         self.complete("quarn --host_javabase %s/s" % dirs))

    def test_the_action_options_are_completed_from_the_table(self):
        with open(TABLE) as f:
            table = f.read()
        missing = [row for row in ACTION_OPTIONS
                   if row.split("\t")[0] not in table]
        if missing:
            table_copy = os.path.join(self.root, "startup_options.txt")
            with open(table_copy, "w") as f:
                f.write(table.rstrip("\n") + "\n" + "\n".join(missing) + "\n")
            generated = os.path.join(self.root, "generated")
            os.makedirs(generated)
            generate(table_copy, generated)
            scripts = scripts_in(generated)
        else:
            scripts = scripts_in(os.path.dirname(completion_script()))
        for shell_name in ("bash", "zsh", "fish"):
            def complete(line):
                return self.complete(line, scripts=scripts,
                                     shell_name=shell_name)
            with self.subTest(shell=shell_name):
                self.assertIn("--version", complete("quarn --ver"))
                self.assertIn("--list_servers", complete("quarn --li"))
                self.assertEqual({"--stop_servers="}, complete("quarn --sto"))
                two_words = complete("quarn --stop_servers ")
                self.assertEqual({"idle", "all"}, two_words)
                self.assertEqual({"idle"}, complete("quarn --stop_servers i"))
                # After "=", fish replies with the whole word, bash (with
                # "=" breaking words) and zsh with the value.
                values = set(reply.split("=")[-1] for reply in
                             complete("quarn --stop_servers="))
                self.assertEqual({"idle", "all"}, values)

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
            elif option == "--list_servers=":
                value = "json"
            arg = option + value if option.endswith("=") else option
            # --help takes the command's place: what follows it is not
            # looked at, so it is run alone and must print the usage.
            rest = ([] if option == "--help" else
                    ["--connect_timeout_secs=0", "version"])
            with self.subTest(option=arg):
                proc = subprocess.run(
                    [binary, "--output_user_root=" + self.root + "/out",
                     arg] + rest,
                    env={"HOME": self.home, "PATH": "/usr/bin:/bin"},
                    cwd=self.root, stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    timeout=60)
                err = proc.stderr.decode()
                self.assertNotIn("Unknown startup option", err)
                if rest:
                    self.assertIn("--connect_timeout_secs", err)
                else:
                    self.assertEqual(0, proc.returncode, err)
                    self.assertTrue(proc.stdout.startswith(b"Usage: "))

    def test_a_tab_press_leaves_no_output_root(self):
        self.complete("quarn info ")
        self.complete("quarn --")
        self.assertEqual([], os.listdir(self.home))


if __name__ == "__main__":
    common.main()
