// Tests of the zip reader against archives written by other tools (Info-ZIP
// zip, the JDK's jar and java.util.zip, python3 zipfile), archives appended
// to an executable, and the end-record search rules. The real-world
// archives matter most: they are what the reader meets in the field.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/test/zip/zip_test_util.h"
#include "zip/zip.h"

namespace {

using devtools_pakt::ZipExtractor;
using zip_test::BuildRawArchive;
using zip_test::CollectingProcessor;
using zip_test::RawArchiveOptions;
using zip_test::RawEntry;
using zip_test::ReadAll;
using zip_test::ReadArchive;
using zip_test::RunShell;
using zip_test::ScopedTempDir;
using zip_test::ShellQuote;
using zip_test::WriteAll;

// The files every tool archives: small text, a 300 KB entry that needs the
// inflate buffer to grow, incompressible data, an empty file and a nested
// one.
class ToolArchiveTest : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture, so these inputs are made anew in a directory of the test's
  // own. The parent directories must exist before the files are written, and a failed ASSERT here
  // keeps the test body from running.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(0, mkdir(dir_.Join("in").c_str(), 0755));
    ASSERT_EQ(0, mkdir(dir_.Join("in/sub").c_str(), 0755));
    // The keys are paths relative to `in`, which are also the names the tools give their entries.
    // One map can therefore serve as the source of the files and as the expected result of reading
    // them back.
    files_ = {{"a.txt", "hello, zip\n"},
              {"big.txt", zip_test::PatternBytes(300000, 1)},
              {"random.bin", zip_test::RandomBytes(70000, 2)},
              {"empty", ""},
              {"sub/c.txt", zip_test::PatternBytes(5000, 3)}};
    for (const auto& f : files_) WriteAll(dir_.Join("in/" + f.first), f.second);
  }

  // The command, run in the input directory, must write `out`.
  void ExpectToolArchiveReads(const std::string& label,
                              const std::string& command) {
    // The label becomes the file name, so it must differ between calls within a test: zip updates
    // an archive it finds at the path instead of starting a new one.
    std::string out = dir_.Join(label + ".zip");
    std::string output;
    // The quoted archive path goes last on the command line. A tool that wants it earlier is
    // wrapped in a shell function `f` that uses it as "$1". ASSERT leaves only this helper, so a
    // caller's loop goes on with its next row.
    ASSERT_EQ(0, RunShell("cd " + ShellQuote(dir_.Join("in")) + " && " +
                              command + " " + ShellQuote(out),
                          &output))
        << label << ": " << output;
    CollectingProcessor processor;
    EXPECT_EQ("", ReadArchive(out, &processor)) << label;
    // Comparing whole maps catches a missing entry, an extra one, a wrong name and wrong contents
    // alike.
    EXPECT_EQ(files_, processor.Files()) << label;
  }

  // Reads an archive made by `zip flags` behind a copy of /bin/true, with
  // offsets from the archive and, when `adjust`, from the file (zip -A).
  void ExpectAppendedArchiveReads(const std::string& flags, bool adjust);

  ScopedTempDir dir_;
  // Relative name to contents, sorted by name. Archives may hold the entries in another order
  // without upsetting the comparison.
  std::map<std::string, std::string> files_;
};

TEST_F(ToolArchiveTest, ReadsInfoZipArchives) {
  // These are all the keys of `files_`. A file added in SetUp must be named here too, or the rows
  // that use the list come up one entry short.
  const std::string list = "a.txt big.txt random.bin empty sub/c.txt";
  struct Row {
    const char* label;
    std::string command;  // The archive path is appended.
  } rows[] = {
      {"stored", "f() { zip -q -0 \"$1\" " + list + "; }; f"},
      {"deflated", "f() { zip -q -9 \"$1\" " + list + "; }; f"},
      {"recursive", "f() { zip -q -r \"$1\" .; }; f"},
      {"descriptors", "f() { zip -q -fd \"$1\" " + list + "; }; f"},
      {"zip64", "f() { zip -q -fz \"$1\" " + list + "; }; f"},
      {"zip64_stored", "f() { zip -q -0 -fz \"$1\" " + list + "; }; f"},
  };
  // Row by row this covers stored and deflated data, a directory walk, forced data descriptors
  // (-fd) and forced Zip64 fields (-fz), the last both with and without compression.
  for (const Row& row : rows) ExpectToolArchiveReads(row.label, row.command);
}

