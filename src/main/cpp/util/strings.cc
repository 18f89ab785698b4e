// Byte-string helpers. Character classes come from a fixed ASCII table so
// that the results never depend on the locale; only AsLower and the
// narrow/wide conversions use the C library's locale-aware routines.
#include "src/main/cpp/util/strings.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cctype>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "src/main/cpp/util/errors.h"

namespace strel_util {

// Bit 0x08 marks whitespace: tab, LF, VT, FF, CR and space.
static const unsigned char kAsciiPropertyBits[256] = {
    0,    0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x08, 0x08, 0x08, 0x08, 0, 0,  // 0x00
    0,    0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0,    0,    0,    0, 0,  // 0x10
    0x08,                                                              // space
};

// Tokenize splits on these four bytes alone, a narrower set than ascii_isspace accepts: VT and FF
// stay inside a word here, while StripWhitespace would trim them.
static const char kSeparator[] = " \n\t\r";

bool ascii_isspace(unsigned char c) {
  return (kAsciiPropertyBits[c] & 0x08) != 0;
}

// The size test settles a text shorter than the prefix before any byte is compared.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         text.compare(0, prefix.size(), prefix) == 0;
}

bool starts_with(const std::string& text, const char* prefix) {
  const size_t length = strlen(prefix);
  return text.size() >= length && text.compare(0, length, prefix) == 0;
}

// The size test has to come first. With a suffix longer than the text, the unsigned subtraction
// would wrap to a huge offset and compare() would throw std::out_of_range.
bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool ends_with(const std::wstring& text, const std::wstring& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// strncmp stops at the end of `text`, so a text shorter than the prefix is a plain mismatch and is
// not read past its zero. The result points into the caller's buffer and lives only as long as it:
// "--a=b" with prefix "--a=" gives a pointer to "b", and an empty prefix gives `text` itself.
const char* var_strprefix(const char* text, const char* prefix) {
  CheckInvariant(text != nullptr && prefix != nullptr,
                 "text and prefix are not null");
  const size_t length = strlen(prefix);
  if (strncmp(text, prefix, length) == 0) {
    return text + length;
  }
  return nullptr;
}

// The first piece replaces the old content and each later one brings its delimiter along, so n
// pieces get n - 1 delimiters. Empty pieces are kept, unlike in Split: "a", "", "b" joined by ','
// give "a,,b", which Split would return as two pieces.
void JoinStrings(const std::vector<std::string>& pieces, char delimiter,
                 std::string* output) {
  CheckInvariant(output != nullptr, "output is not null");
  if (pieces.empty()) {
    return;
  }
  *output = pieces[0];
  for (size_t i = 1; i < pieces.size(); ++i) {
    output->push_back(delimiter);
    output->append(pieces[i]);
  }
}

std::vector<std::string> Split(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  SplitStringUsing(text, delimiter, &pieces);
  return pieces;
}

void SplitStringUsing(const std::string& text, char delimiter,
                      std::vector<std::string>* output) {
  CheckInvariant(output != nullptr, "output is not null");
  // Looking for the first non-delimiter jumps over a whole run at once, which is why no piece is
  // ever empty. "::a:b:" on ':' starts at 2, yields "a", restarts at 4, yields "b", then finds
  // nothing more and ends.
  size_t start = text.find_first_not_of(delimiter);
  while (start != std::string::npos) {
    const size_t end = text.find(delimiter, start);
    if (end == std::string::npos) {
      output->push_back(text.substr(start));
      return;
    }
    output->push_back(text.substr(start, end - start));
    start = text.find_first_not_of(delimiter, end);
  }
}

// A single pass that keeps only the start of the current piece and the open quote, and cuts pieces
// straight from `text`. Splitting a,'b,c',d on ',' gives a and 'b,c' and d, and returns 3.
size_t SplitQuotedStringUsing(const std::string& text, char delimiter,
                              std::vector<std::string>* output) {
  CheckInvariant(output != nullptr, "output is not null");
  size_t count = 0;
  size_t piece_start = 0;
  bool quote_open = false;
  char quote = '\0';
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A delimiter where a piece would begin only moves the start forward, so leading and repeated
    // delimiters make no empty pieces. No quote can be open here, because an opening quote is
    // itself part of the piece.
    if (i == piece_start && c == delimiter) {
      ++piece_start;
    } else if (c == '\\') {
      ++i;  // the next byte is taken literally
    } else if (quote_open && c == quote) {
      // Only the kind of quote that opened the section closes it; the other kind inside is
      // ordinary text.
      quote_open = false;
    } else if (!quote_open && (c == '"' || c == '\'')) {
      quote_open = true;
      quote = c;
    } else if (!quote_open && c == delimiter) {
      output->push_back(text.substr(piece_start, i - piece_start));
      ++count;
      piece_start = i + 1;
    }
  }
  // The last piece has no delimiter after it. A quote still open at the end is accepted, and
  // everything from the piece's start is taken as it stands. Nothing is added when the text ended
  // in a delimiter.
  if (piece_start < text.size()) {
    output->push_back(text.substr(piece_start));
    ++count;
  }
  return count;
}

