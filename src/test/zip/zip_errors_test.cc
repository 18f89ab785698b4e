// Tests of the reader's refusals: unsupported entries get their documented
// texts, and malformed or lying archives (sizes and offsets outside the
// file, truncated structures, impossible directories) end in an error, never
// in a read outside the mapping. The sanitizer build turns any such read
// into a failure.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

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
using zip_test::ScopedTempDir;
using zip_test::WriteAll;

RawEntry Stored(const std::string& name, const std::string& data) {
  RawEntry e;
  e.name = name;
  e.data = data;
  return e;
}

RawEntry Deflated(const std::string& name, const std::string& data) {
  RawEntry e = Stored(name, data);
  e.method = 8;
  return e;
}

struct ErrorRow {
  const char* label;
  std::string bytes;
  std::string error;  // Expected GetError() after ProcessAll.
};

std::vector<ErrorRow> EntryErrorRows() {
  std::vector<ErrorRow> rows;
  {
    RawEntry e = Stored("enc", "secret");
    e.flags = 1;
    rows.push_back({"encrypted", BuildRawArchive({e}),
                    "Unsupported value (0x0001) in general purpose bit "
                    "flag.\n"});
  }
  {
    RawEntry e = Stored("bz", "data");
    e.method = 12;
    rows.push_back({"bzip2", BuildRawArchive({e}),
                    "Unsupported compression method (12).\n"});
  }
  {
    RawEntry e = Stored("x", "12345");
    e.local_usize = 4;
    rows.push_back({"local size disagrees", BuildRawArchive({e}),
                    "central directory and file header inconsistent\n"});
  }
  {
    RawEntry e = Stored("x", "12345");
    e.local_csize = 4;
    e.central_csize = 4;
    rows.push_back({"stored sizes differ", BuildRawArchive({e}),
                    "compressed size != uncompressed size, although the "
                    "file is uncompressed.\n"});
  }
  {
    RawEntry e = Stored("x", "12345");
    e.local_signature = 0x01020304;
    rows.push_back({"bad local signature", BuildRawArchive({e}),
                    "local file header signature for file x not found\n"});
  }
  {
    std::string bytes = BuildRawArchive({Stored("x", "12345")});
    size_t central = bytes.find("PK\x01\x02");
    bytes[central + 2] = 9;
    rows.push_back({"bad central signature", bytes,
                    "invalid central file header signature: 0x2094b50\n"});
  }
  {
    RawEntry e = Stored("x", "12345");
    e.central_offset = 0x7fffffff;
    rows.push_back({"local offset beyond file", BuildRawArchive({e}),
                    "local file header signature for file x not found\n"});
  }
  {
    // Sizes that claim more data than the file holds.
    RawEntry e = Stored("x", "12345");
    e.local_csize = 0x7ffffff0;
    e.local_usize = 0x7ffffff0;
    e.central_csize = 0x7ffffff0;
    e.central_usize = 0x7ffffff0;
    std::string bytes = BuildRawArchive({e});
    rows.push_back({"stored data past end", bytes,
                    "Premature end of file (at offset 31, state=file_data); "
                    "expected 2147483632 more bytes but found " +
                        std::to_string(bytes.size() - 31) + ".\n"});
  }
  {
    // Two directory records naming one local entry: the shape of a zip
    // bomb, which would inflate the same bytes once per record.
    RawEntry again = Stored("a", "12345");
    again.central_offset = 0;
    rows.push_back({"entries overlap",
                    BuildRawArchive({Stored("a", "12345"), again}),
                    "file a overlaps another entry\n"});
  }
  {
    // Garbage instead of deflate data.
    RawEntry e = Stored("g", std::string("\xff\xff\xff\xff\xff\xff", 6));
    e.method = 8;
    std::string bytes = BuildRawArchive({e});
    // Overwrite the stored (deflated) bytes with an invalid block type.
    size_t data = 30 + 1;
    std::string stream = zip_test::RawDeflate(e.data);
    for (size_t i = 0; i < stream.size(); ++i) bytes[data + i] = '\xff';
    rows.push_back({"invalid deflate", bytes,
                    "zlib returned error code -3 during inflate.\nfile g is "
                    "corrupt: its compressed data cannot be inflated\n"});
  }
  return rows;
}