// Input from a pipe written to a pipe: sizes are only known afterwards, so
// they follow the data in descriptors.
TEST_F(ToolArchiveTest, ReadsStreamedInfoZipArchive) {
  // The trailing `cat` makes zip's output a pipe, so zip cannot seek back to fill in the local
  // header once the sizes are known.
  std::string out = dir_.Join("streamed.zip");
  ASSERT_EQ(0, RunShell("cat " + ShellQuote(dir_.Join("in/big.txt")) +
                        " | zip -q - - | cat > " + ShellQuote(out)));
  std::string bytes = ReadAll(out);
  // A local header has 30 fixed bytes, with the general purpose flags at offset 6. Bit 3, value 8,
  // says that a data descriptor follows. Checking it proves that the archive has the shape this
  // test is about.
  ASSERT_GT(bytes.size(), 30u);
  EXPECT_NE(0, bytes[6] & 8) << "expected a data descriptor flag";
  CollectingProcessor processor;
  EXPECT_EQ("", ReadArchive(out, &processor));
  // zip names an entry read from standard input "-", so that is the key under which the contents
  // of big.txt come back.
  EXPECT_EQ((std::map<std::string, std::string>{{"-", files_["big.txt"]}}),
            processor.Files());
}

TEST_F(ToolArchiveTest, ReadsPythonZipfileArchives) {
  // In `deflated` mode big.txt is written through `z.open` with `force_zip64`, which puts a Zip64
  // extra field in its local header although 300,000 bytes would not need one. In `stream` mode
  // the output is stdout and the second argument goes unused.
  std::string script =
      "import sys, zipfile\n"
      "mode = {'stored': zipfile.ZIP_STORED, 'deflated': "
      "zipfile.ZIP_DEFLATED, 'stream': zipfile.ZIP_DEFLATED}[sys.argv[1]]\n"
      "out = sys.stdout.buffer if sys.argv[1] == 'stream' else sys.argv[2]\n"
      "with zipfile.ZipFile(out, 'w', mode) as z:\n"
      "  for n in ['a.txt', 'big.txt', 'random.bin', 'empty', "
      "'sub/c.txt']:\n"
      "    if sys.argv[1] == 'deflated' and n == 'big.txt':\n"
      "      with z.open(n, 'w', force_zip64=True) as w: "
      "w.write(open(n, 'rb').read())\n"
      "    else: z.write(n)\n";
  WriteAll(dir_.Join("mkzip.py"), script);
  for (const char* mode : {"stored", "deflated"}) {
    // The mode precedes the archive path that the helper appends, so the script finds the path in
    // `sys.argv[2]`.
    ExpectToolArchiveReads(
        std::string("python_") + mode,
        "python3 " + ShellQuote(dir_.Join("mkzip.py")) + " " + mode);
  }
  // Written to a pipe: data descriptors with signatures.
  ExpectToolArchiveReads("python_stream",
                         "f() { python3 " + ShellQuote(dir_.Join("mkzip.py")) +
                             " stream - | cat > \"$1\"; }; f");
  // Without this check the test would still pass if Python wrote no descriptors, and the streamed
  // case would no longer be covered.
  std::string bytes = ReadAll(dir_.Join("python_stream.zip"));
  EXPECT_NE(std::string::npos, bytes.find("PK\x07\x08"));
}

