// Helpers shared by the zip library tests: a scoped temporary directory,
// whole-file I/O, running other tools, a processor that records what the
// reader hands out, and a builder of raw archives whose every field a test
// can set (to make the malformed inputs the reader must survive).
#ifndef QUARN_TEST_ZIP_ZIP_TEST_UTIL_H_
#define QUARN_TEST_ZIP_ZIP_TEST_UTIL_H_

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/test/quote.h"
#include "src/test/temp_dir.h"
#include "zip/zip.h"

namespace zip_test {

// A fresh directory below $TMPDIR (or /tmp), removed with its contents.
using ScopedTempDir = quarn_test::TempDir;

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs `command` through the shell, collecting standard output and error
// into `output` when given. Returns the exit status, or -1.
inline int RunShell(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string collected;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    collected.append(buffer, n);
  }
  int status = pclose(pipe);
  if (output != nullptr) *output = collected;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `text` as one word of a shell command line.
using quarn_test::ShellQuote;

// Deterministic bytes that compress somewhat.
inline std::string PatternBytes(size_t size, unsigned seed) {
  std::string data(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    data[i] = static_cast<char>("abcdefgh \n0123"[(state >> 16) % 14]);
  }
  return data;
}

// Bytes that do not compress.
inline std::string RandomBytes(size_t size, unsigned seed) {
  std::string data(size, '\0');
  uint64_t state = seed + 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    data[i] = static_cast<char>(state >> 24);
  }
  return data;
}

inline std::string RawDeflate(const std::string& data) {
  z_stream stream;
  memset(&stream, 0, sizeof(stream));
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8,
               Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Four bytes that, appended to `prefix`, give data whose CRC-32 is
// `target`. The CRC-32 of prefix + x is affine in the 32 bits of x, so
// they follow from 32 linear equations over GF(2).
inline std::string ForgeCrcSuffix(const std::string& prefix, uint32_t target) {
  auto crc_with = [&prefix](uint32_t x) {
    std::string data = prefix;
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>(x >> (8 * i)));
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uInt>(data.size())));
  };
  uint32_t base = crc_with(0);
  // Row r of the system: which bits of x flip bit r of the CRC, and the
  // wanted value of that bit.
  uint32_t rows[32];
  uint32_t wanted = target ^ base;
  uint32_t values[32];
  for (int r = 0; r < 32; ++r) rows[r] = 0;
  for (int bit = 0; bit < 32; ++bit) {
    uint32_t column = crc_with(1u << bit) ^ base;
    for (int r = 0; r < 32; ++r) {
      if ((column >> r) & 1) rows[r] |= 1u << bit;
    }
  }
  for (int r = 0; r < 32; ++r) values[r] = (wanted >> r) & 1;
  for (int bit = 0, row = 0; bit < 32; ++bit, ++row) {
    int pivot = row;
    while (pivot < 32 && !((rows[pivot] >> bit) & 1)) ++pivot;
    if (pivot == 32) return "";  // Not solvable: never for CRC-32.
    std::swap(rows[pivot], rows[row]);
    std::swap(values[pivot], values[row]);
    for (int r = 0; r < 32; ++r) {
      if (r != row && ((rows[r] >> bit) & 1)) {
        rows[r] ^= rows[row];
        values[r] ^= values[row];
      }
    }
  }
  uint32_t x = 0;
  for (int bit = 0; bit < 32; ++bit) x |= values[bit] << bit;
  std::string suffix;
  for (int i = 0; i < 4; ++i) suffix.push_back(static_cast<char>(x >> (8 * i)));
  return suffix;
}

// Free bytes on the file system holding `path`, or 0.
inline unsigned long long FreeBytes(const std::string& path) {
  struct statvfs st;
  if (statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
}

// Writes `data` at `offset` of the file at `path` (created when missing),
// leaving any gap before it a hole.
inline bool WriteAt(const std::string& path, uint64_t offset,
                    const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)) ==
            static_cast<ssize_t>(data.size());
  return close(fd) == 0 && ok;
}

