// Benchmark of the zip library beside the tools people compare it with. It
// prints figures and never fails on a number:
//   1. reading an archive of 2,000 deflated entries (200 MB uncompressed)
//      with a processor that touches every byte, beside `unzip -t -qq` and
//      python3 zipfile reading every entry;
//   2. peak resident memory while reading a 1 GB stored archive, which the
//      reader's 32 MiB release steps keep bounded;
//   3. writing the same 2,000 files with the writer beside `zip -q -r`;
//   4. peak resident memory on the same archive with its central directory
//      reversed (the last entry first), and on an entry that declares 100
//      bytes and inflates to 1 GiB;
//   5. with --install=FILE (the shipped client with its install archive):
//      reading and extracting every entry with and without the CRC-32
//      check, the median of 20 runs.
//
//   zip_bench [--install=FILE] [WORK_DIR [ENTRIES [ENTRY_BYTES [STORED_MB]]]]
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "zip/platform_utils.h"
#include "zip/zip.h"
#include "zip/zip_format.h"

namespace {

using devtools_pakt::ZipBuilder;
using devtools_pakt::ZipExtractor;

// Readings come from the monotonic clock, so a change of the system's wall time during a run can't
// distort an elapsed time. Only the difference of two readings means anything.
double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Text-like contents that deflate to about a third.
std::string EntryContents(size_t size, unsigned seed) {
  static const char* const kWords[] = {
      "archive ", "entry ",  "central ", "directory ", "deflate ", "stream ",
      "buffer ",  "mapped ", "record ",  "offset ",    "\n",       "size "};
  std::string data;
  // The loop below stops once `size` is reached, so its last round starts at size - 1 at most and
  // adds up to 10 letters and 5 digits. That ends at size + 14, inside the reserve, so the string
  // never reallocates.
  data.reserve(size + 16);
  // The generator depends on the seed alone, so a given size and seed yield the same bytes on
  // every run. Unsigned arithmetic wraps by definition.
  uint32_t state = seed * 2654435761u + 7;
  while (data.size() < size) {
    state = state * 1103515245u + 12345u;
    // The low bits of a power-of-two congruential generator repeat after very few steps, and the
    // remainders below lean on them, so the lowest eight are dropped. With r = 25 the round adds
    // kWords[1], "entry ", and then "25", since 25 is a multiple of 5.
    uint32_t r = state >> 8;
    data += kWords[r % 12];
    if (r % 5 == 0) data += std::to_string(r % 100000);
  }
  // Cuts the overshoot off, possibly in mid-word. main relies on the exact length when it compares
  // the bytes read with entries * entry_bytes.
  data.resize(size);
  return data;
}

// Totals accumulate over the object's whole life, so each measured pass needs a fresh one. The sum
// ends up in a member, which gives the loop a lasting result and keeps it from being optimized
// away.
class TouchEveryByte : public devtools_pakt::ZipExtractorProcessor {
 public:
  bool Accept(const char*, unsigned int) override { return true; }
  void Process(const char*, unsigned int, const unsigned char* data,
               size_t size) override {
    uint64_t sum = 0;
    for (size_t i = 0; i < size; ++i) sum += data[i];
    checksum_ += sum;
    bytes_ += size;
  }
  uint64_t bytes() const { return bytes_; }
  uint64_t checksum() const { return checksum_; }

 private:
  uint64_t bytes_ = 0;
  uint64_t checksum_ = 0;
};

// Writes every entry below a directory, as an extraction does (without the
// client's syncs, which would dwarf what is measured).
class WriteEveryEntry : public devtools_pakt::ZipExtractorProcessor {
 public:
  explicit WriteEveryEntry(const std::string& dir) : dir_(dir) {}
  bool Accept(const char*, unsigned int attributes) override {
    // Directory entries are refused; a directory appears only as the parent of some file, so empty
    // ones are not recreated.
    return !devtools_pakt::zipattr_is_dir(attributes);
  }
  void Process(const char* name, unsigned int, const unsigned char* data,
               size_t size) override {
    std::string path = dir_ + "/" + name;
    // Both calls get the full file path, so this counts on make_dirs creating the parents and not
    // the last component.
    if (!devtools_pakt::make_dirs(path.c_str(), 0755) ||
        !devtools_pakt::write_file(path.c_str(), 0644, data, size)) {
      // The flag is never cleared and doesn't stop the pass: ProcessAll can still return 0, so the
      // caller has to ask failed() as well.
      failed_ = true;
    }
  }
  bool failed() const { return failed_; }