// jar and java.util.zip write data descriptors with signatures.
TEST_F(ToolArchiveTest, ReadsJdkArchives) {
  // The M in `cfM` leaves out the manifest. With it the archive would hold META-INF/MANIFEST.MF,
  // which is not in `files_`, and the comparison would fail.
  ExpectToolArchiveReads("jar",
                         "f() { jar cfM \"$1\" a.txt big.txt "
                         "random.bin empty sub/c.txt; }; f");
  // random.bin is stored, the others are deflated by default. For a stored entry java.util.zip
  // demands the size and CRC-32 before `putNextEntry`, hence the extra calls. A single archive
  // thus mixes an entry whose sizes stand in its header with entries that use descriptors.
  std::string java =
      "import java.io.*; import java.nio.file.*; import java.util.zip.*;\n"
      "public class MakeZip {\n"
      "  public static void main(String[] a) throws Exception {\n"
      "    try (ZipOutputStream z = new ZipOutputStream(new "
      "FileOutputStream(a[0]))) {\n"
      "      for (String n : new String[] {\"a.txt\", \"big.txt\", "
      "\"random.bin\", \"empty\", \"sub/c.txt\"}) {\n"
      "        byte[] d = Files.readAllBytes(Paths.get(n));\n"
      "        ZipEntry e = new ZipEntry(n);\n"
      "        if (n.equals(\"random.bin\")) {\n"
      "          e.setMethod(ZipEntry.STORED); e.setSize(d.length);\n"
      "          CRC32 c = new CRC32(); c.update(d); e.setCrc(c.getValue());\n"
      "        }\n"
      "        z.putNextEntry(e); z.write(d); z.closeEntry();\n"
      "      }\n"
      "    }\n"
      "  }\n"
      "}\n";
  // javac requires the file to be named after its public class. The class file goes to the top of
  // the temporary directory, which is the class path of the run below, while the program itself
  // runs in `in` and finds its inputs by relative name.
  WriteAll(dir_.Join("MakeZip.java"), java);
  std::string output;
  ASSERT_EQ(0, RunShell("javac -d " + ShellQuote(dir_.path()) + " " +
                            ShellQuote(dir_.Join("MakeZip.java")),
                        &output))
      << output;
  ExpectToolArchiveReads("java_util_zip",
                         "java -cp " + ShellQuote(dir_.path()) + " MakeZip");
  std::string bytes = ReadAll(dir_.Join("java_util_zip.zip"));
  EXPECT_NE(std::string::npos, bytes.find("PK\x07\x08"))
      << "expected signed data descriptors";
}

// The client's case: an archive behind an executable, with offsets counted
// from the archive (plain concatenation) or from the file (zip -A, which
// Info-ZIP cannot do for Zip64 archives).
TEST_F(ToolArchiveTest, ReadsArchiveAppendedToExecutable) {
  // Both calls use the same file names in one directory. The second passes false because its -fz
  // archive is a Zip64 one, so only the plain concatenation is read.
  ExpectAppendedArchiveReads("-q -r", true);
  ExpectAppendedArchiveReads("-q -r -fz", false);
}

void ToolArchiveTest::ExpectAppendedArchiveReads(const std::string& flags,
                                                 bool adjust) {
  SCOPED_TRACE(flags);
  std::string zip = dir_.Join("plain.zip");
  // On the second call plain.zip is left from the first, and zip would update it instead of
  // writing it afresh with the new flags. On the first call there is nothing to remove, so the
  // result is ignored.
  unlink(zip.c_str());
  ASSERT_EQ(0, RunShell("cd " + ShellQuote(dir_.Join("in")) + " && zip " +
                        flags + " " + ShellQuote(zip) + " ."));
  std::string exe = ReadAll("/bin/true");
  // Guards against an empty or tiny prefix, with which the test would read little more than a
  // plain archive.
  ASSERT_GT(exe.size(), 1000u);
  std::string appended = dir_.Join("appended");
  WriteAll(appended, exe + ReadAll(zip));
  std::vector<std::string> paths = {appended};
  if (adjust) {
    std::string adjusted = dir_.Join("adjusted");
    WriteAll(adjusted, exe + ReadAll(zip));
    ASSERT_EQ(0, RunShell("zip -q -A " + ShellQuote(adjusted)));
    // zip -A rewrites the offsets in place. If it had changed nothing, the second path would only
    // repeat the first.
    ASSERT_NE(ReadAll(appended), ReadAll(adjusted));
    paths.push_back(adjusted);
  }
  for (const std::string& path : paths) {
    CollectingProcessor processor;
    EXPECT_EQ("", ReadArchive(path, &processor)) << path;
    EXPECT_EQ(files_, processor.Files()) << path;
    chmod(path.c_str(), 0755);
    // Runs the combined file as a program. Exit status 0 shows that neither the appended bytes nor
    // the adjusted offsets broke the executable.
    EXPECT_EQ(0, RunShell(ShellQuote(path))) << "the executable still runs";
  }
}