struct Entry {
  std::string name;
  unsigned int attributes;
  std::string data;
  bool operator==(const Entry& o) const {
    return name == o.name && attributes == o.attributes && data == o.data;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "{" << e.name << ", attr=0x" << std::hex << e.attributes
            << std::dec << ", " << e.data.size() << " bytes}";
}

// Records every entry; accepts all unless `accept_all` is false.
class CollectingProcessor : public devtools_pakt::ZipExtractorProcessor {
 public:
  explicit CollectingProcessor(bool accept_all = true)
      : accept_all_(accept_all) {}
  bool Accept(const char* filename, unsigned int) override {
    accepted_names.push_back(filename);
    return accept_all_;
  }
  void Process(const char* filename, unsigned int attributes,
               const unsigned char* data, size_t size) override {
    entries.push_back({filename, attributes,
                       std::string(reinterpret_cast<const char*>(data), size)});
  }
  // Name -> contents of the non-directory entries.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const Entry& e : entries) {
      if (!devtools_pakt::zipattr_is_dir(e.attributes) &&
          (e.name.empty() || e.name.back() != '/')) {
        files[e.name] = e.data;
      }
    }
    return files;
  }
  std::vector<std::string> accepted_names;
  std::vector<Entry> entries;

 private:
  bool accept_all_;
};

// Reads the whole archive at `path`; returns "" on success, else the
// error text (or "Create failed").
inline std::string ReadArchive(const std::string& path,
                               CollectingProcessor* processor) {
  std::unique_ptr<devtools_pakt::ZipExtractor> extractor(
      devtools_pakt::ZipExtractor::Create(path.c_str(), processor));
  if (extractor == nullptr) return "Create failed";
  if (extractor->ProcessAll() != 0) return extractor->GetError();
  return "";
}

inline void PutU2(std::string* s, uint16_t v) {
  s->push_back(static_cast<char>(v));
  s->push_back(static_cast<char>(v >> 8));
}
inline void PutU4(std::string* s, uint32_t v) {
  PutU2(s, static_cast<uint16_t>(v));
  PutU2(s, static_cast<uint16_t>(v >> 16));
}
inline void PutU8(std::string* s, uint64_t v) {
  PutU4(s, static_cast<uint32_t>(v));
  PutU4(s, static_cast<uint32_t>(v >> 32));
}

// The fields from the version needed to the extra field's length, which a
// local header and a central directory header share in this order.
struct SharedHeaderFields {
  uint16_t version_needed;
  uint16_t flags;
  uint16_t method;
  uint32_t crc;
  uint32_t csize;
  uint32_t usize;
  uint16_t name_length;
  uint16_t extra_length;
};

inline void PutSharedHeaderFields(std::string* s, const SharedHeaderFields& f) {
  PutU2(s, f.version_needed);
  PutU2(s, f.flags);
  PutU2(s, f.method);
  PutU4(s, 0x00210000);  // Modified at 1980-01-01 00:00.
  PutU4(s, f.crc);
  PutU4(s, f.csize);
  PutU4(s, f.usize);
  PutU2(s, f.name_length);
  PutU2(s, f.extra_length);
}

// One entry of a hand-made archive. By default a stored entry whose local
// and central headers agree.
struct RawEntry {
  std::string name;
  std::string data;     // The uncompressed contents.
  uint16_t method = 0;  // 8 deflates `data`.
  uint16_t flags = 0;
  uint32_t attributes = 0;
  bool zero_local_sizes = false;
  std::string descriptor;       // Bytes written right after the data.
  int64_t central_offset = -1;  // Overrides the local header offset.
  int64_t central_csize = -1;   // Overrides the central sizes.
  int64_t central_usize = -1;
  int64_t local_csize = -1;  // Overrides the local sizes.
  int64_t local_usize = -1;
  int64_t central_crc = -1;  // Overrides the CRC-32 of `data`.
  uint32_t local_signature = 0x04034b50;
};

inline uint32_t Crc32(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uInt>(data.size())));
}

inline uint32_t CentralCrc(const RawEntry& e) {
  return e.central_crc >= 0 ? static_cast<uint32_t>(e.central_crc)
                            : Crc32(e.data);
}