 private:
  std::string dir_;
  bool failed_ = false;
};

// Reads all of `archive` with `processor`; returns the seconds it took,
// or -1.
double TimeOnePass(const std::string& archive,
                   devtools_pakt::ZipExtractorProcessor* processor,
                   bool check_crc) {
  // The clock starts before Create, so opening the archive is part of the figure. Destroying the
  // extractor is not: the return value is computed before the local goes away.
  double start = Now();
  std::unique_ptr<ZipExtractor> extractor(
      ZipExtractor::Create(archive.c_str(), processor));
  if (extractor == nullptr) return -1;
  extractor->SetCrcCheck(check_crc);
  if (extractor->ProcessAll() != 0) {
    fprintf(stderr, "read failed: %s", extractor->GetError());
    return -1;
  }
  return Now() - start;
}

// Takes a copy because it sorts. For an even count it picks the upper of the two middle values:
// with 20 runs, index 10, the 11th smallest.
double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  // Failed runs are recorded as -1 and sort to the front, so one failure makes the whole series -1
  // instead of slipping into the median.
  if (values.front() < 0) return -1;
  return values[values.size() / 2];
}

// Rewrites the central directory of the archive at `path` in reverse order,
// in place: same records, same size.
bool ReverseCentralDirectory(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && st.st_size >= 22;
  unsigned char end[22];
  // The last 22 bytes are the end-of-central-directory record only when the archive has no
  // trailing comment. From here on `ok` short-circuits each later read and write after a failure.
  ok = ok && pread(fd, end, 22, st.st_size - 22) == 22;
  // The directory's size is at byte 12 of that record and its offset at byte 16. get_u4le moves
  // `p` forward, so the order of the two calls matters.
  const unsigned char* p = end + 12;
  uint32_t size = ok ? devtools_pakt::get_u4le(p) : 0;
  uint32_t offset = ok ? devtools_pakt::get_u4le(p) : 0;
  std::vector<unsigned char> directory(size);
  ok = ok &&
       pread(fd, directory.data(), size, offset) == static_cast<ssize_t>(size);
  std::vector<std::vector<unsigned char>> records;
  // A directory record is 46 fixed bytes followed by name, extra field and comment, whose 2-byte
  // lengths sit at bytes 28, 30 and 32. A 10-byte name with neither of the others gives 56.
  for (size_t at = 0; ok && at + 46 <= size;) {
    const unsigned char* q = directory.data() + at + 28;
    size_t length = 46 + devtools_pakt::get_u2le(q);
    length += devtools_pakt::get_u2le(q);
    length += devtools_pakt::get_u2le(q);
    records.emplace_back(directory.begin() + at,
                         directory.begin() + at + length);
    at += length;
  }
  std::vector<unsigned char> reversed;
  for (auto r = records.rbegin(); r != records.rend(); ++r) {
    reversed.insert(reversed.end(), r->begin(), r->end());
  }
  // The sizes agree only if the walk consumed the directory exactly; otherwise nothing is written.
  // As size and offset stay the same, the end record remains valid, and the local headers and data
  // aren't touched.
  ok = ok && reversed.size() == size &&
       pwrite(fd, reversed.data(), size, offset) == static_cast<ssize_t>(size);
  // close comes first so that the descriptor is released even when `ok` is already false.
  return close(fd) == 0 && ok;
}

// Writes an archive of one entry of `bytes` zero bytes, deflated, whose
// headers then declare only 100 bytes.
bool WriteLyingEntry(const std::string& path, size_t bytes) {
  std::unique_ptr<ZipBuilder> builder(
      ZipBuilder::Create(path.c_str(), bytes + 200));
  if (builder == nullptr) return false;
  unsigned char* out = builder->NewFile("claims-100-bytes", 0);
  if (out == nullptr) return false;
  memset(out, 0, bytes);
  if (builder->FinishFile(bytes, true, true) < 0 || builder->Finish() < 0) {
    return false;
  }
  // The builder is destroyed before the file is opened again by path, so the patch below is
  // applied to a finished archive.
  builder.reset();
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  unsigned char end[22];
  bool ok = fstat(fd, &st) == 0 && pread(fd, end, 22, st.st_size - 22) == 22;
  const unsigned char* p = end + 16;
  uint32_t directory = devtools_pakt::get_u4le(p);
  unsigned char hundred[4] = {100, 0, 0, 0};
  // The uncompressed size is at byte 22 of a local header and byte 24 of a directory record. The
  // sole entry's local header starts at offset 0. The compressed size keeps its true value, so the
  // stream still inflates to all of `bytes`.
  ok = ok && pwrite(fd, hundred, 4, 22) == 4 &&
       pwrite(fd, hundred, 4, directory + 24) == 4;
  return close(fd) == 0 && ok;
}

