// Tests of the zip writer: its archives must satisfy other tools (unzip -t,
// zipinfo, python3 zipfile, jar) as well as our reader, including a Zip64
// archive of more than 65,535 entries; and it must refuse to write beyond
// the size reserved for it.
#include <string.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/test/zip/zip_test_util.h"
#include "zip/zip.h"
#include "zip/zlib_client.h"

namespace {

using devtools_pakt::ZipBuilder;
using zip_test::CollectingProcessor;
using zip_test::ReadAll;
using zip_test::ReadArchive;
using zip_test::RunShell;
using zip_test::ScopedTempDir;
using zip_test::ShellQuote;
using zip_test::WriteAll;

// Adds an entry holding `data`; returns FinishFile's result.
int AddEntry(ZipBuilder* builder, const std::string& name,
             const std::string& data, bool compress,
             unsigned int attributes = 0) {
  unsigned char* out = builder->NewFile(name.c_str(), attributes);
  if (out == nullptr) return -2;
  if (data.size() > builder->GetRemainingCapacity()) return -3;
  memcpy(out, data.data(), data.size());
  return builder->FinishFile(data.size(), compress, true);
}

class WriterTest : public ::testing::Test {
 protected:
  // unzip -t, python's testzip and jar tf accept the archive at `path_`
  // and list exactly `names`.
  void ExpectOtherToolsList(const std::vector<std::string>& names) {
    std::string expected;
    for (const std::string& name : names) expected += name + "\n";
    std::string output;
    EXPECT_EQ(0, RunShell("unzip -tqq " + ShellQuote(path_), &output))
        << output;
    EXPECT_EQ(0, RunShell("python3 -c 'import sys, zipfile; "
                          "z = zipfile.ZipFile(sys.argv[1]); "
                          "assert z.testzip() is None; "
                          "print(\"\\n\".join(z.namelist()))' " +
                              ShellQuote(path_),
                          &output));
    EXPECT_EQ(expected, output);
    EXPECT_EQ(0, RunShell("jar tf " + ShellQuote(path_), &output));
    EXPECT_EQ(expected, output);
  }
  ScopedTempDir dir_;
  std::string path_ = dir_.Join("out.zip");
};

TEST_F(WriterTest, ArchiveSatisfiesOtherTools) {
  std::map<std::string, std::string> files = {
      {"first.jar", zip_test::PatternBytes(100000, 1)},
      {"stored.txt", "kept as it is"},
      {"random.bin", zip_test::RandomBytes(50000, 2)},
      {"empty", ""},
      {"dir/nested.txt", zip_test::PatternBytes(3000, 3)}};
  std::unique_ptr<ZipBuilder> builder(
      ZipBuilder::Create(path_.c_str(), 1 << 20));
  ASSERT_NE(nullptr, builder);
  ASSERT_EQ(0, AddEntry(builder.get(), "first.jar", files["first.jar"], true));
  ASSERT_EQ(0,
            AddEntry(builder.get(), "stored.txt", files["stored.txt"], false));
  ASSERT_EQ(0,
            AddEntry(builder.get(), "random.bin", files["random.bin"], true));
  ASSERT_EQ(0, builder->WriteEmptyFile("empty"));
  ASSERT_EQ(0, AddEntry(builder.get(), "dir/", "", false, 0x10));
  ASSERT_EQ(0, AddEntry(builder.get(), "dir/nested.txt",
                        files["dir/nested.txt"], true));
  EXPECT_EQ(6, builder->GetNumberFiles());
  ASSERT_EQ(0, builder->Finish());
  EXPECT_EQ(ReadAll(path_).size(), builder->GetSize());
  EXPECT_EQ(0, builder->Finish()) << "a second Finish does nothing";
  builder.reset();

  std::string output;
  EXPECT_EQ(0, RunShell("unzip -t " + ShellQuote(path_), &output)) << output;
  EXPECT_EQ(0, RunShell("zipinfo " + ShellQuote(path_), &output)) << output;
  EXPECT_NE(std::string::npos, output.find("defN")) << output;
  EXPECT_NE(std::string::npos, output.find("stor")) << output;
  EXPECT_EQ(0, RunShell("jar tf " + ShellQuote(path_), &output)) << output;
  EXPECT_EQ("first.jar\nstored.txt\nrandom.bin\nempty\ndir/\ndir/nested.txt\n",
            output);
  std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "  assert i.date_time == (1980, 1, 1, 0, 0, 0), i.date_time\n"
      "  assert i.compress_type == (8 if i.filename in ('first.jar', "
      "'dir/nested.txt') else 0), i.filename\n"
      "  if not i.is_dir():\n"
      "    open(sys.argv[2] + '/' + i.filename.replace('/', '_'), "
      "'wb').write(z.read(i))\n";
  WriteAll(dir_.Join("check.py"), script);
  ASSERT_EQ(0,
            RunShell("mkdir " + ShellQuote(dir_.Join("py")) + " && python3 " +
                         ShellQuote(dir_.Join("check.py")) + " " +
                         ShellQuote(path_) + " " + ShellQuote(dir_.Join("py")),
                     &output))
      << output;
  for (const auto& f : files) {
    std::string flat = f.first;
    for (char& c : flat) c = c == '/' ? '_' : c;
    EXPECT_EQ(f.second, ReadAll(dir_.Join("py/" + flat))) << f.first;
  }
  CollectingProcessor processor;
  EXPECT_EQ("", ReadArchive(path_, &processor));
  EXPECT_EQ(files, processor.Files());
  EXPECT_EQ(0x10u, processor.entries[4].attributes);
}

TEST_F(WriterTest, IncompressibleEntryIsStoredUnchanged) {
  std::string data = zip_test::RandomBytes(4096, 7);
  std::unique_ptr<ZipBuilder> builder(ZipBuilder::Create(path_.c_str(), 10000));
  ASSERT_NE(nullptr, builder);
  ASSERT_EQ(0, AddEntry(builder.get(), "r", data, true));
  ASSERT_EQ(0, builder->Finish());
  std::string bytes = ReadAll(path_);
  EXPECT_EQ(0, bytes[8]) << "method stored";
  EXPECT_EQ(data, bytes.substr(31, data.size()));
}

TEST_F(WriterTest, EmptyArchiveIsOneEndRecord) {
  std::unique_ptr<ZipBuilder> builder(ZipBuilder::Create(path_.c_str(), 28));
  ASSERT_NE(nullptr, builder);
  ASSERT_EQ(0, builder->Finish());
  EXPECT_EQ(std::string("PK\x05\x06", 4) + std::string(18, '\0'),
            ReadAll(path_));
}

// More than 65,535 entries need the Zip64 end record and locator; the
// classic record carries 0xFFFF counts.
TEST_F(WriterTest, ManyEntriesGetZip64EndRecords) {
  const int kEntries = 70000;
  std::unique_ptr<ZipBuilder> builder(
      ZipBuilder::Create(path_.c_str(), kEntries * (88 + 2 * 6 + 1) + 28));
  ASSERT_NE(nullptr, builder);
  char name[16];
  for (int i = 0; i < kEntries; ++i) {
    snprintf(name, sizeof(name), "%06d", i);
    ASSERT_EQ(
        0, AddEntry(builder.get(), name, std::string(1, 'a' + i % 26), false))
        << i;
  }
  ASSERT_EQ(0, builder->Finish());
  builder.reset();
  std::string bytes = ReadAll(path_);
  ASSERT_GT(bytes.size(), 98u);
  std::string tail = bytes.substr(bytes.size() - 98);
  EXPECT_EQ(std::string("PK\x06\x06", 4), tail.substr(0, 4));
  EXPECT_EQ(std::string("PK\x06\x07", 4), tail.substr(56, 4));
  EXPECT_EQ(std::string("PK\x05\x06\0\0\0\0\xff\xff\xff\xff", 12),
            tail.substr(76, 12));

  std::string output;
  EXPECT_EQ(0, RunShell("unzip -tqq " + ShellQuote(path_), &output)) << output;
  for (const char* lister : {"zipinfo -1", "jar tf"}) {
    EXPECT_EQ(
        0, RunShell(std::string(lister) + " " + ShellQuote(path_) + " | wc -l",
                    &output));
    EXPECT_EQ("70000\n", output) << lister;
  }
  EXPECT_EQ(0, RunShell("python3 -c 'import sys, zipfile; "
                        "z = zipfile.ZipFile(sys.argv[1]); "
                        "assert len(z.infolist()) == 70000; "
                        "assert z.read(\"069999\") == b\"h\"' " +
                            ShellQuote(path_),
                        &output))
      << output;
  CollectingProcessor processor;
  EXPECT_EQ("", ReadArchive(path_, &processor));
  ASSERT_EQ(static_cast<size_t>(kEntries), processor.entries.size());
  EXPECT_EQ("069999", processor.entries.back().name);
}

// A refused entry is dropped, never listed as an empty one, and its room
// is free again.
TEST_F(WriterTest, WritesBeyondTheReservationAreRefused) {
  // Room for one header, the directory and end record, and 10 bytes.
  const unsigned long long kSize = 30 + 1 + 46 + 1 + 22 + 10;
  std::unique_ptr<ZipBuilder> builder(ZipBuilder::Create(path_.c_str(), kSize));
  ASSERT_NE(nullptr, builder);
  ASSERT_NE(nullptr, builder->NewFile("a", 0));
  EXPECT_EQ(10u, builder->GetRemainingCapacity());
  EXPECT_EQ(-1, builder->FinishFile(11, false, false));
  EXPECT_NE(nullptr, builder->GetError());
  EXPECT_EQ(0, builder->GetNumberFiles()) << "the refused entry is dropped";
  EXPECT_EQ(0u, builder->GetSize());
  ASSERT_EQ(0, AddEntry(builder.get(), "b", "0123456789", false));
  EXPECT_EQ(nullptr, builder->NewFile("c", 0)) << "no room for a header";
  EXPECT_NE(nullptr, strstr(builder->GetError(), "No room for c"));
  EXPECT_EQ(-1, builder->WriteEmptyFile("d"));
  ASSERT_EQ(0, builder->Finish());
  EXPECT_EQ(nullptr, builder->NewFile("late", 0)) << "finished";
  ExpectOtherToolsList({"b"});
}

// An entry started and never finished (its input could not be read) has
// no known length: the next entry or Finish drops it.
TEST_F(WriterTest, UnfinishedEntriesAreDropped) {
  std::unique_ptr<ZipBuilder> builder(ZipBuilder::Create(path_.c_str(), 2000));
  ASSERT_NE(nullptr, builder);
  ASSERT_EQ(0, AddEntry(builder.get(), "a", "first", true));
  unsigned char* half = builder->NewFile("half-read", 0);
  ASSERT_NE(nullptr, half);
  memcpy(half, "partial", 7);
  ASSERT_EQ(0, AddEntry(builder.get(), "c", "third", false));
  ASSERT_NE(nullptr, builder->NewFile("never-finished", 0));
  ASSERT_EQ(0, builder->Finish());
  builder.reset();
  ExpectOtherToolsList({"a", "c"});
  CollectingProcessor processor;
  EXPECT_EQ("", ReadArchive(path_, &processor));
  EXPECT_EQ(
      (std::map<std::string, std::string>{{"a", "first"}, {"c", "third"}}),
      processor.Files());
}

// An entry whose local header lies beyond 4 GiB gets a Zip64 offset in
// the directory, and the archive the Zip64 end records. The 4 GiB before
// it are one stored entry the test never writes (a hole in the file) nor
// reads, so it costs no time, only a reservation on disk.
TEST_F(WriterTest, EntriesBeyond4GiBGetZip64Offsets) {
  const size_t kHole = 0xFFFFFF00u;
  const unsigned long long kSize = kHole + 100000ull;
  if (zip_test::FreeBytes(dir_.path()) < 3 * kSize) {
    GTEST_SKIP() << "not enough room for a 4 GiB reservation";
  }
  std::unique_ptr<ZipBuilder> builder(ZipBuilder::Create(path_.c_str(), kSize));
  ASSERT_NE(nullptr, builder);
  ASSERT_EQ(0, AddEntry(builder.get(), "first", "at the start", false));
  ASSERT_NE(nullptr, builder->NewFile("hole", 0));
  ASSERT_EQ(0, builder->FinishFile(kHole, false, false));
  // Entries must stay below 4 GiB, so a second one carries "after" past.
  ASSERT_EQ(0, AddEntry(builder.get(), "pad", std::string(1000, 'p'), false));
  const std::string after = zip_test::PatternBytes(5000, 9);
  ASSERT_EQ(0, AddEntry(builder.get(), "after", after, true));
  ASSERT_EQ(0, builder->Finish());
  builder.reset();

  std::string output;
  EXPECT_EQ(0, RunShell("python3 -c 'import sys, zipfile; "
                        "z = zipfile.ZipFile(sys.argv[1]); "
                        "i = z.getinfo(\"after\"); "
                        "assert i.header_offset > 2**32, i.header_offset; "
                        "assert z.read(\"first\") == b\"at the start\"; "
                        "assert len(z.read(i)) == 5000' " +
                            ShellQuote(path_),
                        &output))
      << output;
  EXPECT_EQ(0, RunShell("unzip -tqq " + ShellQuote(path_) + " first pad after",
                        &output))
      << output;
  EXPECT_EQ(0, RunShell("jar tf " + ShellQuote(path_), &output));
  EXPECT_EQ("first\nhole\npad\nafter\n", output);
  struct NotTheHole : CollectingProcessor {
    bool Accept(const char* name, unsigned int) override {
      return std::string(name) != "hole";
    }
  } processor;
  EXPECT_EQ("", ReadArchive(path_, &processor));
  EXPECT_EQ((std::map<std::string, std::string>{{"first", "at the start"},
                                                {"pad", std::string(1000, 'p')},
                                                {"after", after}}),
            processor.Files());
}

// What EstimateSize reserves for entries whose sum passes 4 GiB must hold
// the Zip64 offsets and end records such an archive needs. The inputs are
// sparse and the entries are stored without their bytes ever being written
// or read, so each row costs a reservation on disk but no time.
TEST_F(WriterTest, EstimateLeavesRoomForZip64Records) {
  struct Row {
    const char* name;
    std::vector<unsigned long long> sizes;
  } rows[] = {
      {"one entry just below 4 GiB", {4294967200ull}},
      {"two entries of 2.2 GB", {2200000000ull, 2200000000ull}},
      {"a small entry behind 4 GiB", {4294967200ull, 100}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    unsigned long long total = 0;
    for (unsigned long long size : row.sizes) total += size;
    if (zip_test::FreeBytes(dir_.path()) < total + (1ull << 30)) {
      GTEST_SKIP() << "not enough room to reserve " << total << " bytes";
    }
    std::vector<std::string> inputs;
    std::vector<std::string> names;
    for (size_t i = 0; i < row.sizes.size(); ++i) {
      inputs.push_back(dir_.Join("input" + std::to_string(i)));
      names.push_back("entry" + std::to_string(i));
      ASSERT_TRUE(zip_test::WriteAt(inputs.back(), 0, ""));
      ASSERT_EQ(
          0, truncate(inputs.back().c_str(), static_cast<off_t>(row.sizes[i])));
    }
    std::vector<const char*> files;
    std::vector<const char*> zip_paths;
    for (size_t i = 0; i < inputs.size(); ++i) {
      files.push_back(inputs[i].c_str());
      zip_paths.push_back(names[i].c_str());
    }
    unsigned long long estimate = ZipBuilder::EstimateSize(
        files.data(), zip_paths.data(), static_cast<int>(files.size()));
    std::unique_ptr<ZipBuilder> builder(
        ZipBuilder::Create(path_.c_str(), estimate));
    ASSERT_NE(nullptr, builder);
    std::string expected;
    for (size_t i = 0; i < row.sizes.size(); ++i) {
      ASSERT_NE(nullptr, builder->NewFile(names[i].c_str(), 0)) << names[i];
      ASSERT_LE(row.sizes[i], builder->GetRemainingCapacity()) << names[i];
      // The mapping reads as zeros, as the sparse input does.
      ASSERT_EQ(0, builder->FinishFile(row.sizes[i], false, false))
          << names[i] << ": " << builder->GetError();
      expected += names[i] + " " + std::to_string(row.sizes[i]) + "\n";
    }
    ASSERT_EQ(0, builder->Finish()) << builder->GetError();
    builder.reset();
    std::string output;
    EXPECT_EQ(0, RunShell("python3 -c 'import sys, zipfile; "
                          "z = zipfile.ZipFile(sys.argv[1]); "
                          "[print(i.filename, i.file_size) "
                          "for i in z.infolist()]' " +
                              ShellQuote(path_),
                          &output));
    EXPECT_EQ(expected, output);
    CollectingProcessor names_only(false);
    EXPECT_EQ("", ReadArchive(path_, &names_only));
    EXPECT_EQ(names, names_only.accepted_names);
    unlink(path_.c_str());
    for (const std::string& input : inputs) unlink(input.c_str());
  }
}

// A name that is not ASCII is marked as UTF-8 (general purpose flag bit
// 11) in both headers, so that other tools show it as written rather than
// decode it as code page 437; an ASCII name stays unmarked.
TEST_F(WriterTest, NonAsciiNamesAreMarkedUtf8) {
  // What python3 zipfile sees of each entry: the flag in the central and in
  // the local header, and whether the name reads back as written (a name
  // left unmarked reads as code page 437).
  struct Row {
    const char* name;
    const char* seen;
  } rows[] = {
      {"plain.txt", "0 0 1"},
      {"caf\xc3\xa9/na\xc3\xafve.txt", "1 1 1"},
      {"\xe6\x97\xa5\xe6\x9c\xac.txt", "1 1 1"},
      {"dir/\xf0\x9f\x93\xa6", "1 1 1"},
      // Not UTF-8 (Latin-1, a cut sequence, an overlong slash, a
      // surrogate): marking them would make python3 refuse the archive.
      {"\xe9t\xe9", "0 0 0"},
      {"cut\xe6\x97", "0 0 0"},
      {"over\xc0\xaflong", "0 0 0"},
      {"\xed\xa0\x80", "0 0 0"},
  };
  std::unique_ptr<ZipBuilder> builder(ZipBuilder::Create(path_.c_str(), 8000));
  ASSERT_NE(nullptr, builder);
  std::string expected;
  for (const Row& row : rows) {
    ASSERT_EQ(0, AddEntry(builder.get(), row.name, row.name, true)) << row.name;
    expected += std::string(row.seen) + "\n";
  }
  ASSERT_EQ(0, builder->Finish());
  builder.reset();
  std::string output;
  EXPECT_EQ(0, RunShell("python3 -c 'import sys, struct, zipfile; "
                        "data = open(sys.argv[1], \"rb\").read(); "
                        "z = zipfile.ZipFile(sys.argv[1]); "
                        "[print(i.flag_bits >> 11 & 1, "
                        "struct.unpack_from(\"<H\", data, "
                        "i.header_offset + 6)[0] >> 11 & 1, "
                        "int(z.read(i) == i.filename.encode())) "
                        "for i in z.infolist()]' " +
                            ShellQuote(path_),
                        &output));
  EXPECT_EQ(expected, output);
  EXPECT_EQ(0, RunShell("unzip -tqq " + ShellQuote(path_), &output)) << output;
  CollectingProcessor processor;
  EXPECT_EQ("", ReadArchive(path_, &processor));
  ASSERT_EQ(std::size(rows), processor.entries.size());
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(rows[i].name, processor.entries[i].name) << i;
  }
}

TEST_F(WriterTest, EntryOfLengthZeroWithCrc) {
  std::unique_ptr<ZipBuilder> builder(ZipBuilder::Create(path_.c_str(), 1000));
  ASSERT_NE(nullptr, builder);
  ASSERT_NE(nullptr, builder->NewFile("z", 0));
  EXPECT_EQ(0, builder->FinishFile(0, true, true));
  ASSERT_EQ(0, builder->Finish());
  CollectingProcessor processor;
  EXPECT_EQ("", ReadArchive(path_, &processor));
  EXPECT_EQ((std::map<std::string, std::string>{{"z", ""}}), processor.Files());
}

// Data whose CRC-32 is 0 is legitimate and is written.
TEST_F(WriterTest, CrcOfZeroIsAccepted) {
  // CRC-32 of these four bytes is 0: the complement-and-reverse of the
  // initial register value.
  const std::string data("\x9d\x0a\xd9\x6d", 4);
  ASSERT_EQ(
      0u, devtools_pakt::ComputeCrcChecksum(
              reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())),
              data.size()));
  std::unique_ptr<ZipBuilder> builder(ZipBuilder::Create(path_.c_str(), 1000));
  ASSERT_NE(nullptr, builder);
  EXPECT_EQ(0, AddEntry(builder.get(), "zero-crc", data, false));
  ASSERT_EQ(0, builder->Finish());
  std::string output;
  EXPECT_EQ(0, RunShell("unzip -tqq " + ShellQuote(path_), &output)) << output;
}

