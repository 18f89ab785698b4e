"""`quarn help startup_options` against the client that prints it.

The server's help text is what the client's own refusal ("Unknown startup
option ... run 'quarn help startup_options'") sends a user to, so every
form it lists must be one the client accepts, and no form the client
refuses (--block_for_lock, --nohost_jvm_debug) may appear. The help is
taken from the real server, run in batch mode; each listed form is then
given to the real client, followed by an out-of-range option that the
client refuses before it would start anything: a form that is accepted
gets as far as that refusal, an unknown one is refused itself.
"""

import os
import re

import common

# "  --form (default: ...)" lines of the help.
FORM_LINE = re.compile(r"^  (--\S+) \(default: ", re.MULTILINE)


def typed_forms(form, rc_file):
    """What a user would type for one listed form."""
    if form.startswith("--[no]"):
        name = form[len("--[no]"):]
        return ["--" + name, "--no" + name]
    if "=" in form:
        option = form[:form.index("=") + 1]
        if option in ("--quarnrc=", "--strelrc="):
            return [option + rc_file]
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


if __name__ == "__main__":
    common.main()
