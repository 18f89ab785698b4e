// Small byte-string routines used all over the client: prefix and suffix
// tests, splitting and joining on a one-character delimiter, the shell-like
// tokenizer of rc-file lines, replacement, trimming, printf into a string,
// lower-casing and narrow/wide conversion. Character classes are ASCII.
#ifndef QUARN_SRC_MAIN_CPP_UTIL_STRINGS_H_
#define QUARN_SRC_MAIN_CPP_UTIL_STRINGS_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace strel_util {

// True for the six ASCII whitespace bytes (tab, LF, VT, FF, CR, space).
bool ascii_isspace(unsigned char c);

// True when `text` begins with `prefix` (an empty prefix always matches).
bool starts_with(const std::string& text, const std::string& prefix);
// The same for a C string prefix, without first copying it into a string:
// the matchers of flags and options call this for every argument.
bool starts_with(const std::string& text, const char* prefix);

// True when `text` ends with `suffix`.
bool ends_with(const std::string& text, const std::string& suffix);
bool ends_with(const std::wstring& text, const std::wstring& suffix);

// When `text` begins with `prefix`, a pointer just past the prefix inside
// `text`; otherwise nullptr.
const char* var_strprefix(const char* text, const char* prefix);

// Sets *output to the pieces joined by `delimiter`. An empty vector leaves
// *output unchanged.
void JoinStrings(const std::vector<std::string>& pieces, char delimiter,
                 std::string* output);

// The non-empty pieces of `text` between delimiters.
std::vector<std::string> Split(const std::string& text, char delimiter);

// Appends the non-empty pieces of `text` between delimiters to *output
// (which is not cleared).
void SplitStringUsing(const std::string& text, char delimiter,
                      std::vector<std::string>* output);

// Appends the pieces of `text` split on `delimiter` outside single or double
// quotes to *output (not cleared); a backslash makes the next byte literal.
// Quotes and backslashes stay in the pieces. Returns the count appended.
size_t SplitQuotedStringUsing(const std::string& text, char delimiter,
                              std::vector<std::string>* output);

// Clears *words and splits `text` into shell-like words: separators are
// space, LF, tab and CR; single and double quotes group and are dropped; a
// backslash makes the next byte literal; `comment` outside quotes ends the
// text. Empty words are dropped.
void Tokenize(const std::string& text, const char& comment,
              std::vector<std::string>* words);

// Replaces every occurrence of `old_str` in *text with `new_str`, left to
// right, never searching inserted text. An empty `old_str` changes nothing.
void Replace(const std::string& old_str, const std::string& new_str,
             std::string* text);

// Removes leading and trailing ASCII whitespace in place.
void StripWhitespace(std::string* text);

// Replaces *output with the printf-formatted text. Ends the process with
// kInternalError when the text cannot be formatted.
void StringPrintf(std::string* output, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// A copy of `text` with every byte passed through tolower().
std::string AsLower(const std::string& text);

// Replaces *text with AsLower(*text).
void ToLower(std::string* text);

// Multibyte (current locale) to wide, zero-terminated. Ends the process with
// kInternalError on invalid input.
std::unique_ptr<wchar_t[]> CstringToWstring(const char* text);

// Wide to multibyte (current locale), zero-terminated. Ends the process with
// kInternalError on invalid input.
std::unique_ptr<char[]> WstringToCstring(const wchar_t* text);

}  // namespace strel_util

#endif  // QUARN_SRC_MAIN_CPP_UTIL_STRINGS_H_
