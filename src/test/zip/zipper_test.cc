// Tests of the zipper tool as the build uses it: an install archive whose
// first entry is a jar, appended to an executable that still runs; filler
// entries; listing and extraction, which refuses names that would escape
// the target directory and checks every entry; and creation, which refuses
// what would make a bad archive or destroy an input, and leaves no output
// behind when it fails (but never removes one it could not open).
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "gtest/gtest.h"
#include "src/test/zip/zip_test_util.h"

namespace {

using zip_test::CollectingProcessor;
using zip_test::ReadAll;
using zip_test::ReadArchive;
using zip_test::RunShell;
using zip_test::ScopedTempDir;
using zip_test::ShellQuote;
using zip_test::WriteAll;

class ZipperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st;
    ASSERT_EQ(0, stat(zipper_.c_str(), &st))
        << "build the zipper target first: " << zipper_;
  }
  int Zipper(const std::string& args, std::string* output = nullptr) {
    return RunShell(ShellQuote(zipper_) + " " + args, output);
  }
  const std::string zipper_ = std::string(QUARN_BINARY_DIR) + "/zip/zipper";
  ScopedTempDir dir_;
};

TEST_F(ZipperTest, BuildsInstallArchiveBehindExecutable) {
  std::string output;
  WriteAll(dir_.Join("Main.txt"), "server classes");
  ASSERT_EQ(0, RunShell("cd " + ShellQuote(dir_.path()) +
                            " && jar cfM server.jar "
                            "Main.txt",
                        &output))
      << output;
  WriteAll(dir_.Join("key"), "0123456789abcdef0123456789abcdef");
  WriteAll(dir_.Join("lib.so"), zip_test::RandomBytes(20000, 1));
  std::string quarn = dir_.Join("quarn");
  ASSERT_EQ(0,
            Zipper("c --prefix=/bin/true " + ShellQuote(quarn) + " " +
                       "A-server.jar=" + ShellQuote(dir_.Join("server.jar")) +
                       " install_base_key=" + ShellQuote(dir_.Join("key")) +
                       " lib/ lib/lib.so=" + ShellQuote(dir_.Join("lib.so")),
                   &output))
      << output;
  EXPECT_EQ(0, RunShell(ShellQuote(quarn), &output))
      << "still runs: " << output;
  std::string bare = ReadAll("/bin/true");
  EXPECT_EQ(bare, ReadAll(quarn).substr(0, bare.size()));

  ASSERT_EQ(0, Zipper("l " + ShellQuote(quarn), &output)) << output;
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
                            ShellQuote(quarn),
                        &output))
      << output;
  // unzip warns (status 1) about the executable in front of the archive.
  EXPECT_GE(1, RunShell("unzip -t " + ShellQuote(quarn), &output)) << output;
  EXPECT_NE(std::string::npos,
            output.find("No errors detected in compressed data"))
      << output;
  EXPECT_EQ(0, RunShell("jar tf " + ShellQuote(quarn), &output)) << output;
  EXPECT_EQ("A-server.jar\ninstall_base_key\nlib/\nlib/lib.so\n", output);
  EXPECT_EQ(0, Zipper("l -t " + ShellQuote(quarn), &output)) << output;

  ASSERT_EQ(
      0, Zipper("x " + ShellQuote(quarn) + " " + ShellQuote(dir_.Join("out")),
                &output))
      << output;
  EXPECT_EQ(ReadAll(dir_.Join("lib.so")), ReadAll(dir_.Join("out/lib/lib.so")));
  EXPECT_EQ(ReadAll(dir_.Join("server.jar")),
            ReadAll(dir_.Join("out/A-server.jar")));
}

TEST_F(ZipperTest, FillerEntries) {
  std::string archive = dir_.Join("fill.zip");
  std::string output;
  WriteAll(dir_.Join("f"), "first");
  ASSERT_EQ(0, Zipper("c -0 --fill=1000:10 " + ShellQuote(archive) +
                          " first=" + ShellQuote(dir_.Join("f")),
                      &output))
      << output;
  CollectingProcessor processor;
  EXPECT_EQ("", ReadArchive(archive, &processor));
  ASSERT_EQ(1001u, processor.entries.size());
  EXPECT_EQ("first", processor.entries[0].name);
  EXPECT_EQ("filler/0000999", processor.entries[1000].name);
  EXPECT_EQ(10u, processor.entries[1000].data.size());
  EXPECT_EQ(0, RunShell("unzip -tqq " + ShellQuote(archive), &output))
      << output;
}