// The common pair of entries: "a" is stored in 5 bytes, "b" holds 2000 bytes and is deflated
// (method 8). Tests rely on this order and on these sizes, CalculateOutputLength even on the
// literal 5, so a change here must be followed there.
std::vector<RawEntry> TwoEntries() {
  RawEntry a;
  a.name = "a";
  a.data = "first";
  RawEntry b;
  b.name = "b";
  b.data = zip_test::PatternBytes(2000, 4);
  b.method = 8;
  return {a, b};
}

// Works on archives built byte by byte in memory, for layouts that the tools would not write on
// request. Each ReadBytes call replaces raw.zip, so a test can try many archives in a row.
class RawArchiveTest : public ::testing::Test {
 protected:
  // Writes `bytes` and reads them; returns the error ("" on success).
  std::string ReadBytes(const std::string& bytes,
                        CollectingProcessor* processor) {
    std::string path = dir_.Join("raw.zip");
    WriteAll(path, bytes);
    return ReadArchive(path, processor);
  }
  ScopedTempDir dir_;
};

TEST_F(RawArchiveTest, EndRecordSearchWindowAndExactLength) {
  std::map<std::string, std::string> expected = {
      {"a", "first"}, {"b", zip_test::PatternBytes(2000, 4)}};
  // An end record has 22 fixed bytes and a comment of at most 65,535, so it can start no more than
  // 65,557 bytes before the end; the first row sits exactly there. In the second row the signature
  // in the 34-byte comment is followed by zeros. Read as a record it would have no comment and end
  // after 22 bytes, 12 short of the end of the file, so it must be passed over.
  struct Row {
    const char* label;
    std::string comment;
    std::string trailer;  // Bytes after the end record and comment.
    bool found;
  } rows[] = {
      {"longest comment", std::string(65535, 'c'), "", true},
      {"signature in comment",
       std::string("PK\x05\x06", 4) + std::string(30, '\0'), "", true},
      {"trailing garbage", "", "x", false},
      // 65,558 bytes from the record's start to the end: out of the window.
      {"record before window", std::string(65535, 'c'), "x", false},
  };
  for (const Row& row : rows) {
    RawArchiveOptions options;
    options.comment = row.comment;
    // The trailer is added after the archive is built, so the comment length in the end record
    // does not count it. One such byte is enough for the record to be refused.
    std::string bytes = BuildRawArchive(TwoEntries(), options) + row.trailer;
    CollectingProcessor processor;
    // The capture has to start before the archive is opened, since Create prints its reasons to
    // stderr. It is ended for every row, because googletest allows only one capture of a stream at
    // a time.
    testing::internal::CaptureStderr();
    std::string error = ReadBytes(bytes, &processor);
    std::string stderr_text = testing::internal::GetCapturedStderr();
    if (row.found) {
      EXPECT_EQ("", error) << row.label;
      EXPECT_EQ(expected, processor.Files()) << row.label;
    } else {
      EXPECT_EQ("Create failed", error) << row.label;
      EXPECT_EQ(
          "file is invalid or corrupted (missing end of central directory "
          "record)\nCannot find central directory\n",
          stderr_text)
          << row.label;
    }
  }
}

// A comment that itself ends with a well-formed empty end record: only the
// record whose comment reaches the end counts, and it is the outer one.
TEST_F(RawArchiveTest, FakeEndRecordInsideCommentIsIgnored) {
  std::string fake;
  zip_test::PutU4(&fake, 0x06054b50);
  fake += std::string(16, '\0');
  zip_test::PutU2(&fake, 0);
  RawArchiveOptions options;
  // The comment is 26 bytes: a complete 22-byte end record with a comment length of 0, then
  // "tail". Taken as a record, the inner one would end 4 bytes before the end of the file.
  options.comment = fake + "tail";
  CollectingProcessor processor;
  EXPECT_EQ("", ReadBytes(BuildRawArchive(TwoEntries(), options), &processor));
  // The count is what tells the two records apart. The inner one describes an empty directory, so
  // choosing it could also end without an error, but with no entries.
  EXPECT_EQ(2u, processor.entries.size());
}