// Times the install archive's entries read and written out, with and
// without the CRC-32 check.
void BenchInstallArchive(const std::string& archive, const std::string& work) {
  const int kRuns = 20;
  printf("\ninstall archive %s (median of %d runs, ms)\n", archive.c_str(),
         kRuns);
  TouchEveryByte probe;
  // This pass isn't reported as a time. It finds the byte count, brings the archive into the page
  // cache, and ends the benchmark early if the archive can't be read, before 4 x 20 timed passes.
  double probe_seconds = TimeOnePass(archive, &probe, true);
  printf("  %llu bytes in its entries\n",
         static_cast<unsigned long long>(probe.bytes()));
  if (probe_seconds < 0) return;
  for (bool write : {false, true}) {
    for (bool check : {false, true}) {
      std::vector<double> times;
      for (int run = 0; run < kRuns; ++run) {
        std::string dir = work + "/extract" + std::to_string(run);
        // The same 20 directories serve all four combinations, so mkdir's failure on an existing
        // one is ignored. It runs outside the timed part.
        mkdir(dir.c_str(), 0755);
        WriteEveryEntry writer(dir);
        TouchEveryByte reader;
        // The two branches have unrelated pointer types; casting one to the base lets the other
        // convert to it.
        devtools_pakt::ZipExtractorProcessor* processor =
            write ? static_cast<devtools_pakt::ZipExtractorProcessor*>(&writer)
                  : &reader;
        double seconds = TimeOnePass(archive, processor, check);
        times.push_back(writer.failed() ? -1 : seconds);
      }
      char label[80];
      snprintf(label, sizeof(label), "%s, CRC-32 %s",
               write ? "extract to files" : "read every entry",
               check ? "checked" : "not checked");
      printf("  %-40s %8.2f ms\n", label, Median(times) * 1000);
    }
  }
}

// Runs `command` through the shell; returns the seconds it took, or -1.
double TimeCommand(const std::string& command) {
  // The time includes starting the shell and the tool. A missing tool makes the shell exit with
  // 127, which counts as a failure like any other nonzero status.
  double start = Now();
  int status = system(command.c_str());
  double elapsed = Now() - start;
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "command failed: %s\n", command.c_str());
    return -1;
  }
  return elapsed;
}

// Reads `archive` in a child process; returns the seconds it took and sets
// the child's peak RSS in KiB and the bytes it saw.
double ReadInChild(const std::string& archive, long* peak_rss_kib,
                   uint64_t* bytes) {
  // The child's counters live in its own memory, so the byte count comes back through a pipe. A
  // separate process is used because peak RSS never goes down: within one process, an earlier
  // larger peak would hide a later one.
  int pipe_fds[2];
  if (pipe(pipe_fds) < 0) return -1;
  double start = Now();
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    TouchEveryByte processor;
    std::unique_ptr<ZipExtractor> extractor(
        ZipExtractor::Create(archive.c_str(), &processor));
    int rc = extractor != nullptr && extractor->ProcessAll() == 0 ? 0 : 1;
    if (rc != 0 && extractor != nullptr) {
      fprintf(stderr, "read failed: %s", extractor->GetError());
    }
    uint64_t seen = processor.bytes();
    // Sent even when the read failed, so the caller learns how much was handed out before a
    // refusal.
    if (write(pipe_fds[1], &seen, sizeof(seen)) != sizeof(seen)) rc = 1;
    // _exit skips the stdio flush; exit would print again whatever the parent had buffered at the
    // fork.
    _exit(rc);
  }
  // With the parent's write end closed, a child that dies early gives end of file in the read
  // below instead of blocking it forever.
  close(pipe_fds[1]);
  struct rusage usage;
  int status = 0;
  // Waiting before reading can't deadlock, since the 8-byte count fits in the pipe's buffer.
  wait4(pid, &status, 0, &usage);
  double elapsed = Now() - start;
  *bytes = 0;
  if (read(pipe_fds[0], bytes, sizeof(*bytes)) != sizeof(*bytes)) *bytes = 0;
  close(pipe_fds[0]);
  *peak_rss_kib = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

