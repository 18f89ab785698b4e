// Terminal queries: whether the client's output goes to a capable terminal,
// whether it runs inside Emacs, and how wide the terminal is. The server
// formats its output by the answers, which travel with every command.
// Implemented in strel_terminal_posix.cc.
//
// Covered by src/test/cpp/strel_terminal_test.cc.
#ifndef QUARN_SRC_MAIN_CPP_STREL_TERMINAL_H_
#define QUARN_SRC_MAIN_CPP_STREL_TERMINAL_H_

namespace strel {

// True when EMACS is "t" or INSIDE_EMACS is not empty.
bool IsEmacsTerminal();

// True when TERM names a capable terminal (not empty, "dumb", "emacs",
// "xterm-mono", "symbolics" or "9term"), not inside Emacs, and descriptors 1
// and 2 are both terminals.
bool IsStandardTerminal();

// The column count of the terminal on descriptor 1; else $COLUMNS when it is
// a whole decimal number; else 80.
int GetTerminalColumns();

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_TERMINAL_H_
