// Terminal queries of the client: the environment's word on the terminal
// and Emacs, and the width of the terminal on standard output. The answers
// go to the server with every command, which formats its output by them.
//
// Covered by src/test/cpp/strel_terminal_test.cc.
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/strel_terminal.h"
#include "src/main/cpp/util/numbers.h"

namespace strel {

bool IsEmacsTerminal() {
  return GetEnv("EMACS") == "t" || !GetEnv("INSIDE_EMACS").empty();
}

bool IsStandardTerminal() {
  const std::string term = GetEnv("TERM");
  if (term.empty() || term == "dumb" || term == "emacs" ||
      term == "xterm-mono" || term == "symbolics" || term == "9term" ||
      IsEmacsTerminal()) {
    return false;
  }
  return isatty(STDOUT_FILENO) && isatty(STDERR_FILENO);
}

int GetTerminalColumns() {
  struct winsize window = {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) != -1) {
    return window.ws_col;
  }
  const std::string columns = GetEnv("COLUMNS");
  if (!columns.empty()) {
    char* end = nullptr;
    const int value = strel_util::strto32(columns.c_str(), &end, 10);
    if (*end == '\0') {
      return value;
    }
  }
  return 80;
}

}  // namespace strel