TEST_F(RawArchiveTest, CreateFailuresSetErrno) {
  CollectingProcessor processor;
  testing::internal::CaptureStderr();
  // errno is cleared so that an old value cannot pass for the expected one, and it is checked
  // before the captured text is fetched, as that may itself change errno.
  errno = 0;
  EXPECT_EQ(nullptr,
            ZipExtractor::Create(dir_.Join("missing").c_str(), &processor));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ("open(): No such file or directory\n",
            testing::internal::GetCapturedStderr());

  // The first input is longer than an end record but has no signature. The second is a signature
  // alone, with 18 of the record's 22 bytes missing. Both must give the same error.
  for (const std::string& bytes :
       {std::string("not a zip file at all, but long enough to search"),
        std::string("PK\x05\x06", 4)}) {
    WriteAll(dir_.Join("junk"), bytes);
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(nullptr,
              ZipExtractor::Create(dir_.Join("junk").c_str(), &processor));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(
        "file is invalid or corrupted (missing end of central directory "
        "record)\nCannot find central directory\n",
        testing::internal::GetCapturedStderr());
  }
  // Mapping zero bytes fails with EINVAL, so an empty file is refused before any search, with a
  // message of its own and without the line about the central directory.
  WriteAll(dir_.Join("empty"), "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr,
            ZipExtractor::Create(dir_.Join("empty").c_str(), &processor));
  EXPECT_EQ("mmap(): Invalid argument\n",
            testing::internal::GetCapturedStderr());
}

TEST_F(RawArchiveTest, EmptyArchiveNeverAsks) {
  CollectingProcessor processor;
  EXPECT_EQ("", ReadBytes(BuildRawArchive({}), &processor));
  // `accepted_names` holds the names Accept was asked about, whatever it answered. Being empty, it
  // shows that Accept was not called at all.
  EXPECT_TRUE(processor.accepted_names.empty());
}

// The descriptors hold filler bytes, not real checksums or sizes, and the local sizes are zero.
// Reading can then succeed only with the values of the central directory. One descriptor takes 12
// bytes, the other 16 with its signature.
TEST_F(RawArchiveTest, DataDescriptorsWithAndWithoutSignature) {
  std::vector<RawEntry> entries = TwoEntries();
  std::string signed_descriptor("PK\x07\x08", 4);
  signed_descriptor += std::string(12, '\x11');
  for (RawEntry& e : entries) {
    e.flags = 8;
    e.zero_local_sizes = true;
  }
  entries[0].descriptor = std::string(12, '\x22');  // Unsigned.
  entries[1].descriptor = signed_descriptor;
  // An ordinary entry behind the 16-byte descriptor shows that reading carries on correctly after
  // both forms.
  RawEntry tail;
  tail.name = "tail";
  tail.data = "after the descriptors";
  entries.push_back(tail);
  // The second pass refuses every entry, so data and descriptors are skipped instead of read. All
  // three names must still come up in order, with nothing handed out.
  for (bool reject : {false, true}) {
    CollectingProcessor processor(!reject);
    EXPECT_EQ("", ReadBytes(BuildRawArchive(entries), &processor));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "tail"}),
              processor.accepted_names);
    if (!reject) {
      EXPECT_EQ((std::map<std::string, std::string>{
                    {"a", "first"},
                    {"b", zip_test::PatternBytes(2000, 4)},
                    {"tail", "after the descriptors"}}),
                processor.Files());
    } else {
      EXPECT_TRUE(processor.entries.empty());
    }
  }
}

// An overlong name is no error: the entry is still handed out, under the first 4095 of its 5000
// bytes.
TEST_F(RawArchiveTest, LongNameIsCutTo4095Bytes) {
  RawEntry e;
  e.name = std::string(5000, 'n');
  e.data = "x";
  CollectingProcessor processor;
  EXPECT_EQ("", ReadBytes(BuildRawArchive({e}), &processor));
  ASSERT_EQ(1u, processor.entries.size());
  EXPECT_EQ(std::string(4095, 'n'), processor.entries[0].name);
}

