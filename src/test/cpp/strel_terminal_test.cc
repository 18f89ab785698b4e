// Tests of the terminal queries: which TERM, Emacs and descriptor settings
// make a standard or an Emacs terminal, and where the column count comes
// from, with real pseudo-terminals in forked children.
#include "src/main/cpp/strel_terminal.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "src/test/cpp/util/util_test_util.h"

namespace strel {
namespace {

using strel_test::ChildOutcome;
using strel_test::RunInChild;
using strel_test::ScopedTempDir;

// Environment for one terminal case; an empty value means "unset".
struct TerminalCase {
  const char* name;
  const char* term;
  const char* emacs;
  const char* inside_emacs;
  bool stdout_tty;
  bool stderr_tty;
  bool emacs_terminal;
  bool standard_terminal;
};

// A null value removes the variable, while an empty string sets it to empty, so the "INSIDE_EMACS
// empty" and "empty COLUMNS" rows differ from their unset counterparts.
void SetOrUnset(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    // The final 1 overwrites a value inherited from the environment of the test runner.
    setenv(name, value, 1);
  }
}

// Opens a new pseudo-terminal and returns its slave side, or -1.
int OpenTerminal() {
  // The master descriptor stays open on return, since closing it would hang up the slave. O_NOCTTY
  // keeps either side from becoming the controlling terminal of the process.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  const char* name = ptsname(master);
  return name != nullptr ? open(name, O_RDWR | O_NOCTTY) : -1;
}

TEST(TerminalTest, StandardAndEmacsTerminals) {
  const std::vector<TerminalCase> cases = {
      {"no TERM", nullptr, nullptr, nullptr, true, true, false, false},
      {"xterm on terminals", "xterm", nullptr, nullptr, true, true, false,
       true},
      {"stderr to a file", "xterm", nullptr, nullptr, true, false, false,
       false},
      {"stdout to a file", "xterm", nullptr, nullptr, false, true, false,
       false},
      {"EMACS=t", "xterm", "t", nullptr, true, true, true, false},
      {"EMACS=other", "xterm", "other", nullptr, true, true, false, true},
      {"INSIDE_EMACS", "xterm", nullptr, "29.1,comint", true, true, true,
       false},
      {"INSIDE_EMACS empty", "xterm", nullptr, "", true, true, false, true},
      {"dumb", "dumb", nullptr, nullptr, true, true, false, false},
      {"emacs", "emacs", nullptr, nullptr, true, true, false, false},
      {"xterm-mono", "xterm-mono", nullptr, nullptr, true, true, false, false},
      {"symbolics", "symbolics", nullptr, nullptr, true, true, false, false},
      {"9term", "9term", nullptr, nullptr, true, true, false, false},
      {"empty TERM", "", nullptr, nullptr, true, true, false, false},
  };
  for (const TerminalCase& c : cases) {
    // Each row runs in its own child because it replaces descriptors 1 and 2 and edits the
    // environment, which would otherwise leak into later rows.
    const ChildOutcome outcome = RunInChild([&c] {
      const int tty = OpenTerminal();
      // Setup failures exit with 10 to 12, outside the range 0 to 3 that the result below can
      // take.
      if (tty < 0) return 10;
      if (c.stdout_tty && dup2(tty, 1) < 0) return 11;
      if (c.stderr_tty && dup2(tty, 2) < 0) return 12;
      SetOrUnset("TERM", c.term);
      SetOrUnset("EMACS", c.emacs);
      SetOrUnset("INSIDE_EMACS", c.inside_emacs);
      // Both answers travel in one exit code, Emacs as bit 1 and standard as bit 2: "EMACS=t"
      // gives 1, plain xterm gives 2 and "dumb" gives 0.
      return (IsEmacsTerminal() ? 1 : 0) | (IsStandardTerminal() ? 2 : 0);
    });
    EXPECT_EQ((c.emacs_terminal ? 1 : 0) | (c.standard_terminal ? 2 : 0),
              outcome.exit_code)
        << c.name;
  }
}

TEST(TerminalTest, ColumnsFromTheTerminalOrColumnsOr80) {
  struct Case {
    const char* name;
    int tty_columns;  // -1: stdout is not a terminal
    const char* columns;
    int expected;
  };
  // A terminal's own width wins over COLUMNS even when it is 0. Without a terminal, COLUMNS must
  // be wholly numeric or 80 is used, and 99999999999, too large for an int, is capped at INT_MAX.
  const std::vector<Case> cases = {
      {"terminal", 132, "50", 132},
      {"terminal of width 0", 0, "50", 0},
      {"COLUMNS", -1, "132", 132},
      {"COLUMNS with a letter", -1, "132x", 80},
      {"empty COLUMNS", -1, "", 80},
      {"no COLUMNS", -1, nullptr, 80},
      {"huge COLUMNS", -1, "99999999999", INT_MAX},
  };
  for (const Case& c : cases) {
    ScopedTempDir tmp;
    // The width comes back through a file because stdout may be the pseudo-terminal and an exit
    // code keeps only 8 bits, too few for INT_MAX.
    const std::string result_file = tmp.Join("result");
    const ChildOutcome outcome = RunInChild([&c, &result_file] {
      if (c.tty_columns >= 0) {
        const int tty = OpenTerminal();
        struct winsize size = {};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(c.tty_columns);
        // The size belongs to the terminal, not the descriptor, so setting it through tty also
        // shows on descriptor 1.
        if (tty < 0 || ioctl(tty, TIOCSWINSZ, &size) != 0 || dup2(tty, 1) < 0)
          return 10;
      }
      SetOrUnset("COLUMNS", c.columns);
      strel_test::WriteWholeFile(result_file,
                                 std::to_string(GetTerminalColumns()));
      return 0;
    });
    // Checked first so that a failed terminal setup, exit code 10, shows apart from a wrong width.
    EXPECT_EQ(0, outcome.exit_code) << c.name;
    EXPECT_EQ(std::to_string(c.expected),
              strel_test::ReadWholeFile(result_file))
        << c.name;
  }
}

}  // namespace
}  // namespace strel