// Behind an executable, an archive of more than 65,535 entries gets Zip64
// end records whose locator counts from the start of the file, so that
// jar, python3 zipfile and unzip read it as well as our reader does.
TEST_F(ZipperTest, PrefixedZip64ArchiveSatisfiesOtherTools) {
  std::string quarn = dir_.Join("quarn");
  std::string output;
  ASSERT_EQ(
      0, Zipper("c -0 --prefix=/bin/true --fill=70000:1 " + ShellQuote(quarn),
                &output))
      << output;
  EXPECT_EQ(0, RunShell(ShellQuote(quarn), &output))
      << "still runs: " << output;
  std::string bytes = ReadAll(quarn);
  ASSERT_GT(bytes.size(), 98u);
  size_t zip64_record = bytes.size() - 98;
  ASSERT_EQ(std::string("PK\x06\x06", 4), bytes.substr(zip64_record, 4));
  ASSERT_EQ(std::string("PK\x06\x07", 4), bytes.substr(zip64_record + 56, 4));
  uint64_t locator_offset = 0;
  for (int i = 7; i >= 0; --i) {
    locator_offset = (locator_offset << 8) |
                     static_cast<unsigned char>(bytes[zip64_record + 64 + i]);
  }
  EXPECT_EQ(zip64_record, locator_offset);

  EXPECT_EQ(0, RunShell("jar tf " + ShellQuote(quarn) + " | wc -l", &output));
  EXPECT_EQ("70000\n", output);
  EXPECT_EQ(0, RunShell("python3 -c 'import sys, zipfile; "
                        "z = zipfile.ZipFile(sys.argv[1]); "
                        "assert z.testzip() is None; "
                        "print(len(z.infolist()))' " +
                            ShellQuote(quarn),
                        &output));
  EXPECT_EQ("70000\n", output);
  // unzip warns (status 1) about the executable in front of the archive.
  EXPECT_GE(1, RunShell("unzip -tq " + ShellQuote(quarn), &output)) << output;
  EXPECT_NE(std::string::npos,
            output.find("No errors detected in compressed data"))
      << output;
  CollectingProcessor processor;
  EXPECT_EQ("", ReadArchive(quarn, &processor));
  EXPECT_EQ(70000u, processor.entries.size());
}

TEST_F(ZipperTest, ExtractionRefusesEscapingNames) {
  std::string archive = dir_.Join("evil.zip");
  std::string output;
  for (const char* name : {"../evil", "/tmp/evil-abs", "a/../../evil"}) {
    ASSERT_EQ(0, RunShell("python3 -c 'import sys, zipfile; "
                          "zipfile.ZipFile(sys.argv[1], \"w\").writestr("
                          "sys.argv[2], \"x\")' " +
                              ShellQuote(archive) + " " + ShellQuote(name),
                          &output))
        << output;
    ASSERT_EQ(0, RunShell("mkdir -p " + ShellQuote(dir_.Join("t/x"))));
    EXPECT_EQ(1, Zipper("x " + ShellQuote(archive) + " " +
                            ShellQuote(dir_.Join("t/x")),
                        &output))
        << name;
    EXPECT_NE(std::string::npos, output.find("unsafe entry name")) << output;
    struct stat st;
    EXPECT_NE(0, stat(dir_.Join("t/evil").c_str(), &st)) << name;
    EXPECT_NE(0, stat(dir_.Join("evil").c_str(), &st)) << name;
  }
}

// Refused before anything is written: names the reader would refuse, and
// an output that is one of the inputs (which opening it would truncate).
TEST_F(ZipperTest, CreateRefusesBadNamesAndOutputsThatAreInputs) {
  WriteAll(dir_.Join("F"), "the prefix");
  WriteAll(dir_.Join("in"), "an input");
  ASSERT_EQ(0, symlink(dir_.Join("in").c_str(), dir_.Join("link").c_str()));
  ASSERT_EQ(0, mkfifo(dir_.Join("fifo").c_str(), 0644));
  struct Row {
    const char* label;
    std::string args;
    const char* message;
  } rows[] = {
      {"prefix is output", "--prefix=F F a=in", "is also the input F"},
      {"entry is output", "in a=in", "is also the input in"},
      {"output links to an input", "link a=in", "is also the input in"},
      {"absolute name", "new.zip /abs=in", "unsafe entry name /abs"},
      {"bare absolute path", "new.zip " + dir_.Join("in"),
       "unsafe entry name /"},
      {"parent name", "new.zip ../up=in", "unsafe entry name ../up"},
      {"inner parent", "new.zip a/../../up=in", "unsafe entry name a/../../up"},
      {"directory with parent", "new.zip d/../../", "unsafe entry name"},
      // Its length is unknown, and opening it once blocked for a writer.
      {"prefix is a pipe", "--prefix=fifo new.zip a=in", "not a regular file"},
  };
  for (const Row& row : rows) {
    std::string output;
    EXPECT_EQ(1, RunShell("cd " + ShellQuote(dir_.path()) + " && " +
                              ShellQuote(zipper_) + " c " + row.args,
                          &output))
        << row.label;
    EXPECT_NE(std::string::npos, output.find(row.message))
        << row.label << ": " << output;
    EXPECT_EQ("the prefix", ReadAll(dir_.Join("F"))) << row.label;
    EXPECT_EQ("an input", ReadAll(dir_.Join("in"))) << row.label;
    struct stat st;
    EXPECT_NE(0, stat(dir_.Join("new.zip").c_str(), &st)) << row.label;
  }
}