// Central directory in another order than the entries, within an archive
// behind foreign bytes: every entry is still found at its own offset.
TEST_F(RawArchiveTest, EntriesOutOfOrderBehindPrefix) {
  RawArchiveOptions options;
  options.prefix = std::string(1000, 'P');
  options.reverse_central = true;
  std::vector<RawEntry> entries = TwoEntries();
  RawEntry c;
  c.name = "c";
  c.data = "third";
  entries.push_back(c);
  CollectingProcessor processor;
  EXPECT_EQ("", ReadBytes(BuildRawArchive(entries, options), &processor));
  // Entries are offered in the order of the directory, not in that of their data in the file.
  EXPECT_EQ((std::vector<std::string>{"c", "b", "a"}),
            processor.accepted_names);
  EXPECT_EQ(3u, processor.Files().size());
}

// python3 zipfile writes the directory in the order of its file list;
// reversed, the last entry, past the 32 MiB release step, is read first.
// Nothing may be released before it has been read.
TEST_F(RawArchiveTest, ReversedDirectoryPastTheReleaseStep) {
  std::string path = dir_.Join("reversed.zip");
  // The 33 MiB entry comes first in the file, so "middle" and "deflated" lie beyond 32 MiB.
  // zipfile writes the directory on closing, after the list was reversed, so the reader starts at
  // the far end and comes to "big" last.
  std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "  z.writestr('big', b'b' * (33 << 20))\n"
      "  z.writestr('middle', b'in the middle')\n"
      "  z.writestr(zipfile.ZipInfo('deflated'), b'd' * 5000,\n"
      "             zipfile.ZIP_DEFLATED)\n"
      "  z.filelist.reverse()\n";
  WriteAll(dir_.Join("mk.py"), script);
  std::string output;
  ASSERT_EQ(0, RunShell("python3 " + ShellQuote(dir_.Join("mk.py")) + " " +
                            ShellQuote(path),
                        &output))
      << output;
  EXPECT_EQ(0, RunShell("unzip -tqq " + ShellQuote(path), &output)) << output;
  EXPECT_EQ(0, RunShell("zipinfo -1 " + ShellQuote(path), &output));
  // zipinfo lists names in directory order. If zipfile did not keep the reversed list, the test
  // would pass without trying the case, so it stops here.
  ASSERT_EQ("deflated\nmiddle\nbig\n", output) << "a reversed directory";
  CollectingProcessor processor;
  EXPECT_EQ("", ReadArchive(path, &processor));
  EXPECT_EQ((std::vector<std::string>{"deflated", "middle", "big"}),
            processor.accepted_names);
  // Sizes and CRC-32s: a mismatch must not print 33 MiB.
  std::map<std::string, std::string> summary;
  // Each entry shrinks to its size and CRC-32 as text; for "big" the size is 33 * 1,048,576 =
  // 34603008.
  for (const auto& file : processor.Files()) {
    summary[file.first] = std::to_string(file.second.size()) + " " +
                          std::to_string(zip_test::Crc32(file.second));
  }
  auto expect = [](const std::string& data) {
    return std::to_string(data.size()) + " " +
           std::to_string(zip_test::Crc32(data));
  };
  EXPECT_EQ((std::map<std::string, std::string>{
                {"big", expect(std::string(33 << 20, 'b'))},
                {"middle", expect("in the middle")},
                {"deflated", expect(std::string(5000, 'd'))}}),
            summary);
}

// A descriptor without signature whose CRC-32 happens to equal the
// signature: its length follows from the central directory's values, and
// the next entry is read where it lies.
TEST_F(RawArchiveTest, DescriptorWhoseCrcEqualsTheSignature) {
  // In little-endian order this value is the bytes "PK\x07\x08", the optional signature in front
  // of a data descriptor.
  const uint32_t kSignature = 0x08074b50;
  for (uint16_t method : {0, 8}) {
    SCOPED_TRACE(method);
    RawEntry a;
    a.name = "a";
    a.data = "forged: " + zip_test::ForgeCrcSuffix("forged: ", kSignature);
    ASSERT_EQ(kSignature, zip_test::Crc32(a.data));
    a.method = method;
    a.flags = 8;
    a.zero_local_sizes = true;
    // The size of the data as it stands in the archive, so `method` has to be set first. For the
    // stored round it equals the size of `data`.
    uint32_t csize = static_cast<uint32_t>(zip_test::StoredBytes(a).size());
    // The descriptor is 12 bytes: CRC-32, compressed size, uncompressed size. Taking its first
    // four bytes for a signature would make it 16 bytes long and reach 4 bytes into the local
    // header of "b".
    zip_test::PutU4(&a.descriptor, kSignature);  // The CRC-32, unsigned.
    zip_test::PutU4(&a.descriptor, csize);
    zip_test::PutU4(&a.descriptor, static_cast<uint32_t>(a.data.size()));
    RawEntry b;
    b.name = "b";
    b.data = "the next entry";
    std::string path = dir_.Join("forged.zip");
    WriteAll(path, BuildRawArchive({a, b}));
    std::string output;
    EXPECT_EQ(0, RunShell("unzip -tqq " + ShellQuote(path), &output)) << output;
    CollectingProcessor processor;
    EXPECT_EQ("", ReadArchive(path, &processor));
    EXPECT_EQ(
        (std::map<std::string, std::string>{{"a", a.data}, {"b", b.data}}),
        processor.Files());
  }
}