// Writes the files of `names` (relative to `dir`) into `archive`.
bool WriteWithLibrary(const std::string& dir,
                      const std::vector<std::string>& names,
                      const std::string& archive, bool compress) {
  std::vector<std::string> paths;
  std::vector<const char*> files;
  std::vector<const char*> entry_names;
  // All paths are stored before any pointer is taken. Growing the vector moves its strings, which
  // could leave earlier c_str() pointers dangling.
  for (const std::string& name : names) paths.push_back(dir + "/" + name);
  for (size_t i = 0; i < names.size(); ++i) {
    files.push_back(paths[i].c_str());
    entry_names.push_back(names[i].c_str());
  }
  unsigned long long estimate = ZipBuilder::EstimateSize(
      files.data(), entry_names.data(), static_cast<int>(files.size()));
  std::unique_ptr<ZipBuilder> builder(
      ZipBuilder::Create(archive.c_str(), estimate));
  if (builder == nullptr) return false;
  for (size_t i = 0; i < names.size(); ++i) {
    devtools_pakt::Stat st;
    if (!devtools_pakt::stat_file(files[i], &st)) return false;
    unsigned char* out = builder->NewFile(entry_names[i], 0);
    size_t size = static_cast<size_t>(st.total_size);
    // The capacity test must precede read_file, which writes straight into `out`; a file that grew
    // after the estimate is caught here.
    if (out == nullptr || size > builder->GetRemainingCapacity() ||
        !devtools_pakt::read_file(files[i], out, size) ||
        builder->FinishFile(size, compress, true) < 0) {
      return false;
    }
  }
  return builder->Finish() == 0;
}

// Returning 0 even when remove fails lets nftw carry on with the rest of the tree.
int RemoveOne(const char* path, const struct stat*, int, FTW*) {
  remove(path);
  return 0;
}

