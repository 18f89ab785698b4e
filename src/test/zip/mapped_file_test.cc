// Tests of the mapped input and output files, the platform adapters and the
// byte readers and writers the zip structures are built from.
#include "zip/mapped_file.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/test/zip/zip_test_util.h"
#include "zip/platform_utils.h"
#include "zip/zip.h"
#include "zip/zip_format.h"

namespace {

using devtools_pakt::MappedInputFile;
using devtools_pakt::MappedOutputFile;
using zip_test::ReadAll;
using zip_test::ScopedTempDir;
using zip_test::WriteAll;

// Whether every page of [start, start + size) is mapped in this process:
// mincore fails with ENOMEM for a range that holds an unmapped page.
bool IsMapped(const unsigned char* start, size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // One status byte per page, rounded up: with 4096-byte pages, 34464 bytes need 9, and the vector
  // gets 10. The extra one keeps the vector non-empty for a size of 0.
  std::vector<unsigned char> pages((size + page - 1) / page + 1);
  // Only success or failure counts, not which pages are resident. mincore also fails when start is
  // not page-aligned, which would read as unmapped here, so callers must pass aligned addresses.
  return mincore(const_cast<unsigned char*>(start), size, pages.data()) == 0;
}

// Whether no page of [start, start + size) is mapped: each page is looked
// at alone, since a range with one unmapped page already fails IsMapped.
bool NoPageMapped(const unsigned char* start, size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (size_t offset = 0; offset < size; offset += page) {
    // A length of 1 is rounded up by mincore to the whole page.
    if (IsMapped(start + offset, 1)) return false;
  }
  return true;
}

TEST(MappedInputFileTest, MapsWholeFile) {
  ScopedTempDir dir;
  std::string data = zip_test::PatternBytes(100000, 1);
  WriteAll(dir.Join("f"), data);
  MappedInputFile file(dir.Join("f").c_str());
  ASSERT_TRUE(file.Opened());
  EXPECT_EQ(nullptr, file.Error());
  ASSERT_EQ(data.size(), file.Length());
  EXPECT_EQ(0, memcmp(data.data(), file.Buffer(), data.size()));
  // 65536 is a multiple of the usual page sizes (4, 16 and 64 KiB), so the cut falls on a page
  // boundary and the remaining 34464 bytes start on an aligned address.
  file.Discard(65536);
  EXPECT_TRUE(NoPageMapped(file.Buffer(), 65536));
  EXPECT_TRUE(IsMapped(file.Buffer() + 65536, data.size() - 65536));
  // Buffer() still returns the original start after a discard, so offsets into the file stay valid
  // for the part that is left.
  EXPECT_EQ(0, memcmp(data.data() + 65536, file.Buffer() + 65536,
                      data.size() - 65536));
  file.Discard(1 << 30);  // Clipped to what is left.
  EXPECT_TRUE(NoPageMapped(file.Buffer() + 65536, data.size() - 65536));
  // Closing must succeed even though nothing is left mapped.
  EXPECT_EQ(0, file.Close());
}

TEST(MappedInputFileTest, FailuresCarrySystemText) {
  ScopedTempDir dir;
  WriteAll(dir.Join("empty"), "");
  // The rows fail at different steps: a missing file cannot be opened, while an empty one opens
  // but cannot be mapped, since mmap rejects a length of 0.
  struct Row {
    std::string path;
    std::string error;
  } rows[] = {
      {dir.Join("missing"), "open(): No such file or directory"},
      {dir.Join("empty"), "mmap(): Invalid argument"},
  };
  for (const Row& row : rows) {
    // Cleared so that a nonzero value afterwards must come from this constructor.
    errno = 0;
    MappedInputFile file(row.path.c_str());
    EXPECT_NE(0, errno) << row.path;
    EXPECT_FALSE(file.Opened()) << row.path;
    ASSERT_NE(nullptr, file.Error()) << row.path;
    EXPECT_EQ(row.error, file.Error()) << row.path;
  }
  // A directory can be opened for reading, so the failure comes later, and the file system decides
  // at which call. Either prefix is accepted.
  MappedInputFile directory(dir.path().c_str());
  EXPECT_FALSE(directory.Opened());
  ASSERT_NE(nullptr, directory.Error());
  EXPECT_TRUE(strncmp(directory.Error(), "lseek(): ", 9) == 0 ||
              strncmp(directory.Error(), "mmap(): ", 8) == 0)
      << directory.Error();
}

TEST(MappedOutputFileTest, WritesAndTruncates) {
  ScopedTempDir dir;
  std::string path = dir.Join("out");
  MappedOutputFile file(path.c_str(), 10000);
  ASSERT_TRUE(file.Opened());
  memcpy(file.Buffer(), "hello", 5);
  EXPECT_EQ(0, file.Close(5));
  EXPECT_EQ("hello", ReadAll(path));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // 0133 covers execute for everyone and write for group and others. Modes 0644 and 0600 both
  // pass, so the umask does not matter, while 0755 would leave 0111.
  EXPECT_EQ(0u, st.st_mode & 0133) << "at most mode 0644";

  MappedOutputFile bad(dir.Join("no/dir").c_str(), 100);
  EXPECT_FALSE(bad.Opened());
  EXPECT_STREQ("open(): No such file or directory", bad.Error());
}

// Outputs of 2 GiB and more close at their real size; the final size once
// went through a 32-bit int.
TEST(MappedOutputFileTest, ClosesBeyond2GiB) {
  ScopedTempDir dir;
  // The two sizes catch different truncations: 2 GiB + 5 turns negative in a signed 32-bit int,
  // and 4 GiB + 5 shrinks to 5 in any 32-bit type.
  for (uint64_t size : {(2ull << 30) + 5, (4ull << 30) + 5}) {
    SCOPED_TRACE(size);
    if (zip_test::FreeBytes(dir.path()) < 2 * size) {
      GTEST_SKIP() << "not enough room for the reservation";
    }
    std::string path = dir.Join("big");
    // The 100 spare bytes make Close shrink the file rather than find it already at the right
    // size.
    MappedOutputFile file(path.c_str(), size + 100);
    ASSERT_TRUE(file.Opened()) << file.Error();
    file.Buffer()[0] = 'a';
    file.Buffer()[size - 1] = 'z';
    ASSERT_EQ(0, file.Close(size)) << file.Error();
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(size, static_cast<uint64_t>(st.st_size));
    // Gives the name and the disk space back before the next, larger round measures the free
    // space.
    ASSERT_EQ(0, unlink(path.c_str()));
  }
}

// The reservation is allocated up front: on a full file system creation
// fails with the system's text, instead of a later write into the mapping
// faulting.
TEST(MappedOutputFileTest, FullFileSystemFailsAtCreation) {
  ScopedTempDir dir;
  std::string mount_point = dir.Join("small");
  ASSERT_EQ(0, mkdir(mount_point.c_str(), 0755));
  if (zip_test::RunShell("mount -t tmpfs -o size=64k tmpfs " +
                         zip_test::ShellQuote(mount_point)) != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  // Asks for 1 MiB on a file system of 64 KiB. The checks up to the unmount are EXPECTs, so a
  // failing one does not leave the tmpfs mounted.
  MappedOutputFile file((mount_point + "/out").c_str(), 1 << 20);
  EXPECT_FALSE(file.Opened());
  EXPECT_STREQ("fallocate(): No space left on device", file.Error());
  struct stat st;
  EXPECT_NE(0, stat((mount_point + "/out").c_str(), &st))
      << "what it opened is removed";
  // The failed object is still in scope, and an open descriptor or mapping would keep the mount
  // busy, so this also shows that it holds neither.
  EXPECT_EQ(0,
            zip_test::RunShell("umount " + zip_test::ShellQuote(mount_point)));
}

TEST(PlatformUtilsTest, StatFile) {
  ScopedTempDir dir;
  WriteAll(dir.Join("f"), "12345");
  // Starting values that the calls must leave alone or replace: is_directory starts as true, so
  // the false expected for the plain file has to be written by stat_file.
  devtools_pakt::Stat st = {-7, 7, true};
  EXPECT_FALSE(devtools_pakt::stat_file(dir.Join("missing").c_str(), &st));
  EXPECT_EQ(-7, st.total_size) << "untouched on failure";
  EXPECT_EQ(7u, st.file_mode);
  ASSERT_TRUE(devtools_pakt::stat_file(dir.Join("f").c_str(), &st));
  EXPECT_EQ(5, st.total_size);
  EXPECT_FALSE(st.is_directory);
  EXPECT_TRUE(S_ISREG(st.file_mode));
  ASSERT_TRUE(devtools_pakt::stat_file(dir.path().c_str(), &st));
  EXPECT_TRUE(st.is_directory);
}

TEST(PlatformUtilsTest, MakeDirs) {
  ScopedTempDir dir;
  struct stat st;
  EXPECT_TRUE(devtools_pakt::make_dirs("", 0755));
  // The trailing slash makes b a directory to create. Without one, as in c/d/file below, the last
  // component is taken as a file name and only its parents are made.
  ASSERT_TRUE(devtools_pakt::make_dirs(dir.Join("a/b/").c_str(), 0700));
  EXPECT_EQ(0, stat(dir.Join("a/b").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_TRUE(devtools_pakt::make_dirs(dir.Join("c/d/file").c_str(), 0));
  EXPECT_EQ(0, stat(dir.Join("c/d").c_str(), &st));
  EXPECT_EQ(0300u, st.st_mode & 0300) << "owner write and search added";
  EXPECT_NE(0, stat(dir.Join("c/d/file").c_str(), &st));
  EXPECT_TRUE(devtools_pakt::make_dirs(dir.Join("c/d/file").c_str(), 0755))
      << "existing directories are fine";
  WriteAll(dir.Join("plain"), "x");
  // A regular file stands where a parent directory is needed.
  EXPECT_FALSE(devtools_pakt::make_dirs(dir.Join("plain/sub/").c_str(), 0755));
}

TEST(PlatformUtilsTest, ReadAndWriteFile) {
  ScopedTempDir dir;
  std::string path = dir.Join("w");
  // Longer than the new contents, so a write that did not truncate would leave a tail behind.
  WriteAll(path, "old contents that are longer");
  ASSERT_TRUE(devtools_pakt::write_file(path.c_str(), 0600, "new", 3));
  EXPECT_EQ("new", ReadAll(path));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // The file already existed, and open applies its mode argument only to files it creates, so
  // write_file has to do more than pass the mode on.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  char buffer[3];
  EXPECT_TRUE(devtools_pakt::read_file(path.c_str(), buffer, 3));
  EXPECT_EQ("new", std::string(buffer, 3));
  // The file holds 3 bytes: a short read counts as failure.
  EXPECT_FALSE(devtools_pakt::read_file(path.c_str(), buffer, 4));
  EXPECT_FALSE(devtools_pakt::read_file(dir.Join("none").c_str(), buffer, 1));
  EXPECT_FALSE(devtools_pakt::get_cwd().empty());
}

TEST(ByteOrderTest, ReadersAndWritersRoundTrip) {
  unsigned char buffer[32];
  unsigned char* w = buffer;
  devtools_pakt::put_u2le(w, 0x1234);
  devtools_pakt::put_u4le(w, 0x89abcdef);
  devtools_pakt::put_u8le(w, 0x0102030405060708ull);
  const unsigned char tail[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
  devtools_pakt::put_n(w, tail, sizeof(tail));
  // Each writer advances w past what it wrote: 2 + 4 + 8 + 6 = 20.
  EXPECT_EQ(20, w - buffer);
  const unsigned char* r = buffer;
  EXPECT_EQ(0x1234, devtools_pakt::get_u2le(r));
  EXPECT_EQ(0x89abcdefu, devtools_pakt::get_u4le(r));
  EXPECT_EQ(0x0102030405060708ull, devtools_pakt::get_u8le(r));
  EXPECT_EQ(0xdeadu, devtools_pakt::get_u2be(r));
  // The readers advance r in the same way, so it goes back to the start of the tail, at 2 + 4 + 8
  // = 14, to read the same bytes again as four.
  r = buffer + 14;
  EXPECT_EQ(0xdeadbeefu, devtools_pakt::get_u4be(r));
  EXPECT_EQ(buffer + 18, r);
  EXPECT_TRUE(devtools_pakt::zipattr_is_dir(0x10));
  EXPECT_FALSE(devtools_pakt::zipattr_is_dir(0x81a40000));
}

}  // namespace