// Local headers beyond 4 GiB, whose offsets only a Zip64 extra field can
// hold. The archive is sparse: the 5 GiB before the far entry are a hole
// that no reader touches.
TEST_F(RawArchiveTest, Zip64LocalHeaderOffsetsBeyond4GiB) {
  const uint64_t kFar = 5ull << 30;
  std::string path = dir_.Join("far.zip");
  // A stored entry that needs version 4.5, the first with Zip64.
  auto fields = [](const std::string& name, const std::string& data,
                   uint16_t extra_length) {
    const uint32_t size = static_cast<uint32_t>(data.size());
    return zip_test::SharedHeaderFields{45,
                                        0,
                                        0,
                                        zip_test::Crc32(data),
                                        size,
                                        size,
                                        static_cast<uint16_t>(name.size()),
                                        extra_length};
  };
  // A local header does not record its own position, so even the far entry needs no Zip64 field
  // here. Only its directory record does.
  auto local = [&](const std::string& name, const std::string& data) {
    std::string header;
    zip_test::PutU4(&header, 0x04034b50);
    zip_test::PutSharedHeaderFields(&header, fields(name, data, 0));
    return header + name + data;
  };
  // An offset of 0xFFFFFFFF or more does not fit, as that value itself means "look in the Zip64
  // extra field". "near" at 0 keeps the plain form; "far" at 5368709120 gets the marker and the
  // extra field.
  auto central = [&](const std::string& name, const std::string& data,
                     uint64_t offset) {
    bool wide = offset >= 0xFFFFFFFFu;
    std::string header;
    zip_test::PutU4(&header, 0x02014b50);
    zip_test::PutU2(&header, 45);  // Version made by.
    // The extra length of 12 must match what is appended below: 2 bytes of field id, 2 of length
    // and 8 of offset. The sizes fit in 32 bits, so they are left out of the extra field.
    zip_test::PutSharedHeaderFields(&header, fields(name, data, wide ? 12 : 0));
    zip_test::PutU4(&header, 0);  // Comment length, disk.
    zip_test::PutU2(&header, 0);
    zip_test::PutU4(&header, 0);
    zip_test::PutU4(&header,
                    wide ? 0xFFFFFFFFu : static_cast<uint32_t>(offset));
    header += name;
    if (wide) {
      zip_test::PutU2(&header, 1);
      zip_test::PutU2(&header, 8);
      zip_test::PutU8(&header, offset);
    }
    return header;
  };
  const std::string near_data = "near the start";
  const std::string far_data = zip_test::PatternBytes(3000, 5);
  std::string far_entry = local("far", far_data);
  std::string directory =
      central("near", near_data, 0) + central("far", far_data, kFar);
  // The directory starts right behind the far entry. With a 30-byte header, a 3-byte name and 3000
  // bytes of data, that is 5368709120 + 3033 = 5368712153.
  uint64_t directory_offset = kFar + far_entry.size();
  std::string tail = directory;
  uint64_t zip64_end = directory_offset + directory.size();
  // The Zip64 end record. Its length field of 44 leaves out the signature and the length itself,
  // 12 of the record's 56 bytes. The entry counts, directory size and directory offset follow in
  // 64 bits.
  zip_test::PutU4(&tail, 0x06064b50);
  zip_test::PutU8(&tail, 44);
  zip_test::PutU2(&tail, 45);
  zip_test::PutU2(&tail, 45);
  zip_test::PutU4(&tail, 0);
  zip_test::PutU4(&tail, 0);
  zip_test::PutU8(&tail, 2);
  zip_test::PutU8(&tail, 2);
  zip_test::PutU8(&tail, directory.size());
  zip_test::PutU8(&tail, directory_offset);
  // The Zip64 locator, which has to stand directly before the ordinary end record. It gives the
  // position of the Zip64 end record, so `zip64_end` must be the exact file offset.
  zip_test::PutU4(&tail, 0x07064b50);
  zip_test::PutU4(&tail, 0);
  zip_test::PutU8(&tail, zip64_end);
  zip_test::PutU4(&tail, 1);
  // The ordinary end record. Its counts and directory size are real, but the offset is the marker
  // 0xFFFFFFFF, which sends a reader to the Zip64 record.
  zip_test::PutU4(&tail, 0x06054b50);
  zip_test::PutU4(&tail, 0);
  zip_test::PutU2(&tail, 2);
  zip_test::PutU2(&tail, 2);
  zip_test::PutU4(&tail, static_cast<uint32_t>(directory.size()));
  zip_test::PutU4(&tail, 0xFFFFFFFFu);
  zip_test::PutU2(&tail, 0);
  if (!zip_test::WriteAt(path, 0, local("near", near_data)) ||
      !zip_test::WriteAt(path, kFar, far_entry + tail)) {
    GTEST_SKIP() << "the file system cannot hold a sparse 5 GiB file";
  }
  std::string output;
  // unzip and zipfile vouch for the handmade archive first, so that a failure of the reader below
  // points to the reader and not to the bytes built here. `testzip` returns None when every
  // entry's checksum holds.
  EXPECT_EQ(0, RunShell("unzip -tqq " + ShellQuote(path), &output)) << output;
  EXPECT_EQ(0, RunShell("python3 -c 'import sys, zipfile; "
                        "z = zipfile.ZipFile(sys.argv[1]); "
                        "assert z.testzip() is None; "
                        "assert z.getinfo(\"far\").header_offset == 5 << 30' " +
                            ShellQuote(path),
                        &output))
      << output;
  CollectingProcessor processor;
  EXPECT_EQ("", ReadArchive(path, &processor));
  EXPECT_EQ((std::map<std::string, std::string>{{"near", near_data},
                                                {"far", far_data}}),
            processor.Files());
}