// Entries whose data does not match what the central directory declares.
// None of them may reach the processor.
std::vector<ErrorRow> DataMismatchRows() {
  std::vector<ErrorRow> rows;
  const std::string data = zip_test::PatternBytes(100000, 8);
  {
    // Declared as 100 bytes, inflates to 64 MiB: inflation stops at 101.
    RawEntry e = Deflated("bomb", std::string(64 << 20, '\0'));
    e.local_usize = 100;
    e.central_usize = 100;
    rows.push_back({"inflates past its size", BuildRawArchive({e}),
                    "file bomb is corrupt: it inflates to more than the 100 "
                    "bytes the central directory declares\n"});
  }
  {
    // Beyond what the inflate buffer can hold (and what the writer makes):
    // refused before inflating.
    RawEntry e = Deflated("huge", data);
    e.local_usize = 0xFFFFFFFFu;
    e.central_usize = 0xFFFFFFFFu;
    rows.push_back({"declares 4 GiB - 1", BuildRawArchive({e}),
                    "pakt does not support decompressing files larger than "
                    "4095MB.\nfile huge declares 4294967295 bytes\n"});
  }
  {
    // A claim of more than 2 GiB is inflated, but its buffer grows only as
    // far as the data really goes.
    RawEntry e = Deflated("claims", data);
    e.local_usize = 0x90000000u;
    e.central_usize = 0x90000000u;
    rows.push_back({"declares more than 2 GiB", BuildRawArchive({e}),
                    "file claims is corrupt: it inflates to 100000 bytes, "
                    "but the central directory declares 2415919104\n"});
  }
  {
    RawEntry e = Deflated("short", data);
    e.local_usize = data.size() + 10;
    e.central_usize = data.size() + 10;
    rows.push_back({"inflates short of its size", BuildRawArchive({e}),
                    "file short is corrupt: it inflates to 100000 bytes, but "
                    "the central directory declares 100010\n"});
  }
  {
    RawEntry e = Deflated("padded", data);
    size_t csize = zip_test::RawDeflate(data).size();
    e.local_csize = csize + 4;
    e.central_csize = csize + 4;
    e.descriptor = "pad!";
    rows.push_back({"compressed size too large", BuildRawArchive({e}),
                    "file padded is corrupt: its compressed data takes " +
                        std::to_string(csize) +
                        " bytes, but the central directory "
                        "declares " +
                        std::to_string(csize + 4) + "\n"});
  }
  for (uint16_t method : {0, 8}) {
    RawEntry e = Stored("crc", data);
    e.method = method;
    e.central_crc = zip_test::Crc32(data) ^ 1;
    char expected[200];
    snprintf(expected, sizeof(expected),
             "file crc is corrupt: its CRC-32 is 0x%08x, but the central "
             "directory declares 0x%08x\n",
             zip_test::Crc32(data), zip_test::Crc32(data) ^ 1);
    rows.push_back(
        {method == 0 ? "stored CRC-32 wrong" : "deflated CRC-32 wrong",
         BuildRawArchive({Stored("fine", "x"), e}), expected});
  }
  return rows;
}

class ErrorsTest : public ::testing::Test {
 protected:
  std::string ReadBytes(const std::string& bytes,
                        CollectingProcessor* processor,
                        bool* created = nullptr) {
    std::string path = dir_.Join("bad.zip");
    WriteAll(path, bytes);
    testing::internal::CaptureStderr();
    std::unique_ptr<ZipExtractor> extractor(
        ZipExtractor::Create(path.c_str(), processor));
    stderr_ = testing::internal::GetCapturedStderr();
    if (created != nullptr) *created = extractor != nullptr;
    if (extractor == nullptr) return "Create failed";
    if (extractor->ProcessAll() == 0) return "";
    const char* error = extractor->GetError();
    return error != nullptr ? error : "no error text";
  }
  ScopedTempDir dir_;
  std::string stderr_;
};

