// Matching of startup-option arguments: the single-argument matchers the
// flag registry and ProcessArg use, the list searches the option processor
// uses before the options are applied, and the argument classifier of the
// command-line splitter.
//
// Covered by src/test/cpp/strel_options_match_test.cc.
#include "src/main/cpp/strel_options_match.h"

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"

namespace strel {

// Matches by prefix first and then by the character right after the key, so one pass over the text
// separates an exact name, a name with "=" and a longer name. The list searches apply these
// single-argument matchers to the elements in order and stop at the first match or at "--".
// Nothing is copied: a returned value points into the caller's strings and lasts only while they
// stay unchanged.
const char* GetUnaryOption(const char* arg, const char* next_arg,
                           const char* key) {
  const size_t key_length = strlen(key);
  if (strncmp(arg, key, key_length) != 0) {
    return nullptr;
  }
  const char* rest = arg + key_length;
  // With key "--x", "--x=" gives a pointer to empty text, not null, so a search counts it as
  // found.
  if (*rest == '=') {
    return rest + 1;
  }
  if (*rest == '\0') {
    return next_arg;
  }
  return nullptr;
}

bool GetNullaryOption(const char* arg, const char* key) {
  const size_t key_length = strlen(key);
  if (strncmp(arg, key, key_length) != 0) {
    return false;
  }
  const char* rest = arg + key_length;
  if (*rest == '=') {
    strel_util::die(strel_util::kBadArgv,
                    "In argument '%s': option '%s' does not take a value.", arg,
                    key);
  }
  return *rest == '\0';
}

const char* SearchUnaryOption(const std::vector<std::string>& args,
                              const char* key) {
  if (args.empty()) {
    return nullptr;
  }
  // Stops one short of the end so that args[i + 1] exists.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--") {
      return nullptr;
    }
    const char* result =
        GetUnaryOption(args[i].c_str(), args[i + 1].c_str(), key);
    if (result != nullptr) {
      return result;
    }
  }
  // A final "--" needs no test of its own: it cannot begin with a longer key.
  return GetUnaryOption(args.back().c_str(), nullptr, key);
}

bool SearchNullaryOption(const std::vector<std::string>& args,
                         const char* key) {
  for (const std::string& arg : args) {
    if (arg == "--") {
      return false;
    }
    // A match ends the scan, so a later "key=value" element is not reached and cannot end the
    // process.
    if (GetNullaryOption(arg.c_str(), key)) {
      return true;
    }
  }
  return false;
}

bool IsArg(const std::string& arg) {
  // The help spellings are compared whole, so "--help=x" still counts, as does a lone "-".
  return !arg.empty() && arg[0] == '-' && arg != "--help" && arg != "-help" &&
         arg != "-h";
}

bool IsValidEnvName(const char*) { return true; }

void PreprocessEnvString(std::string*) {}

std::string ToString(int value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string ToString(bool value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace strel