TEST_F(RawArchiveTest, CalculateOutputLength) {
  std::vector<RawEntry> entries = TwoEntries();
  std::string bytes = BuildRawArchive(entries);
  std::string path = dir_.Join("len.zip");
  WriteAll(path, bytes);
  size_t b_compressed = zip_test::RawDeflate(entries[1].data).size();

  // Calls the base class only to record the name and ignores its answer: "a" is accepted and "b"
  // refused.
  struct OnlyA : CollectingProcessor {
    bool Accept(const char* name, unsigned int a) override {
      CollectingProcessor::Accept(name, a);
      return std::string(name) == "a";
    }
  } processor;
  std::unique_ptr<ZipExtractor> extractor(
      ZipExtractor::Create(path.c_str(), &processor));
  ASSERT_NE(nullptr, extractor);
  EXPECT_EQ(bytes.size(), extractor->GetSize());
  // The estimate is the archive without the data of either entry, plus the uncompressed size of
  // what was accepted. For "a" 5 stored bytes go and 5 come back; for "b" the deflated bytes go
  // and nothing is added.
  EXPECT_EQ(bytes.size() - 5 - b_compressed + 5,
            extractor->CalculateOutputLength());
  // The walk did not move the reader: both entries are still read.
  EXPECT_EQ(0, extractor->ProcessAll());
  // CalculateOutputLength also asks Accept about each entry, so both names appear once for the
  // estimate and once for ProcessAll.
  EXPECT_EQ((std::vector<std::string>{"a", "b", "a", "b"}),
            processor.accepted_names);
  extractor->Reset();
  // Cleared so that the count below covers only the pass after Reset, which must hand out "a"
  // again and still leave out "b".
  processor.entries.clear();
  EXPECT_EQ(0, extractor->ProcessAll());
  EXPECT_EQ(1u, processor.entries.size());
}

}  // namespace
