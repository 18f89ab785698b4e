// Matching one startup-option argument against an option's name: the
// single-argument matchers the flag registry and the option parser use, the
// list searches the option processor makes before any option is applied, and
// the argument classifier of the command-line splitter. Kept apart from the
// option table so that code which only needs to find one option in a list
// does not depend on all of them.
//
// Covered by src/test/cpp/strel_options_match_test.cc.
#ifndef QUARN_SRC_MAIN_CPP_STREL_OPTIONS_MATCH_H_
#define QUARN_SRC_MAIN_CPP_STREL_OPTIONS_MATCH_H_

#include <string>
#include <vector>

namespace strel {

// The value of `key` in `arg`: null when `arg` does not begin with `key`;
// the text after "=" when `key` is followed by "="; `next_arg` (possibly
// null) when `arg` equals `key`; null otherwise (--batchx for --batch).
// Never ends the process.
const char* GetUnaryOption(const char* arg, const char* next_arg,
                           const char* key);

// True when `arg` equals `key`; false otherwise. When `arg` is `key`
// followed by "=", ends the process with strel_util::kBadArgv and "In
// argument '<arg>': option '<key>' does not take a value.".
bool GetNullaryOption(const char* arg, const char* key);

// The first value of `key` among `args` before a "--" element (the last
// element is tried with no next argument); null when none. Never ends the
// process.
const char* SearchUnaryOption(const std::vector<std::string>& args,
                              const char* key);

// True when some element before the first "--" matches `key` exactly. Ends
// the process like GetNullaryOption (strel_util::kBadArgv) for `key`
// followed by "=".
bool SearchNullaryOption(const std::vector<std::string>& args, const char* key);

// True when `arg` begins with "-" and is none of "--help", "-help", "-h".
bool IsArg(const std::string& arg);

// Platform filters for the environment entries forwarded to the server; on
// this platform every entry is valid and none is changed.
bool IsValidEnvName(const char* env);
void PreprocessEnvString(std::string* env);

// The decimal text of `value`; a bool gives "1" or "0" (the default
// formatting of a string stream).
std::string ToString(int value);
std::string ToString(bool value);

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_OPTIONS_MATCH_H_
