// Quoting for the two languages tests build strings in: the extended
// regular expressions of death tests and whole-stderr matches, and the
// shell commands that run other tools on what the code wrote. One place for
// each, so that a path with a dot or a quote in it means the same in every
// test.
#ifndef QUARN_SRC_TEST_QUOTE_H_
#define QUARN_SRC_TEST_QUOTE_H_

#include <string>

namespace quarn_test {

// `text` with every character that is special in a POSIX extended regular
// expression escaped, so the pattern matches exactly `text`.
inline std::string Quote(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string(".[]{}()\\*+?^$|").find(c) != std::string::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// `text` as one word of a POSIX shell command line, whatever it holds.
inline std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace quarn_test

#endif  // QUARN_SRC_TEST_QUOTE_H_
