// Tests of the server life-cycle decisions that do not need a running
// server: which argument differences force a restart, and how the pid file
// is read (a wrong answer here either kills a healthy server or trusts a
// stranger's process id).
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/strel.h"
#include "src/test/cpp/install_test_util.h"

namespace strel {
namespace {

using install_test::TempDir;
using Args = std::vector<std::string>;

struct KillCase {
  const char* name;
  Args old_args;
  Args new_args;
  bool needs_kill;
};

// Every volatile prefix alone tolerates a changed value; anything else, a
// prefix that matches on one side only, or a change in length does not.
TEST(ServerNeedsToBeKilledTest, Table) {
  const Args base = {"quarn(src)",           "-Xverify:none",
                     "--max_idle_secs=10",   "--connect_timeout_secs=10",
                     "--client_debug=false", "--option_sources="};
  const KillCase cases[] = {
      {"identical", base, base, false},
      {"max_idle_secs changed",
       base,
       {"quarn(src)", "-Xverify:none", "--max_idle_secs=99",
        "--connect_timeout_secs=10", "--client_debug=false",
        "--option_sources="},
       false},
      {"all volatile values changed",
       base,
       {"quarn(src)", "-Xverify:none", "--max_idle_secs=1",
        "--connect_timeout_secs=2", "--client_debug=true",
        "--option_sources=a:b"},
       false},
      {"jvm flag changed",
       base,
       {"quarn(src)", "-Xmx1g", "--max_idle_secs=10",
        "--connect_timeout_secs=10", "--client_debug=false",
        "--option_sources="},
       true},
      {"batch replaces max_idle_secs",
       base,
       {"quarn(src)", "-Xverify:none", "--batch", "--connect_timeout_secs=10",
        "--client_debug=false", "--option_sources="},
       true},
      {"one element more",
       base,
       {"quarn(src)", "-Xverify:none", "--max_idle_secs=10",
        "--connect_timeout_secs=10", "--client_debug=false",
        "--option_sources=", "--watchfs"},
       true},
      {"empty old list (unreadable cmdline)", {}, base, true},
      {"both empty", {}, {}, false},
      {"volatile prefix not at the same index",
       {"--max_idle_secs=1", "x"},
       {"x", "--max_idle_secs=1"},
       true},
  };
  for (const KillCase& c : cases) {
    EXPECT_EQ(c.needs_kill, ServerNeedsToBeKilled(c.old_args, c.new_args))
        << "case: " << c.name;
  }
}

struct PidCase {
  const char* name;
  const char* content;  // null: no pid file at all
  int expected;
};

TEST(GetServerPidTest, Table) {
  const PidCase cases[] = {
      {"plain number", "12345", 12345},
      {"leading blanks", "  42", 42},
      {"zero", "0", 0},
      {"negative", "-7", -7},
      {"trailing newline", "12345\n", -1},
      {"text", "pid", -1},
      {"empty", "", -1},
      {"more than 32 bytes is cut and overflows",
       "1234567890123456789012345678901234", -1},
      {"out of 32-bit range", "4294967296", -1},
      {"missing file", nullptr, -1},
  };
  for (const PidCase& c : cases) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    if (c.content != nullptr) {
      FILE* f = fopen(dir.Join("server.pid.txt").c_str(), "w");
      ASSERT_NE(nullptr, f);
      fputs(c.content, f);
      fclose(f);
    }
    EXPECT_EQ(c.expected, GetServerPid(dir.path())) << "case: " << c.name;
  }
}

// The 32-byte limit must not make a valid pid followed by junk beyond the
// limit look valid: only the first 32 bytes are read, and they must all be
// the number.
TEST(GetServerPidTest, ReadsAtMost32Bytes) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string padded = std::string(28, ' ') + "4321" + "garbage";
  FILE* f = fopen(dir.Join("server.pid.txt").c_str(), "w");
  ASSERT_NE(nullptr, f);
  fputs(padded.c_str(), f);
  fclose(f);
  EXPECT_EQ(4321, GetServerPid(dir.path()));
}

}  // namespace
}  // namespace strel