// strchr() also finds the terminating zero, so a zero byte separates too.
static bool IsSeparator(char c) { return strchr(kSeparator, c) != nullptr; }

// Reads one token starting at *pos into *token and leaves *pos on the byte
// after it. Returns true when a comment character ended the text.
static bool GetNextToken(const std::string& text, char comment, size_t* pos,
                         std::string* token) {
  // Quotes may open and close in the middle of a word without ending it: a"b c"d becomes the
  // single word ab cd.
  bool quote_open = false;
  char quote = '\0';
  size_t i = *pos;
  bool comment_seen = false;
  while (i < text.size()) {
    const char c = text[i];
    // Separators count only outside quotes. One that follows a backslash never reaches this test,
    // since the escape below consumes both bytes together.
    if (!quote_open && IsSeparator(c)) {
      break;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) {
        // A backslash as the very last byte has nothing to escape and is dropped; stepping over it
        // leaves *pos at the end, so the caller's loop stops.
        ++i;
        break;
      }
      token->push_back(text[i + 1]);
      i += 2;
    } else if (quote_open) {
      if (c == quote) {
        quote_open = false;
      } else {
        token->push_back(c);
      }
      ++i;
    } else if (c == comment) {
      // *pos stays on the comment byte. The word read so far is still good: with '#' as the
      // comment, a#b yields a and the rest is ignored.
      comment_seen = true;
      break;
    } else if (c == '"' || c == '\'') {
      quote_open = true;
      quote = c;
      ++i;
    } else {
      token->push_back(c);
      ++i;
    }
  }
  *pos = i;
  return comment_seen;
}

// Skips separators, then hands the rest to GetNextToken, until the text or a comment ends it. With
// '#' as the comment, the text a "b c" # d gives the two words a and b c.
void Tokenize(const std::string& text, const char& comment,
              std::vector<std::string>* words) {
  CheckInvariant(words != nullptr, "words is not null");
  words->clear();
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && IsSeparator(text[pos])) {
      ++pos;
    }
    // Past this test the byte is neither a separator nor the comment, so GetNextToken consumes at
    // least one byte and the loop always advances.
    if (pos >= text.size() || text[pos] == comment) {
      return;
    }
    std::string token;
    const bool comment_seen = GetNextToken(text, comment, &pos, &token);
    // A quoted empty string such as "" reads as an empty token and is dropped here, so it cannot
    // be used to pass an empty word.
    if (!token.empty()) {
      words->push_back(token);
    }
    if (comment_seen) {
      return;
    }
  }
}

