// Tests of the zipper tool as the build uses it: an install archive whose
// first entry is a jar, appended to an executable that still runs; filler
// entries; listing and extraction, which refuses names that would escape
// the target directory.
#include <sys/stat.h>

#include <map>
#include <string>

#include "gtest/gtest.h"
#include "src/test/zip/zip_test_util.h"

namespace {

using zip_test::CollectingProcessor;
using zip_test::Quote;
using zip_test::ReadAll;
using zip_test::ReadArchive;
using zip_test::RunShell;
using zip_test::ScopedTempDir;
using zip_test::WriteAll;

class ZipperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st;
    ASSERT_EQ(0, stat(zipper_.c_str(), &st))
        << "build the zipper target first: " << zipper_;
  }
  int Zipper(const std::string& args, std::string* output = nullptr) {
    return RunShell(Quote(zipper_) + " " + args, output);
  }
  const std::string zipper_ = std::string(QUARN_BINARY_DIR) + "/zip/zipper";
  ScopedTempDir dir_;
};

TEST_F(ZipperTest, BuildsInstallArchiveBehindExecutable) {
  std::string output;
  WriteAll(dir_.Join("Main.txt"), "server classes");
  ASSERT_EQ(0, RunShell("cd " + Quote(dir_.path()) +
                            " && jar cfM server.jar "
                            "Main.txt",
                        &output))
      << output;
  WriteAll(dir_.Join("key"), "0123456789abcdef0123456789abcdef");
  WriteAll(dir_.Join("lib.so"), zip_test::RandomBytes(20000, 1));
  std::string quarn = dir_.Join("quarn");
  ASSERT_EQ(0, Zipper("c --prefix=/bin/true " + Quote(quarn) + " " +
                          "A-server.jar=" + Quote(dir_.Join("server.jar")) +
                          " install_base_key=" + Quote(dir_.Join("key")) +
                          " lib/ lib/lib.so=" + Quote(dir_.Join("lib.so")),
                      &output))
      << output;
  EXPECT_EQ(0, RunShell(Quote(quarn), &output)) << "still runs: " << output;
  std::string bare = ReadAll("/bin/true");
  EXPECT_EQ(bare, ReadAll(quarn).substr(0, bare.size()));

  ASSERT_EQ(0, Zipper("l " + Quote(quarn), &output)) << output;
  EXPECT_EQ("A-server.jar\ninstall_base_key\nlib/\nlib/lib.so\n", output);

  CollectingProcessor processor;
  EXPECT_EQ("", ReadArchive(quarn, &processor));
  EXPECT_EQ((std::map<std::string, std::string>{
                {"A-server.jar", ReadAll(dir_.Join("server.jar"))},
                {"install_base_key", "0123456789abcdef0123456789abcdef"},
                {"lib/lib.so", ReadAll(dir_.Join("lib.so"))}}),
            processor.Files());
  EXPECT_TRUE(devtools_pakt::zipattr_is_dir(processor.entries[2].attributes));
  EXPECT_EQ(0, RunShell("python3 -c 'import sys, zipfile; "
                        "assert zipfile.ZipFile(sys.argv[1]).testzip() is None'"
                        " " +
                            Quote(quarn),
                        &output))
      << output;

  ASSERT_EQ(
      0, Zipper("x " + Quote(quarn) + " " + Quote(dir_.Join("out")), &output))
      << output;
  EXPECT_EQ(ReadAll(dir_.Join("lib.so")), ReadAll(dir_.Join("out/lib/lib.so")));
  EXPECT_EQ(ReadAll(dir_.Join("server.jar")),
            ReadAll(dir_.Join("out/A-server.jar")));
}

TEST_F(ZipperTest, FillerEntries) {
  std::string archive = dir_.Join("fill.zip");
  std::string output;
  WriteAll(dir_.Join("f"), "first");
  ASSERT_EQ(0, Zipper("c -0 --fill=1000:10 " + Quote(archive) +
                          " first=" + Quote(dir_.Join("f")),
                      &output))
      << output;
  CollectingProcessor processor;
  EXPECT_EQ("", ReadArchive(archive, &processor));
  ASSERT_EQ(1001u, processor.entries.size());
  EXPECT_EQ("first", processor.entries[0].name);
  EXPECT_EQ("filler/0000999", processor.entries[1000].name);
  EXPECT_EQ(10u, processor.entries[1000].data.size());
  EXPECT_EQ(0, RunShell("unzip -tqq " + Quote(archive), &output)) << output;
}

TEST_F(ZipperTest, ExtractionRefusesEscapingNames) {
  std::string archive = dir_.Join("evil.zip");
  std::string output;
  for (const char* name : {"../evil", "/tmp/evil-abs", "a/../../evil"}) {
    ASSERT_EQ(0, RunShell("python3 -c 'import sys, zipfile; "
                          "zipfile.ZipFile(sys.argv[1], \"w\").writestr("
                          "sys.argv[2], \"x\")' " +
                              Quote(archive) + " " + Quote(name),
                          &output))
        << output;
    ASSERT_EQ(0, RunShell("mkdir -p " + Quote(dir_.Join("t/x"))));
    EXPECT_EQ(1, Zipper("x " + Quote(archive) + " " + Quote(dir_.Join("t/x")),
                        &output))
        << name;
    EXPECT_NE(std::string::npos, output.find("unsafe entry name")) << output;
    struct stat st;
    EXPECT_NE(0, stat(dir_.Join("t/evil").c_str(), &st)) << name;
    EXPECT_NE(0, stat(dir_.Join("evil").c_str(), &st)) << name;
  }
}

TEST_F(ZipperTest, BadCommandLines) {
  std::string output;
  for (const char* args :
       {"", "q", "c", "c out.zip =path", "l", "x", "c --fill=x out.zip"}) {
    EXPECT_EQ(2, Zipper(args, &output)) << args;
  }
  EXPECT_EQ(
      1, Zipper("c " + Quote(dir_.Join("o.zip")) + " missing-file", &output));
  EXPECT_EQ(1, Zipper("l " + Quote(dir_.Join("missing.zip")), &output));
}

}  // namespace