// On a full file system the output is removed, not left as an archive
// that lists a truncated entry; with a prefix, a failed copy is removed
// as well.
TEST_F(ZipperTest, FailedArchiveIsRemoved) {
  std::string small = dir_.Join("small");
  ASSERT_EQ(0, mkdir(small.c_str(), 0755));
  if (RunShell("mount -t tmpfs -o size=64k tmpfs " + ShellQuote(small)) != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  WriteAll(dir_.Join("big"), zip_test::RandomBytes(300000, 3));
  WriteAll(dir_.Join("part"), zip_test::RandomBytes(25000, 4));
  WriteAll(dir_.Join("prefix"), zip_test::RandomBytes(45000, 5));
  struct Row {
    const char* label;
    std::string args;
  } rows[] = {
      {"archive does not fit", "c -0 " + ShellQuote(small + "/out") +
                                   " big=" + ShellQuote(dir_.Join("big"))},
      {"prefix and archive do not fit",
       "c -0 --prefix=" + ShellQuote(dir_.Join("prefix")) + " " +
           ShellQuote(small + "/out") +
           " part=" + ShellQuote(dir_.Join("part"))},
  };
  for (const Row& row : rows) {
    std::string output;
    EXPECT_EQ(1, Zipper(row.args, &output)) << row.label;
    EXPECT_NE(std::string::npos, output.find("No space left on device"))
        << row.label << ": " << output;
    std::string listing;
    RunShell("ls -A " + ShellQuote(small), &listing);
    EXPECT_EQ("", listing) << row.label;
  }
  EXPECT_EQ(0, RunShell("umount " + ShellQuote(small)));
}

// An output zipper could not open was never its own: a read-only archive
// of someone else's keeps its content when another user's run fails.
TEST_F(ZipperTest, OutputThatCannotBeOpenedIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ASSERT_EQ(0, chmod(dir_.path().c_str(), 0777));
  WriteAll(dir_.Join("in.txt"), "an input");
  ASSERT_EQ(0, chmod(dir_.Join("in.txt").c_str(), 0644));
  const std::string out = dir_.Join("out.zip");
  WriteAll(out, "earlier archive");
  ASSERT_EQ(0, chmod(out.c_str(), 0444));
  std::string output;
  EXPECT_EQ(1, RunShell("cd " + ShellQuote(dir_.path()) +
                            " && setpriv --reuid=65534 --regid=65534"
                            " --clear-groups " +
                            ShellQuote(zipper_) + " c out.zip in.txt",
                        &output));
  EXPECT_NE(std::string::npos, output.find("open(): Permission denied"))
      << output;
  EXPECT_EQ("earlier archive", ReadAll(out));
}

// Extraction and a checked listing read every entry against its CRC-32
// and size: a damaged entry is named and never written out.
TEST_F(ZipperTest, ExtractionAndTestListingCheckEveryEntry) {
  WriteAll(dir_.Join("ok"), "intact");
  WriteAll(dir_.Join("jar"), zip_test::PatternBytes(100000, 6));
  std::string archive = dir_.Join("a.zip");
  std::string output;
  ASSERT_EQ(0, Zipper("c " + ShellQuote(archive) +
                          " ok=" + ShellQuote(dir_.Join("ok")) +
                          " server.jar=" + ShellQuote(dir_.Join("jar")),
                      &output))
      << output;
  std::string bytes = ReadAll(archive);
  size_t jar_data = bytes.find("server.jar") + strlen("server.jar");
  for (size_t i = 0; i < 16; ++i) bytes[jar_data + 500 + i] ^= 0x5a;
  WriteAll(archive, bytes);

  EXPECT_EQ(0, Zipper("l " + ShellQuote(archive), &output)) << "names only";
  EXPECT_EQ(1, Zipper("l -t " + ShellQuote(archive), &output));
  EXPECT_NE(std::string::npos, output.find("file server.jar is corrupt"))
      << output;
  EXPECT_EQ(
      1, Zipper("x " + ShellQuote(archive) + " " + ShellQuote(dir_.Join("out")),
                &output));
  EXPECT_NE(std::string::npos, output.find("file server.jar is corrupt"))
      << output;
  EXPECT_EQ("intact", ReadAll(dir_.Join("out/ok")));
  struct stat st;
  EXPECT_NE(0, stat(dir_.Join("out/server.jar").c_str(), &st));
}

TEST_F(ZipperTest, BadCommandLines) {
  std::string output;
  for (const char* args : {"", "q", "c", "c out.zip =path", "l", "l -x a.zip",
                           "l -t", "x", "c --fill=x out.zip"}) {
    EXPECT_EQ(2, Zipper(args, &output)) << args;
  }
  EXPECT_EQ(1, Zipper("c " + ShellQuote(dir_.Join("o.zip")) + " missing-file",
                      &output));
  EXPECT_EQ(1, Zipper("l " + ShellQuote(dir_.Join("missing.zip")), &output));
}

}  // namespace