TEST_F(ErrorsTest, UnsupportedAndCorruptEntries) {
  for (const ErrorRow& row : EntryErrorRows()) {
    CollectingProcessor processor;
    EXPECT_EQ(row.error, ReadBytes(row.bytes, &processor)) << row.label;
  }
}

TEST_F(ErrorsTest, DataThatDisagreesWithTheDirectoryIsRefused) {
  for (const ErrorRow& row : DataMismatchRows()) {
    CollectingProcessor processor;
    EXPECT_EQ(row.error, ReadBytes(row.bytes, &processor)) << row.label;
    for (const zip_test::Entry& e : processor.entries) {
      EXPECT_EQ("fine", e.name) << row.label << ": handed out";
    }
  }
}

// A directory record pointing into an entry already read is refused before
// its data is read again, so overlapping records cannot multiply the work.
TEST_F(ErrorsTest, OverlappingEntryIsNotReadTwice) {
  RawEntry a = Deflated("a", zip_test::PatternBytes(1 << 20, 3));
  RawEntry again = a;
  again.name = "again";
  again.central_offset = 0;
  CollectingProcessor processor;
  EXPECT_EQ("file again overlaps another entry\n",
            ReadBytes(BuildRawArchive({a, again}), &processor));
  ASSERT_EQ(1u, processor.entries.size());
  EXPECT_EQ("a", processor.entries[0].name);
}

// A CRC-32 of 0 is a checksum like any other; turning the check off reads
// an entry whose CRC-32 is wrong, but never one of the wrong size.
TEST_F(ErrorsTest, CrcOfZeroAndTheCrcSwitch) {
  const std::string zero_crc("\x9d\x0a\xd9\x6d", 4);
  ASSERT_EQ(0u, zip_test::Crc32(zero_crc));
  RawEntry wrong = Stored("wrong", "data");
  wrong.central_crc = 12345;
  RawEntry deflated_zero = Deflated("deflated-zero", zero_crc);
  std::string path = dir_.Join("crc.zip");
  WriteAll(path, BuildRawArchive({Stored("zero", zero_crc), deflated_zero}));
  CollectingProcessor processor;
  EXPECT_EQ("", zip_test::ReadArchive(path, &processor));
  EXPECT_EQ(2u, processor.entries.size());

  struct Row {
    bool check;
    RawEntry entry;
    std::string error;
  } rows[] = {
      {true, wrong,
       "file wrong is corrupt: its CRC-32 is 0x" +
           [] {
             char hex[16];
             snprintf(hex, sizeof(hex), "%08x", zip_test::Crc32("data"));
             return std::string(hex);
           }() +
           ", but the central directory declares 0x00003039\n"},
      {false, wrong, ""},
      {false,
       [] {
         RawEntry e = Deflated("short", "abc");
         e.local_usize = 4;
         e.central_usize = 4;
         return e;
       }(),
       "file short is corrupt: it inflates to 3 bytes, but the central "
       "directory declares 4\n"},
  };
  for (const Row& row : rows) {
    WriteAll(path, BuildRawArchive({row.entry}));
    CollectingProcessor one;
    std::unique_ptr<ZipExtractor> extractor(
        ZipExtractor::Create(path.c_str(), &one));
    ASSERT_NE(nullptr, extractor);
    extractor->SetCrcCheck(row.check);
    int result = extractor->ProcessAll();
    EXPECT_EQ(row.error.empty() ? 0 : -1, result) << row.entry.name;
    EXPECT_EQ(row.error, result == 0 ? "" : extractor->GetError())
        << row.entry.name;
  }
}

