// Tests of the reader's refusals: unsupported entries get their documented
// texts, and malformed or lying archives (sizes and offsets outside the
// file, truncated structures, impossible directories) end in an error, never
// in a read outside the mapping. The sanitizer build turns any such read
// into a failure.
#include <errno.h>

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
                    "zlib returned error code -3 during inflate.\n"});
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
  CollectingProcessor processor;
  EXPECT_EQ(
      "Premature end of file (at offset 94, state=data_descriptor); "
      "expected 12 more bytes but found 4.\n",
      ReadBytes(local + central + end, &processor));
}

// After the memory behind the cursor was released, a second pass cannot
// read it again: Reset then fails cleanly instead of touching unmapped
// memory; a lying offset pointing back into released memory fails too.
TEST_F(ErrorsTest, ReleasedMemoryIsNeverRead) {
  std::vector<RawEntry> entries;
  for (int i = 0; i < 5; ++i) {
    entries.push_back(Stored("e" + std::to_string(i),
                             std::string(20 * 1024 * 1024, 'a' + i)));
  }
  std::string path = dir_.Join("big.zip");
  WriteAll(path, BuildRawArchive(entries));
  CollectingProcessor processor(false);
  std::unique_ptr<ZipExtractor> extractor(
      ZipExtractor::Create(path.c_str(), &processor));
  ASSERT_NE(nullptr, extractor);
  EXPECT_EQ(0, extractor->ProcessAll());
  EXPECT_EQ(5u, processor.accepted_names.size());
  extractor->Reset();
  EXPECT_EQ(-1, extractor->ProcessAll());
  EXPECT_EQ(std::string("Cannot read file e0 again: its memory was already "
                        "released.\n"),
            extractor->GetError());

  // The last entry claims to live at offset 0, long released.
  entries.back().central_offset = 0;
  WriteAll(path, BuildRawArchive(entries));
  CollectingProcessor all(false);
  extractor.reset(ZipExtractor::Create(path.c_str(), &all));
  ASSERT_NE(nullptr, extractor);
  EXPECT_EQ(-1, extractor->ProcessAll());
  EXPECT_EQ(std::string("Cannot read file e4 again: its memory was already "
                        "released.\n"),
            extractor->GetError());
}

}  // namespace
