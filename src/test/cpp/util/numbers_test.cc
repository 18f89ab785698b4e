// safe_strto32 and strto32: the strict parse that pid and exit-code files go
// through, and the clamp of strtol that the terminal width goes through.
#include "src/main/cpp/util/numbers.h"

#include <errno.h>
#include <limits.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace strel_util {
namespace {

// The text is a std::string because one row has a zero byte in the middle: "1\0002" with length 3
// is '1', NUL, '2', and must be rejected instead of being read as 1.
struct Strto32Case {
  std::string text;
  bool ok;
  int value;  // what is left in the value, on success and on failure
};

TEST(SafeStrto32Test, AcceptsOneSignedDecimalAndRejectsTheRest) {
  // Rejected input still leaves a defined value: the digits read before the fault ("4x2" leaves
  // 4), the nearest limit when out of range, or 0 when no digit was read. Whitespace is accepted
  // in front but not behind.
  const std::vector<Strto32Case> cases = {
      {"42", true, 42},
      {"+42", true, 42},
      {"-42", true, -42},
      {" 42", true, 42},
      {"\t\n\v\f\r 7", true, 7},
      {"0", true, 0},
      {"+0", true, 0},
      {"-0", true, 0},
      {"007", true, 7},
      {"2147483647", true, INT_MAX},
      {"-2147483648", true, INT_MIN},
      {"2147483648", false, INT_MAX},
      {"99999999999", false, INT_MAX},
      {"-2147483649", false, INT_MIN},
      {"42 ", false, 42},
      {"42\n", false, 42},
      {"4x2", false, 4},
      {"-4x", false, -4},
      {"4 2", false, 4},
      {"1.5", false, 1},
      {"0x10", false, 0},
      {"--1", false, 0},
      {"+-1", false, 0},
      {"- 1", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {"- ", false, 0},
      {std::string("1\0002", 3), false, 1},
      {"\xa0"
       "1",
       false, 0},  // no-break space is not whitespace
  };
  for (const Strto32Case& c : cases) {
    // No row expects 12345, so a call that returns without writing the value fails the check.
    int value = 12345;
    EXPECT_EQ(c.ok, safe_strto32(c.text, &value)) << "'" << c.text << "'";
    EXPECT_EQ(c.value, value) << "'" << c.text << "'";
  }
}

// The consumed count is the distance from the text to the returned end pointer; it is 0 when no
// number was found.
struct StrtolCase {
  const char* text;
  int base;
  int result;
  int errno_after;  // -1: errno as it was before the call
  size_t consumed;
};

TEST(Strto32Test, ClampsToTheIntRange) {
  // Where long has 64 bits, 2147483648 fits it and strtol reports nothing, so the clamp and ERANGE
  // must come from strto32; the 23-digit row overflows long as well. Clamped numbers are still
  // consumed whole.
  const std::vector<StrtolCase> cases = {
      {"12", 10, 12, -1, 2},
      {"-12", 10, -12, -1, 3},
      {"132x", 10, 132, -1, 3},
      {"ff", 16, 255, -1, 2},
      {"2147483647", 10, INT_MAX, -1, 10},
      {"2147483648", 10, INT_MAX, ERANGE, 10},
      {"99999999999", 10, INT_MAX, ERANGE, 11},
      {"-2147483649", 10, INT_MIN, ERANGE, 11},
      {"99999999999999999999999", 10, INT_MAX, ERANGE, 23},
      {"-99999999999999999999999", 10, INT_MIN, ERANGE, 24},
      {"abc", 10, 0, -1, 0},
  };
  for (const StrtolCase& c : cases) {
    // A value strto32 has no reason to set, so rows marked -1 show that errno was left alone.
    errno = EBADF;
    char* end = nullptr;
    EXPECT_EQ(c.result, strto32(c.text, &end, c.base)) << c.text;
    EXPECT_EQ(c.errno_after == -1 ? EBADF : c.errno_after, errno) << c.text;
    EXPECT_EQ(c.consumed, static_cast<size_t>(end - c.text)) << c.text;
  }
}

// The checks must hold in builds with NDEBUG too, where a plain assert would vanish. EXPECT_DEATH
// runs each call in a child process and matches its standard error.
TEST(NumbersDeathTest, NullArgumentsStopInEveryBuildType) {
  EXPECT_DEATH(safe_strto32("1", nullptr),
               "Assertion failed: value is not null");
  EXPECT_DEATH(strto32(nullptr, nullptr, 10),
               "Assertion failed: text is not null");
}

}  // namespace
}  // namespace strel_util