// Info-ZIP's archive with 16 bytes flipped inside a deflated entry's data:
// the damage is found whatever the flipped bytes decode to, and the entry
// is named.
TEST_F(ErrorsTest, FlippedBytesInAToolsArchiveAreFound) {
  ASSERT_EQ(0, mkdir(dir_.Join("in").c_str(), 0755));
  WriteAll(dir_.Join("in/server.jar"), zip_test::PatternBytes(200000, 12));
  WriteAll(dir_.Join("in/key"), "0123456789abcdef0123456789abcdef");
  std::string path = dir_.Join("tool.zip");
  std::string output;
  ASSERT_EQ(0,
            zip_test::RunShell("cd " + zip_test::ShellQuote(dir_.Join("in")) +
                                   " && zip -q " + zip_test::ShellQuote(path) +
                                   " server.jar key",
                               &output))
      << output;
  std::string good = zip_test::ReadAll(path);
  size_t data_start = 30 + strlen("server.jar");
  for (size_t at : {data_start + 100, data_start + 20000, data_start + 60000}) {
    std::string bad = good;
    for (size_t i = 0; i < 16; ++i)
      bad[at + i] = static_cast<char>(~bad[at + i]);
    CollectingProcessor processor;
    std::string error = ReadBytes(bad, &processor);
    EXPECT_NE(std::string::npos, error.find("file server.jar is corrupt"))
        << at << ": " << error;
    EXPECT_TRUE(processor.entries.empty()) << at;
  }
}

// An archive with bytes cut out anywhere before its end record either reads
// or fails cleanly; none of them makes the reader leave the file.
TEST_F(ErrorsTest, DamagedArchivesFailCleanly) {
  RawEntry d = Stored("dd", "descriptor follows");
  d.flags = 8;
  d.zero_local_sizes = true;
  d.descriptor = std::string("PK\x07\x08", 4) + std::string(12, '\0');
  std::string bytes = BuildRawArchive(
      {Stored("a", "first"), Deflated("b", zip_test::PatternBytes(600, 6)), d});
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    // Drop bytes at `cut`, keeping the end record intact so that the reader
    // gets past the search.
    for (size_t drop : {size_t{1}, size_t{7}, size_t{100}}) {
      if (cut + drop > bytes.size() - 22) continue;
      std::string damaged = bytes.substr(0, cut) + bytes.substr(cut + drop);
      CollectingProcessor processor;
      ReadBytes(damaged, &processor);
    }
  }
}

TEST_F(ErrorsTest, ImpossibleCentralDirectoryIsRejected) {
  std::vector<RawEntry> entries = {Stored("a", "first")};
  struct Row {
    const char* label;
    RawArchiveOptions options;
  } rows[4];
  rows[0].label = "directory larger than the file";
  rows[0].options.central_size = 0x7fffffff;
  rows[1].label = "offset beyond directory position";
  rows[1].options.central_offset = 0x7fffffff;
  rows[2].label = "directory size lies slightly";
  rows[2].options.central_size = 1000;
  rows[3].label = "offset lies slightly";
  rows[3].options.central_offset = 100;
  for (const Row& row : rows) {
    CollectingProcessor processor;
    bool created = true;
    std::string error =
        ReadBytes(BuildRawArchive(entries, row.options), &processor, &created);
    EXPECT_NE("", error) << row.label;
    if (!created) {
      EXPECT_EQ("Cannot find central directory\n", stderr_) << row.label;
    }
  }
}

TEST_F(ErrorsTest, MultiDiskArchivesAreRefused) {
  RawArchiveOptions disk;
  disk.disk = 1;
  RawArchiveOptions counts;
  counts.entries_this_disk = 0;
  for (const RawArchiveOptions& options : {disk, counts}) {
    CollectingProcessor processor;
    errno = 0;
    EXPECT_EQ(
        "Create failed",
        ReadBytes(BuildRawArchive({Stored("a", "b")}, options), &processor));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(
        "multi-disk JAR files are not supported\nCannot find central "
        "directory\n",
        stderr_);
  }
}

// Lying entry counts do not matter: the directory is walked to its end.
TEST_F(ErrorsTest, LyingEntryCountsAreIgnored) {
  RawArchiveOptions options;
  options.entries_this_disk = 7;
  options.entries_total = 7;
  CollectingProcessor processor;
  EXPECT_EQ("", ReadBytes(BuildRawArchive({Stored("a", "1"), Stored("b", "2")},
                                          options),
                          &processor));
  EXPECT_EQ(2u, processor.entries.size());
}