TEST_F(WriterTest, EstimateSize) {
  std::string input = dir_.Join("hundred");
  WriteAll(input, std::string(100, 'x'));
  const char* files[] = {input.c_str()};
  const char* names[] = {"0123456789"};
  EXPECT_EQ(236u, ZipBuilder::EstimateSize(files, names, 1));
  const char* null_names[] = {nullptr};
  EXPECT_EQ(28u + 100 + 88 + 2 * input.size(),
            ZipBuilder::EstimateSize(files, null_names, 1));
  const char* no_file[] = {nullptr};
  EXPECT_EQ(28u + 88 + 20, ZipBuilder::EstimateSize(no_file, names, 1));
  std::string missing = dir_.Join("missing");
  const char* missing_files[] = {missing.c_str()};
  testing::internal::CaptureStderr();
  EXPECT_EQ(0u, ZipBuilder::EstimateSize(missing_files, names, 1));
  EXPECT_EQ("File " + missing + " does not seem to exist.",
            testing::internal::GetCapturedStderr());
}

// A reservation beyond 4 GiB is taken as it is (entries there get Zip64
// offsets), and the file is cut to what was written.
TEST_F(WriterTest, CreateFailuresAndOversizedEstimate) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr,
            ZipBuilder::Create(dir_.Join("no/such/dir.zip").c_str(), 100));
  EXPECT_EQ("open(): No such file or directory\n",
            testing::internal::GetCapturedStderr());

  testing::internal::CaptureStderr();
  std::unique_ptr<ZipBuilder> builder(
      ZipBuilder::Create(path_.c_str(), 5000000000ull));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  if (builder == nullptr) GTEST_SKIP() << "no room for a 5 GB reservation";
  ASSERT_EQ(0, AddEntry(builder.get(), "a", "small", true));
  ASSERT_EQ(0, builder->Finish());
  EXPECT_EQ(builder->GetSize(), ReadAll(path_).size());
  builder.reset();
  ExpectOtherToolsList({"a"});
  CollectingProcessor processor;
  EXPECT_EQ("", ReadArchive(path_, &processor));
}

// The destructor completes an archive left open.
TEST_F(WriterTest, DestructorFinishes) {
  {
    std::unique_ptr<ZipBuilder> builder(ZipBuilder::Create(path_.c_str(), 500));
    ASSERT_NE(nullptr, builder);
    ASSERT_EQ(0, AddEntry(builder.get(), "a", "left open", true));
  }
  CollectingProcessor processor;
  EXPECT_EQ("", ReadArchive(path_, &processor));
  EXPECT_EQ((std::map<std::string, std::string>{{"a", "left open"}}),
            processor.Files());
}

}  // namespace
