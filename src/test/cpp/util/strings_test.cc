// The string helpers: the rc-file tokenizer and the quoted splitter, which
// decide what arguments the server sees; splitting, joining, replacement,
// trimming and formatting used all over the client.
#include "src/main/cpp/util/strings.h"

#include <locale.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/test/cpp/util/util_test_util.h"

namespace strel_util {
namespace {

using Words = std::vector<std::string>;

TEST(StringsTest, PrefixAndSuffixTests) {
  // An empty affix matches every text, the empty one included, and an affix longer than the text
  // matches nothing: with "c" and "abc", ends_with must compare lengths first, since there is no
  // room for three characters.
  struct Case {
    std::string text, affix;
    bool starts, ends;
  };
  const std::vector<Case> cases = {
      {"abc", "", true, true},    {"abc", "ab", true, false},
      {"abc", "bc", false, true}, {"ab", "abc", false, false},
      {"c", "abc", false, false}, {"abc", "abc", true, true},
      {"", "", true, true},       {"", "a", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.starts, starts_with(c.text, c.affix))
        << c.text << "|" << c.affix;
    // The same table runs through the overload taking a C string, so both forms of the prefix must
    // give the same answer.
    EXPECT_EQ(c.starts, starts_with(c.text, c.affix.c_str()))
        << c.text << "|" << c.affix << " (C string prefix)";
    EXPECT_EQ(c.ends, ends_with(c.text, c.affix)) << c.text << "|" << c.affix;
  }
  EXPECT_TRUE(ends_with(std::wstring(L"abc"), std::wstring(L"bc")));
  EXPECT_FALSE(ends_with(std::wstring(L"c"), std::wstring(L"abc")));
}

TEST(StringsTest, VarStrprefixPointsPastThePrefix) {
  const char* arg = "--foo=bar";
  // "--foo=" has six characters, so the result is arg + 6, a pointer into the argument itself and
  // not a copy; it stays usable just as long as arg does. EXPECT_EQ compares addresses here,
  // EXPECT_STREQ the text.
  EXPECT_EQ(arg + 6, var_strprefix(arg, "--foo="));
  EXPECT_STREQ("bar", var_strprefix(arg, "--foo="));
  EXPECT_EQ(nullptr, var_strprefix(arg, "--fooo"));
  // An empty prefix matches and returns arg unchanged, which keeps it distinct from null, the
  // answer for no match.
  EXPECT_EQ(arg, var_strprefix(arg, ""));
  // The text ends before the prefix does; the comparison has to stop at the terminator and report
  // no match.
  EXPECT_EQ(nullptr, var_strprefix("--f", "--foo"));
}

TEST(StringsTest, SplitDropsEmptyPieces) {
  struct Case {
    std::string text;
    Words pieces;
  };
  // Leading, trailing and doubled delimiters make no pieces: "a,,b," gives just "a" and "b", and
  // ",,," gives nothing.
  const std::vector<Case> cases = {
      {"a,,b,", {"a", "b"}}, {"", {}},      {",,,", {}},
      {"abc", {"abc"}},      {",a", {"a"}}, {"a,b,c", {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.pieces, Split(c.text, ',')) << "'" << c.text << "'";
  }
  // SplitStringUsing appends to what the caller already has, so "kept" stays in front of the new
  // pieces.
  Words output = {"kept"};
  SplitStringUsing("x,y", ',', &output);
  EXPECT_EQ(Words({"kept", "x", "y"}), output);
}

TEST(StringsTest, JoinStrings) {
  std::string output = "old";
  JoinStrings({"a", "b", "c"}, ',', &output);
  EXPECT_EQ("a,b,c", output);
  JoinStrings({"only"}, ',', &output);
  EXPECT_EQ("only", output);
  // An empty list leaves the output as it was, so "only" from the call before must still be there;
  // the order of these calls matters.
  JoinStrings({}, ',', &output);
  EXPECT_EQ("only", output);
  // Empty parts are kept here, unlike in Split: two of them join to a lone ":", which splitting
  // would not turn back into two.
  JoinStrings({"", ""}, ':', &output);
  EXPECT_EQ(":", output);
}

TEST(StringsTest, TokenizeSplitsLikeAShell) {
  struct Case {
    std::string text;
    Words words;
  };
  // An unquoted '#' ends the input even inside a word, so "a#b c" gives "a"; quoted or escaped it
  // is plain text. Quoted parts join their neighbours: a"b c"d is the one word "ab cd". Unlike in
  // a real shell, an empty quoted word vanishes, an unclosed quote runs to the end of the text,
  // and a lone trailing backslash is dropped. A NUL byte separates words; that row passes the
  // length 3 because the string would otherwise end at the NUL.
  const std::vector<Case> cases = {
      {"build   //foo:bar\t", {"build", "//foo:bar"}},
      {"'a b' \"c#d\" e", {"a b", "c#d", "e"}},
      {"a#b c", {"a"}},
      {"#x", {}},
      {"   # x y", {}},
      {"a\\ b", {"a b"}},
      {"a \"\" b", {"a", "b"}},
      {"a \"b", {"a", "b"}},
      {"a \"b c", {"a", "b c"}},
      {"a\\", {"a"}},
      {"\\", {}},
      {"a\"b c\"d", {"ab cd"}},
      {"'it\"s' \"it's\"", {"it\"s", "it's"}},
      {"\\#a \\\\ \\'", {"#a", "\\", "'"}},
      {"\"a\\\"b\"", {"a\"b"}},
      {"x\ry\nz", {"x", "y", "z"}},
      {std::string("a\0b", 3), {"a", "b"}},
      {"", {}},
      {" \t\r\n", {}},
  };
  for (const Case& c : cases) {
    // Tokenize replaces its output: "stale" must be gone even when the text holds no words.
    Words words = {"stale"};
    Tokenize(c.text, '#', &words);
    EXPECT_EQ(c.words, words) << "'" << c.text << "'";
  }
}

TEST(StringsTest, SplitQuotedStringUsingKeepsQuotesAndBackslashes) {
  struct Case {
    std::string text;
    Words pieces;
  };
  // A delimiter inside quotes or after a backslash does not split, and the quoting characters stay
  // in the piece. A double quote within single quotes opens nothing, nor does an escaped quote, so
  // a \' b gives three pieces. A trailing backslash is kept, where Tokenize drops it.
  const std::vector<Case> cases = {
      {"a \"b c\" d", {"a", "\"b c\"", "d"}},
      {"a\\ b c", {"a\\ b", "c"}},
      {"  a  b ", {"a", "b"}},
      {"'a \"b' c", {"'a \"b'", "c"}},
      {"a 'b c", {"a", "'b c"}},
      {"a \\' b", {"a", "\\'", "b"}},
      {"", {}},
      {"a", {"a"}},
      {"a\\", {"a\\"}},
  };
  for (const Case& c : cases) {
    Words pieces = {"kept"};
    // The return value counts the pieces found in this text, not the vector's size: three pieces
    // return 3 although the vector then holds four with "kept".
    EXPECT_EQ(c.pieces.size(), SplitQuotedStringUsing(c.text, ' ', &pieces))
        << "'" << c.text << "'";
    pieces.erase(pieces.begin());
    EXPECT_EQ(c.pieces, pieces) << "'" << c.text << "'";
  }
}

TEST(StringsTest, ReplaceNeverSearchesInsertedText) {
  struct Case {
    std::string old_str, new_str, text, result;
  };
  // The search resumes after the inserted text. "aaaa" with "aa" to "a" matches at 0 and 2 and
  // gives "aa"; starting over would shrink it to "a", and with "a" to "aa" it would never end. An
  // empty old_str changes nothing, as it would match everywhere.
  const std::vector<Case> cases = {
      {"aa", "a", "aaaa", "aa"}, {"a", "aa", "aa", "aaaa"},
      {"x", "", "axbxc", "abc"}, {"ab", "ba", "abab", "baba"},
      {"", "z", "abc", "abc"},   {"q", "z", "abc", "abc"},
      {"abc", "x", "abc", "x"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    Replace(c.old_str, c.new_str, &text);
    EXPECT_EQ(c.result, text) << c.old_str << " -> " << c.new_str;
  }
}

TEST(StringsTest, StripWhitespaceTrimsBothEnds) {
  // Inner blanks stay. The byte 0xa0 is not trimmed, although Latin-1 calls it a no-break space,
  // because in UTF-8 it can be part of a longer character.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\t x \n", "x"}, {"   ", ""},          {"", ""},
      {"a b", "a b"},   {"\v\fa b\r", "a b"}, {"\xa0x", "\xa0x"},
  };
  for (const auto& c : cases) {
    std::string text = c.first;
    StripWhitespace(&text);
    EXPECT_EQ(c.second, text) << "'" << c.first << "'";
  }
}

TEST(StringsTest, StringPrintfReplacesTheOutput) {
  std::string output = "old content";
  StringPrintf(&output, "%s=%d", "x", 42);
  EXPECT_EQ("x=42", output);
  // The result is 10002 characters long, too much for a small fixed buffer, so the output has to
  // grow to fit.
  const std::string long_text(10000, 'q');
  StringPrintf(&output, "<%s>", long_text.c_str());
  EXPECT_EQ("<" + long_text + ">", output);
  // A result of length zero must still clear the long text left by the call before.
  StringPrintf(&output, "%s", "");
  EXPECT_EQ("", output);
}

TEST(StringsTest, LowerCasing) {
  EXPECT_EQ("abc-xyz 09", AsLower("AbC-XyZ 09"));
  std::string text = "MiXeD";
  ToLower(&text);
  EXPECT_EQ("mixed", text);
}

TEST(StringsTest, NarrowWideRoundTrip) {
  std::unique_ptr<wchar_t[]> wide = CstringToWstring("hello");
  EXPECT_EQ(std::wstring(L"hello"), std::wstring(wide.get()));
  std::unique_ptr<char[]> narrow = WstringToCstring(L"world");
  EXPECT_STREQ("world", narrow.get());
  // The temporary returned by CstringToWstring lives until the end of the full expression, so
  // get() is still valid while std::wstring copies from it.
  EXPECT_EQ(std::wstring(), std::wstring(CstringToWstring("").get()));
}

TEST(StringsTest, InvalidMultibyteInputEndsWithInternalError) {
  // The failing conversion ends the process, and setlocale changes the whole process, so both
  // happen in a child.
  const strel_test::ChildOutcome outcome = strel_test::RunInChild([] {
    // The byte 0xff occurs in no UTF-8 text, so under this locale the conversion has to fail.
    setlocale(LC_ALL, "C.UTF-8");
    CstringToWstring("bad\xff");
    // Reached just when the conversion returns; the exit code would then be 0 and the check below
    // would fail.
    return 0;
  });
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(kInternalError, outcome.exit_code);
  EXPECT_EQ("UstringToVstring: invalid input \"bad\xff\"\n", outcome.err);
}

// A wide argument the locale cannot encode makes the formatting itself
// fail; the report is one whole line like every other fatal report.
TEST(StringsTest, UnformattableTextEndsWithInternalError) {
  const strel_test::ChildOutcome outcome = strel_test::RunInChild([] {
    setlocale(LC_ALL, "C");
    const wchar_t unencodable[] = {static_cast<wchar_t>(0xd800), L'\0'};
    std::string out;
    StringPrintf(&out, "%ls", unencodable);
    return 0;
  });
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(kInternalError, outcome.exit_code);
  EXPECT_EQ("Fatal error formatting string: -1\n", outcome.err);
}

TEST(StringsTest, UnencodableWideInputEndsWithInternalError) {
  const strel_test::ChildOutcome outcome = strel_test::RunInChild([] {
    setlocale(LC_ALL, "C");
    WstringToCstring(L"caf\u00e9");
    return 0;
  });
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(kInternalError, outcome.exit_code);
  // Just the opening of the message is compared, which leaves open how the rest shows the text
  // that could not be converted.
  EXPECT_TRUE(strel_util::starts_with(outcome.err,
                                      "UstringToVstring: invalid input \""))
      << outcome.err;
}

// Broken preconditions are programming errors: every build type, the
// shipped NDEBUG one included, stops with the message instead of reading
// through a null pointer.
TEST(StringsDeathTest, NullArgumentsStopInEveryBuildType) {
  struct Case {
    const char* name;
    // Held as a callable so that the call runs inside the child process of EXPECT_DEATH and not
    // while the table is built.
    std::function<void()> call;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"Tokenize", [] { Tokenize("a b", '#', nullptr); }, "words is not null"},
      {"StringPrintf", [] { StringPrintf(nullptr, "%d", 1); },
       "output and format are not null"},
      {"StringPrintf format",
       [] {
         // The output is valid here, leaving the null format as the one broken argument.
         std::string out;
         StringPrintf(&out, nullptr);
       },
       "output and format are not null"},
      {"SplitStringUsing", [] { SplitStringUsing("a,b", ',', nullptr); },
       "output is not null"},
      {"SplitQuotedStringUsing",
       [] { SplitQuotedStringUsing("a b", ' ', nullptr); },
       "output is not null"},
      {"JoinStrings", [] { JoinStrings({"a"}, ',', nullptr); },
       "output is not null"},
      {"Replace", [] { Replace("a", "b", nullptr); }, "text is not null"},
      {"StripWhitespace", [] { StripWhitespace(nullptr); }, "text is not null"},
      {"ToLower", [] { ToLower(nullptr); }, "text is not null"},
      {"var_strprefix", [] { var_strprefix(nullptr, "--a="); },
       "text and prefix are not null"},
      {"CstringToWstring", [] { CstringToWstring(nullptr); },
       "text is not null"},
      {"WstringToCstring", [] { WstringToCstring(nullptr); },
       "text is not null"},
  };
  for (const Case& c : cases) {
    // The expected text is used as a regular expression. These messages hold no special
    // characters; one with a dot or a parenthesis would need escaping.
    EXPECT_DEATH(c.call(), std::string("Assertion failed: ") + c.message)
        << c.name;
  }
}

TEST(StringsTest, AsciiIsspaceIsExactlySixBytes) {
  std::string found;
  // An int counter can reach 256 and end the loop; an unsigned char would wrap to 0 after 255.
  for (int c = 0; c < 256; ++c) {
    if (ascii_isspace(static_cast<unsigned char>(c))) {
      found.push_back(static_cast<char>(c));
    }
  }
  // The bytes are found in ascending order, 9 to 13 and then 32, so the expected string must list
  // them in that order.
  EXPECT_EQ("\t\n\v\f\r ", found);
}

}  // namespace
}  // namespace strel_util
