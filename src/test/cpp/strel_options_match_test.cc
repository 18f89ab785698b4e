// Tests of the startup-option matchers: value extraction, the boolean
// matcher's fatal "=value" form, the list searches that stop at "--", and
// the argument classifier that decides where the command word begins.
#include "src/main/cpp/strel_options_match.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace strel {
namespace {

// Null stands for "no value" in the rows below.
struct UnaryRow {
  const char* arg;
  const char* next_arg;
  const char* key;
  // Null means the option was not matched or had no value to give. An empty string is a match
  // whose value is empty, so the two must stay distinct.
  const char* expected;
};

// The "=value" form wins over the next argument: "--output_base=" followed by "next" yields "",
// not "next". Only the first "=" separates, so "--output_base==x" yields "=x". A longer or shorter
// name is no match, even when a next argument could serve as the value.
TEST(StrelUtilOptionsTest, GetUnaryOption) {
  const UnaryRow rows[] = {
      {"--output_base=/o", nullptr, "--output_base", "/o"},
      {"--output_base=", "next", "--output_base", ""},
      {"--output_base", "next", "--output_base", "next"},
      {"--output_base", nullptr, "--output_base", nullptr},
      {"--output_base", "", "--output_base", ""},
      {"--output_basex", "next", "--output_base", nullptr},
      {"--output_bas", "next", "--output_base", nullptr},
      {"--other=1", "next", "--output_base", nullptr},
      {"--output_base==x", nullptr, "--output_base", "=x"},
      {"", "next", "--output_base", nullptr},
  };
  for (const UnaryRow& row : rows) {
    const char* result = GetUnaryOption(row.arg, row.next_arg, row.key);
    SCOPED_TRACE(std::string("arg '") + row.arg + "' key " + row.key);
    if (row.expected == nullptr) {
      EXPECT_EQ(result, nullptr);
    } else {
      // Ends the whole test on a null result, so the rows after a failing one are not tried.
      ASSERT_NE(result, nullptr);
      EXPECT_STREQ(result, row.expected);
    }
  }
  // The value taken from the next argument is that very argument.
  const char* next = "value";
  // Compares the two pointers, not their text, so a copy with equal characters would fail.
  EXPECT_EQ(GetUnaryOption("--k", next, "--k"), next);
}

// The name must match whole. "--nobatch" is not read as the negation of "--batch"; it is simply a
// different option and gives false.
TEST(StrelUtilOptionsTest, GetNullaryOption) {
  struct Row {
    const char* arg;
    const char* key;
    bool expected;
  };
  const Row rows[] = {
      {"--batch", "--batch", true},
      {"--nobatch", "--batch", false},
      {"--batchx", "--batch", false},
      {"--batch_cpu_scheduling", "--batch", false},
      {"--bat", "--batch", false},
      {"", "--batch", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(GetNullaryOption(row.arg, row.key), row.expected)
        << "arg '" << row.arg << "' key " << row.key;
  }
}

// EXPECT_EXIT runs each call in a child process and matches its stderr against a regular
// expression, hence the escaped full stop.
TEST(StrelUtilOptionsDeathTest, NullaryOptionWithValueEndsTheProcess) {
  EXPECT_EXIT(GetNullaryOption("--batch=1", "--batch"),
              testing::ExitedWithCode(2),
              "In argument '--batch=1': option '--batch' does not take a "
              "value\\.");
  // An "=" with nothing after it already counts as a value.
  EXPECT_EXIT(GetNullaryOption("--nowatchfs=", "--nowatchfs"),
              testing::ExitedWithCode(2),
              "In argument '--nowatchfs=': option '--nowatchfs' does not");
  // The list search is just as strict: it passes over "--x", then ends the process at the second
  // argument.
  EXPECT_EXIT(SearchNullaryOption({"--x", "--nomaster_quarnrc=0"},
                                  "--nomaster_quarnrc"),
              testing::ExitedWithCode(2), "does not take a value");
}

// The first match wins, so "a" is returned although "--strelrc=b" follows. A bare "--strelrc" at
// the end of the list has no next argument and gives null.
TEST(StrelUtilOptionsTest, SearchUnaryOption) {
  struct Row {
    std::vector<std::string> args;
    const char* expected;
  };
  const Row rows[] = {
      {{}, nullptr},
      {{"--strelrc=a"}, "a"},
      {{"--strelrc"}, nullptr},
      {{"--strelrc", "b"}, "b"},
      {{"--x", "--strelrc=a", "--strelrc=b"}, "a"},
      {{"--", "--strelrc=a"}, nullptr},
      {{"--strelrc=a", "--"}, "a"},
      {{"--x", "--", "--strelrc=a"}, nullptr},
      {{"--strelrcx=a", "--other"}, nullptr},
  };
  for (const Row& row : rows) {
    const char* result = SearchUnaryOption(row.args, "--strelrc");
    SCOPED_TRACE(testing::PrintToString(row.args));
    if (row.expected == nullptr) {
      EXPECT_EQ(result, nullptr);
    } else {
      ASSERT_NE(result, nullptr);
      EXPECT_STREQ(result, row.expected);
    }
  }
}

// The "no" belongs to the key, so "--master_strelrc" does not match it.
TEST(StrelUtilOptionsTest, SearchNullaryOption) {
  struct Row {
    std::vector<std::string> args;
    bool expected;
  };
  const Row rows[] = {
      {{}, false},
      {{"--nomaster_strelrc"}, true},
      {{"--a", "--nomaster_strelrc"}, true},
      {{"--", "--nomaster_strelrc"}, false},
      {{"--master_strelrc"}, false},
      {{"--nomaster_strelrcx"}, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(SearchNullaryOption(row.args, "--nomaster_strelrc"), row.expected)
        << testing::PrintToString(row.args);
  }
}

// A leading dash makes an argument, even "-" or "--" alone. The exact help spellings are the
// exception and count as command words, while "--helpx" and "-hh" do not.
TEST(StrelUtilOptionsTest, IsArg) {
  struct Row {
    const char* arg;
    bool expected;
  };
  const Row rows[] = {
      {"--batch", true}, {"-x", true},      {"-", true},   {"--", true},
      {"--help", false}, {"-help", false},  {"-h", false}, {"build", false},
      {"", false},       {"--helpx", true}, {"-hh", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(IsArg(row.arg), row.expected) << "'" << row.arg << "'";
  }
}

TEST(StrelUtilOptionsTest, ToStringAndEnvironmentFilters) {
  // A bool becomes a digit, not "true" or "false".
  EXPECT_EQ(ToString(true), "1");
  EXPECT_EQ(ToString(false), "0");
  EXPECT_EQ(ToString(-42), "-42");
  EXPECT_EQ(ToString(80), "80");
  // Further "=" signs may appear after the first, and preprocessing leaves such a string
  // unchanged.
  EXPECT_TRUE(IsValidEnvName("A=b=c"));
  std::string env = "A=b=c";
  PreprocessEnvString(&env);
  EXPECT_EQ(env, "A=b=c");
}

}  // namespace
}  // namespace strel
