// Tests of the abrupt-exit code: the number the server may leave in the
// output base when it breaks off a command. The file must be consumed (a
// stale one would give the next abrupt exit a wrong code) and anything that
// is not exactly a number must give the internal-error code 37.
#include <sys/stat.h>

#include <string>

#include "gtest/gtest.h"
#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/test/cpp/install_test_util.h"

namespace strel {
namespace {

using install_test::ScopedGlobals;
using install_test::TempDir;

struct AbruptCase {
  const char* name;
  const char* content;  // null: no file
  int expected;
};

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(GetExitCodeForAbruptExitTest, FileIsReadOnceAndAlwaysRemoved) {
  const AbruptCase cases[] = {
      {"digit", "3", 3},
      {"leading blanks", "  7", 7},
      {"negative", "-2", -2},
      {"trailing newline is not a number", "3\n", strel_util::kInternalError},
      {"empty", "", strel_util::kInternalError},
      {"text", "three", strel_util::kInternalError},
      {"missing", nullptr, strel_util::kInternalError},
  };
  for (const AbruptCase& c : cases) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ScopedGlobals scoped;
    scoped.options()->output_base = dir.path();
    const std::string file = dir.Join("exit_code_to_use_on_abrupt_exit");
    if (c.content != nullptr) {
      FILE* f = fopen(file.c_str(), "w");
      ASSERT_NE(nullptr, f);
      fputs(c.content, f);
      fclose(f);
    }
    EXPECT_EQ(c.expected, GetExitCodeForAbruptExit(*globals))
        << "case: " << c.name;
    EXPECT_FALSE(FileExists(file)) << "case: " << c.name;
    // A second abrupt exit without a new file is an internal error.
    EXPECT_EQ(strel_util::kInternalError, GetExitCodeForAbruptExit(*globals))
        << "case: " << c.name;
  }
}

// A directory in the file's place cannot be read: 37, and it is left alone.
TEST(GetExitCodeForAbruptExitTest, UnreadableFileGives37) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ScopedGlobals scoped;
  scoped.options()->output_base = dir.path();
  const std::string file = dir.Join("exit_code_to_use_on_abrupt_exit");
  ASSERT_EQ(0, mkdir(file.c_str(), 0755));
  EXPECT_EQ(strel_util::kInternalError, GetExitCodeForAbruptExit(*globals));
  EXPECT_TRUE(FileExists(file));
}

}  // namespace
}  // namespace strel
