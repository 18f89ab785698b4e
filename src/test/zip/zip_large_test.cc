// Tests of zipper on entries just below the 4 GiB an entry may hold: what it
// writes, stored or deflated, it must read back and check, and other tools
// must read it too. The inputs are sparse, but the archives are written and
// read for real, so these take tens of seconds and gigabytes of disk and
// memory; ctest runs them with the label "large".
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "src/test/zip/zip_test_util.h"

namespace {

using zip_test::RunShell;
using zip_test::ScopedTempDir;
using zip_test::ShellQuote;

// The largest input size zipper takes, minus a little.
constexpr unsigned long long kBigSize = 4294967200ull;

class ZipperLargeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st;
    ASSERT_EQ(0, stat(zipper_.c_str(), &st))
        << "build the zipper target first: " << zipper_;
    // The input, the reservation and a stored archive.
    if (zip_test::FreeBytes(dir_.path()) < 3 * kBigSize) {
      GTEST_SKIP() << "not enough room for archives of 4 GiB";
    }
    ASSERT_TRUE(zip_test::WriteAt(big_, 0, ""));
    ASSERT_EQ(0, truncate(big_.c_str(), static_cast<off_t>(kBigSize)));
  }
  int Zipper(const std::string& args, std::string* output) {
    return RunShell(ShellQuote(zipper_) + " " + args, output);
  }
  // python3 zipfile's view of the one entry: name, size, method.
  std::string PythonInfo() {
    std::string output;
    RunShell(
        "python3 -c 'import sys, zipfile; "
        "[print(i.filename, i.file_size, i.compress_type) "
        "for i in zipfile.ZipFile(sys.argv[1]).infolist()]' " +
            ShellQuote(archive_),
        &output);
    return output;
  }
  const std::string zipper_ = std::string(QUARN_BINARY_DIR) + "/zip/zipper";
  ScopedTempDir dir_;
  const std::string big_ = dir_.Join("big");
  const std::string archive_ = dir_.Join("out.zip");
};

// The reservation once lacked the room of the Zip64 end records, and
// zipper refused the entry with "no room left in the archive".
TEST_F(ZipperLargeTest, StoredEntryJustBelow4GiB) {
  std::string output;
  ASSERT_EQ(0, Zipper("c -0 " + ShellQuote(archive_) + " x=" + ShellQuote(big_),
                      &output))
      << output;
  EXPECT_EQ("x " + std::to_string(kBigSize) + " 0\n", PythonInfo());
  EXPECT_EQ(0, Zipper("l -t " + ShellQuote(archive_), &output)) << output;
  EXPECT_EQ("x\n", output);
}

// The reader once refused to inflate more than 2 GiB, so zipper could not
// read back the entry it had just deflated.
TEST_F(ZipperLargeTest, DeflatedEntryJustBelow4GiB) {
  std::string output;
  ASSERT_EQ(0, Zipper("c " + ShellQuote(archive_) + " x=" + ShellQuote(big_),
                      &output))
      << output;
  EXPECT_EQ("x " + std::to_string(kBigSize) + " 8\n", PythonInfo());
  EXPECT_EQ(0, Zipper("l -t " + ShellQuote(archive_), &output)) << output;
  EXPECT_EQ("x\n", output);
}

}  // namespace