struct RawArchiveOptions {
  std::string prefix;  // Foreign bytes before the archive.
  std::string comment;
  bool reverse_central = false;  // Central directory in reverse order.
  int64_t central_size = -1;     // Overrides of the end record.
  int64_t central_offset = -1;
  int64_t entries_this_disk = -1;
  int64_t entries_total = -1;
  uint16_t disk = 0;
};

inline std::string StoredBytes(const RawEntry& e) {
  return e.method == 8 ? RawDeflate(e.data) : e.data;
}

// Builds the archive bytes (prefix included); offsets count from the start
// of the archive proper.
inline std::string BuildRawArchive(const std::vector<RawEntry>& entries,
                                   const RawArchiveOptions& options = {}) {
  std::string archive;
  std::vector<uint32_t> offsets;
  std::vector<std::string> stored;
  for (const RawEntry& e : entries) {
    offsets.push_back(static_cast<uint32_t>(archive.size()));
    stored.push_back(StoredBytes(e));
    uint32_t csize = static_cast<uint32_t>(stored.back().size());
    uint32_t usize = static_cast<uint32_t>(e.data.size());
    const uint32_t local_crc = e.zero_local_sizes ? 0 : CentralCrc(e);
    const uint32_t local_csize = e.local_csize >= 0
                                     ? static_cast<uint32_t>(e.local_csize)
                                 : e.zero_local_sizes ? 0
                                                      : csize;
    const uint32_t local_usize = e.local_usize >= 0
                                     ? static_cast<uint32_t>(e.local_usize)
                                 : e.zero_local_sizes ? 0
                                                      : usize;
    const uint16_t name_length = static_cast<uint16_t>(e.name.size());
    PutU4(&archive, e.local_signature);
    PutSharedHeaderFields(&archive, {20, e.flags, e.method, local_crc,
                                     local_csize, local_usize, name_length, 0});
    archive += e.name;
    archive += stored.back();
    archive += e.descriptor;
  }
  uint32_t central_start = static_cast<uint32_t>(archive.size());
  for (size_t k = 0; k < entries.size(); ++k) {
    size_t i = options.reverse_central ? entries.size() - 1 - k : k;
    const RawEntry& e = entries[i];
    PutU4(&archive, 0x02014b50);
    PutU2(&archive, 20);  // Version made by.
    PutSharedHeaderFields(
        &archive,
        {20, e.flags, e.method, CentralCrc(e),
         e.central_csize >= 0 ? static_cast<uint32_t>(e.central_csize)
                              : static_cast<uint32_t>(stored[i].size()),
         e.central_usize >= 0 ? static_cast<uint32_t>(e.central_usize)
                              : static_cast<uint32_t>(e.data.size()),
         static_cast<uint16_t>(e.name.size()), 0});
    PutU2(&archive, 0);
    PutU2(&archive, 0);
    PutU2(&archive, 0);
    PutU4(&archive, e.attributes);
    PutU4(&archive, e.central_offset >= 0
                        ? static_cast<uint32_t>(e.central_offset)
                        : offsets[i]);
    archive += e.name;
  }
  uint32_t central_size = static_cast<uint32_t>(archive.size()) - central_start;
  uint16_t count = static_cast<uint16_t>(entries.size());
  PutU4(&archive, 0x06054b50);
  PutU2(&archive, options.disk);
  PutU2(&archive, 0);
  PutU2(&archive, options.entries_this_disk >= 0
                      ? static_cast<uint16_t>(options.entries_this_disk)
                      : count);
  PutU2(&archive, options.entries_total >= 0
                      ? static_cast<uint16_t>(options.entries_total)
                      : count);
  PutU4(&archive, options.central_size >= 0
                      ? static_cast<uint32_t>(options.central_size)
                      : central_size);
  PutU4(&archive, options.central_offset >= 0
                      ? static_cast<uint32_t>(options.central_offset)
                      : central_start);
  PutU2(&archive, static_cast<uint16_t>(options.comment.size()));
  archive += options.comment;
  return options.prefix + archive;
}

}  // namespace zip_test

#endif  // QUARN_TEST_ZIP_ZIP_TEST_UTIL_H_