void Replace(const std::string& old_str, const std::string& new_str,
             std::string* text) {
  CheckInvariant(text != nullptr, "text is not null");
  if (old_str.empty()) {
    return;  // every position would match, and the search would never end
  }
  size_t pos = 0;
  while ((pos = text->find(old_str, pos)) != std::string::npos) {
    text->replace(pos, old_str.size(), new_str);
    // Resuming after the inserted text keeps the loop finite when `new_str` contains `old_str`, as
    // in replacing "a" by "aa". Matches do not overlap: "aaa" with "aa" replaced by "b" becomes
    // "ba".
    pos += new_str.size();
  }
}

void StripWhitespace(std::string* text) {
  CheckInvariant(text != nullptr, "text is not null");
  size_t end = text->size();
  while (end > 0 &&
         ascii_isspace(static_cast<unsigned char>((*text)[end - 1]))) {
    --end;
  }
  // The end was trimmed first and bounds this scan, so an all-whitespace text stops at start ==
  // end == 0 and becomes empty.
  size_t start = 0;
  while (start < end &&
         ascii_isspace(static_cast<unsigned char>((*text)[start]))) {
    ++start;
  }
  *text = text->substr(start, end - start);
}

// Formats twice: once to measure, once into a buffer of that size. *output is assigned only after
// formatting is finished, so an argument may point into its old content.
void StringPrintf(std::string* output, const char* format, ...) {
  CheckInvariant(output != nullptr && format != nullptr,
                 "output and format are not null");
  va_list ap;
  va_start(ap, format);
  va_list measure;
  // vsnprintf uses up the list it is given, so measuring works on a copy and `ap` stays fresh for
  // the real pass.
  va_copy(measure, ap);
  const int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) {
    va_end(ap);
    die(kInternalError, "Fatal error formatting string: %d", length);
  }
  // The measured length leaves out the terminating zero, hence the extra byte.
  std::unique_ptr<char[]> buffer(new char[length + 1]);
  const int written = vsnprintf(buffer.get(), length + 1, format, ap);
  va_end(ap);
  if (written < 0) {
    die(kInternalError, "Fatal error formatting string: %d", written);
  }
  *output = buffer.get();
}

std::string AsLower(const std::string& text) {
  std::unique_ptr<char[]> buffer(new char[text.size() + 1]);
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast matters: tolower() is undefined for negative values other than EOF, which bytes
    // from 0x80 up would be where char is signed.
    buffer[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
  }
  buffer[text.size()] = '\0';
  return std::string(buffer.get());
}

void ToLower(std::string* text) {
  CheckInvariant(text != nullptr, "text is not null");
  *text = AsLower(*text);
}

std::unique_ptr<wchar_t[]> CstringToWstring(const char* text) {
  CheckInvariant(text != nullptr, "text is not null");
  // With a null destination mbstowcs only counts the wide characters, without the terminator, and
  // returns (size_t)-1 for an invalid sequence. That must be caught before the value is used as a
  // size.
  const size_t length = mbstowcs(nullptr, text, 0);
  if (length == static_cast<size_t>(-1)) {
    die(kInternalError, "UstringToVstring: invalid input \"%s\"", text);
  }
  std::unique_ptr<wchar_t[]> result(new wchar_t[length + 1]);
  // The limit is exactly `length`, so this call fills the text but leaves no room for a
  // terminator; the next line adds it.
  mbstowcs(result.get(), text, length);
  result[length] = L'\0';
  return result;
}

std::unique_ptr<char[]> WstringToCstring(const wchar_t* text) {
  CheckInvariant(text != nullptr, "text is not null");
  // This counts bytes, not characters: one wide character may need several bytes in the current
  // locale, so the buffer can be longer than the input.
  const size_t length = wcstombs(nullptr, text, 0);
  if (length == static_cast<size_t>(-1)) {
    die(kInternalError, "UstringToVstring: invalid input \"%ls\"", text);
  }
  std::unique_ptr<char[]> result(new char[length + 1]);
  wcstombs(result.get(), text, length);
  result[length] = '\0';
  return result;
}

}  // namespace strel_util