// Hostile overlap: an entry's data covers the directory and most of the
// end record, so its data descriptor would run past the end of the file.
TEST_F(ErrorsTest, DataDescriptorPastEnd) {
  const uint32_t kData = 30 + 46 + 22 - 30 - 4;
  std::string local;
  zip_test::PutU4(&local, 0x04034b50);
  zip_test::PutU2(&local, 20);
  zip_test::PutU2(&local, 8);  // Data descriptor follows.
  zip_test::PutU2(&local, 0);
  zip_test::PutU4(&local, 0);
  zip_test::PutU4(&local, 0);
  zip_test::PutU4(&local, kData);
  zip_test::PutU4(&local, kData);
  zip_test::PutU4(&local, 0);  // Name and extra lengths.
  std::string central;
  zip_test::PutU4(&central, 0x02014b50);
  central += std::string(16, '\0');
  zip_test::PutU4(&central, kData);
  zip_test::PutU4(&central, kData);
  central += std::string(14, '\0');  // Lengths, disk, internal, external.
  zip_test::PutU4(&central, 0);      // Local header offset.
  std::string end;
  zip_test::PutU4(&end, 0x06054b50);
  zip_test::PutU4(&end, 0);
  zip_test::PutU2(&end, 1);
  zip_test::PutU2(&end, 1);
  zip_test::PutU4(&end, 46);
  zip_test::PutU4(&end, 30);
  zip_test::PutU2(&end, 0);
  // Skipped data is not checked, so the reader gets as far as the
  // descriptor.
  CollectingProcessor processor(false);
  EXPECT_EQ(
      "Premature end of file (at offset 94, state=data_descriptor); "
      "expected 12 more bytes but found 4.\n",
      ReadBytes(local + central + end, &processor));
}

// Memory released while walking a large archive is mapped in again on
// demand: a second pass after Reset reads every entry in full, and a
// lying offset pointing back at an entry already read is refused as an
// overlap, not read twice.
TEST_F(ErrorsTest, ReleasedMemoryIsReadAgainAfterReset) {
  std::vector<RawEntry> entries;
  for (int i = 0; i < 5; ++i) {
    entries.push_back(Stored("e" + std::to_string(i),
                             std::string(20 * 1024 * 1024, 'a' + i)));
  }
  std::string path = dir_.Join("big.zip");
  WriteAll(path, BuildRawArchive(entries));
  // Keeps the size and the distinct bytes of each entry, not 100 MiB.
  struct Summary : devtools_pakt::ZipExtractorProcessor {
    bool Accept(const char*, unsigned int) override { return true; }
    void Process(const char* name, unsigned int, const unsigned char* data,
                 size_t size) override {
      std::string seen;
      for (size_t i = 0; i < size; i += 4096) {
        if (seen.find(static_cast<char>(data[i])) == std::string::npos) {
          seen += static_cast<char>(data[i]);
        }
      }
      lines.push_back(std::string(name) + ":" + std::to_string(size) + ":" +
                      seen);
    }
    std::vector<std::string> lines;
  } processor;
  std::unique_ptr<ZipExtractor> extractor(
      ZipExtractor::Create(path.c_str(), &processor));
  ASSERT_NE(nullptr, extractor);
  EXPECT_EQ(0, extractor->ProcessAll());
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) {
    expected.push_back("e" + std::to_string(i) +
                       ":20971520:" + std::string(1, 'a' + i));
  }
  EXPECT_EQ(expected, processor.lines);
  extractor->Reset();
  processor.lines.clear();
  EXPECT_EQ(0, extractor->ProcessAll()) << extractor->GetError();
  EXPECT_EQ(expected, processor.lines);

  // The last entry claims to live at offset 0, where e0 was read.
  entries.back().central_offset = 0;
  WriteAll(path, BuildRawArchive(entries));
  CollectingProcessor all(false);
  extractor.reset(ZipExtractor::Create(path.c_str(), &all));
  ASSERT_NE(nullptr, extractor);
  EXPECT_EQ(-1, extractor->ProcessAll());
  EXPECT_EQ(std::string("file e4 overlaps another entry\n"),
            extractor->GetError());
}

}  // namespace