void PrintRate(const char* label, double seconds, double megabytes) {
  if (seconds < 0) {
    printf("  %-34s failed\n", label);
  } else {
    printf("  %-34s %8.2f s  %9.1f MB/s\n", label, seconds,
           megabytes / seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string install_archive;
  // The option is recognized only as the first argument. Shifting argv then leaves the positional
  // indexes unchanged: after `--install=a.zip /tmp 50`, argv[1] is "/tmp" and argv[2] is "50".
  if (argc > 1 && strncmp(argv[1], "--install=", 10) == 0) {
    install_archive = argv[1] + 10;
    --argc;
    ++argv;
  }
  const char* tmp = getenv("TMPDIR");
  std::string base = argc > 1 ? argv[1] : (tmp != nullptr ? tmp : "/tmp");
  size_t entries = argc > 2 ? strtoul(argv[2], nullptr, 10) : 2000;
  size_t entry_bytes = argc > 3 ? strtoul(argv[3], nullptr, 10) : 100000;
  size_t stored_mb = argc > 4 ? strtoul(argv[4], nullptr, 10) : 1024;

  std::string templ = base + "/zip_bench.XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    fprintf(stderr, "cannot create a directory in %s: %s\n", base.c_str(),
            strerror(errno));
    return 1;
  }
  std::string work = buffer.data();
  std::string input = work + "/in";
  mkdir(input.c_str(), 0755);

  std::vector<std::string> names;
  for (size_t i = 0; i < entries; ++i) {
    char name[32];
    // Spreads the files over 20 directories: i = 1234 becomes d14/f01234.txt.
    snprintf(name, sizeof(name), "d%02zu/f%05zu.txt", i % 20, i);
    names.push_back(name);
    devtools_pakt::make_dirs((input + "/" + name).c_str(), 0755);
    std::string data = EntryContents(entry_bytes, static_cast<unsigned>(i));
    devtools_pakt::write_file((input + "/" + name).c_str(), 0644, data.data(),
                              data.size());
  }
  double megabytes = entries * static_cast<double>(entry_bytes) / 1e6;
  printf("zip benchmark: %zu deflated entries, %.1f MB uncompressed\n", entries,
         megabytes);

  // Writing.
  std::string ours = work + "/ours.zip";
  double start = Now();
  bool wrote = WriteWithLibrary(input, names, ours, true);
  double write_seconds = wrote ? Now() - start : -1;
  std::string theirs = work + "/zip.zip";
  // zip runs inside the input directory so that its entry names are relative, like those given to
  // the library.
  double zip_seconds =
      TimeCommand("cd '" + input + "' && zip -q -r '" + theirs + "' .");
  devtools_pakt::Stat ours_stat = {0, 0, false};
  devtools_pakt::Stat theirs_stat = {0, 0, false};
  devtools_pakt::stat_file(ours.c_str(), &ours_stat);
  devtools_pakt::stat_file(theirs.c_str(), &theirs_stat);
  printf("\nwriting (MB/s of uncompressed input)\n");
  PrintRate("pakt ZipBuilder (deflate level 6)", write_seconds, megabytes);
  PrintRate("zip -q -r (default level 6)", zip_seconds, megabytes);
  printf("  archive sizes: pakt %.1f MB, zip %.1f MB\n",
         ours_stat.total_size / 1e6, theirs_stat.total_size / 1e6);

  // Reading, all three on the archive written by zip.
  long rss = 0;
  uint64_t bytes = 0;
  double read_seconds = ReadInChild(theirs, &rss, &bytes);
  // A read that succeeds but delivers another number of bytes counts as failed. The directory
  // entries that zip -r adds hold no data and don't disturb the sum.
  if (bytes != entries * entry_bytes) read_seconds = -1;
  double unzip_seconds = TimeCommand("unzip -t -qq '" + theirs + "'");
  double python_seconds = TimeCommand(
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "n = sum(len(z.read(i)) for i in z.infolist())' '" +
      theirs + "'");
  printf("\nreading every entry (MB/s of uncompressed output)\n");
  PrintRate("pakt ZipExtractor (touch all)", read_seconds, megabytes);
  PrintRate("unzip -t -qq", unzip_seconds, megabytes);
  PrintRate("python3 zipfile (read all)", python_seconds, megabytes);
  printf("  pakt reader peak RSS: %.1f MB\n", rss / 1024.0);
  remove(ours.c_str());
  remove(theirs.c_str());

  // Peak memory on a large stored archive: 1 MiB entries.
  std::string big = work + "/stored.zip";
  {
    const size_t kEntry = 1 << 20;
    // Each entry gets 88 + 32 = 120 bytes beyond its data; the 32 leave room for the 10-character
    // name in both the local header and the directory.
    unsigned long long estimate = 28 + stored_mb * (kEntry + 88 + 2 * 16);
    std::unique_ptr<ZipBuilder> builder(
        ZipBuilder::Create(big.c_str(), estimate));
    std::string data = EntryContents(kEntry, 99);
    for (size_t i = 0; builder != nullptr && i < stored_mb; ++i) {
      char name[32];
      snprintf(name, sizeof(name), "s/%08zu", i);
      unsigned char* out = builder->NewFile(name, 0);
      if (out == nullptr) break;
      memcpy(out, data.data(), kEntry);
      builder->FinishFile(kEntry, false, true);
    }
    if (builder != nullptr) builder->Finish();
  }
  double big_seconds = ReadInChild(big, &rss, &bytes);
  printf("\nreading a %zu MiB stored archive (%zu entries of 1 MiB)\n",
         stored_mb, stored_mb);
  // The rate uses the bytes the child really saw: 1024 entries of 1 MiB are 1073.7 MB.
  PrintRate("pakt ZipExtractor (touch all)", big_seconds, bytes / 1e6);
  printf("  pakt reader peak RSS: %.1f MB (release step 32 MiB)\n",
         rss / 1024.0);
  if (ReverseCentralDirectory(big)) {
    big_seconds = ReadInChild(big, &rss, &bytes);
    PrintRate("pakt, directory reversed", big_seconds, bytes / 1e6);
    printf("  pakt reader peak RSS: %.1f MB (directory reversed)\n",
           rss / 1024.0);
  }
  remove(big.c_str());

  std::string lying = work + "/lying.zip";
  if (WriteLyingEntry(lying, size_t{1} << 30)) {
    // The returned time is ignored because the read is meant to fail; the byte count and peak RSS
    // are the result.
    ReadInChild(lying, &rss, &bytes);
    printf("\nan entry declaring 100 bytes that inflates to 1 GiB\n");
    printf("  refused; %llu bytes handed out; peak RSS %.1f MB\n",
           static_cast<unsigned long long>(bytes), rss / 1024.0);
  }
  remove(lying.c_str());

  if (!install_archive.empty()) BenchInstallArchive(install_archive, work);

  // FTW_DEPTH visits contents before their directory, which remove needs empty; FTW_PHYS doesn't
  // follow symbolic links, so the walk stays inside the work directory.
  nftw(work.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
