// The zip archive library: a reader that walks an archive entry by entry
// (used by the client on the install archive appended to its own
// executable) and a writer that produces archives into a mapped output file
// (used by the zipper tool that packs that install archive).
//
// The reader maps the input once, finds the end of central directory record
// from the end of the file (so any number of foreign bytes may precede the
// archive), and hands each entry's uncompressed bytes to a caller-supplied
// processor. Every byte of the input is treated as hostile: no structure is
// read unless it lies wholly inside the mapping, and a malformed archive
// yields an error text, never a crash.
//
// The writer reserves an upper bound for the output in advance; the caller
// writes each entry's bytes straight into the mapping, and the writer
// deflates them in place. Writes beyond the reservation are refused.
#ifndef DEVTOOLS_PAKT_ZIP_H_
#define DEVTOOLS_PAKT_ZIP_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <vector>

#include "zip/mapped_file.h"
#include "zip/zlib_client.h"

namespace devtools_pakt {

// Unaligned little- and big-endian readers: each reads one value at `p` and
// advances `p` past it. The caller guarantees the bytes are readable.
inline uint16_t get_u2le(const unsigned char*& p) {
  uint16_t v = static_cast<uint16_t>(p[0] | (p[1] << 8));
  p += 2;
  return v;
}

inline uint32_t get_u4le(const unsigned char*& p) {
  uint32_t v =
      static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
      (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  p += 4;
  return v;
}

// Reads the low 32 bits first, then the high 32 bits.
inline uint64_t get_u8le(const unsigned char*& p) {
  uint64_t low = get_u4le(p);
  uint64_t high = get_u4le(p);
  return low | (high << 32);
}

inline uint16_t get_u2be(const unsigned char*& p) {
  uint16_t v = static_cast<uint16_t>((p[0] << 8) | p[1]);
  p += 2;
  return v;
}

inline uint32_t get_u4be(const unsigned char*& p) {
  uint32_t v = (static_cast<uint32_t>(p[0]) << 24) |
               (static_cast<uint32_t>(p[1]) << 16) |
               (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
  p += 4;
  return v;
}

// Little-endian writers: each writes one value at `p` and advances `p` past
// it. The caller guarantees the bytes are writable.
inline void put_u2le(unsigned char*& p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p += 2;
}

inline void put_u4le(unsigned char*& p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
  p += 4;
}

// Writes the low 32 bits first, then the high 32 bits.
inline void put_u8le(unsigned char*& p, uint64_t v) {
  put_u4le(p, static_cast<uint32_t>(v));
  put_u4le(p, static_cast<uint32_t>(v >> 32));
}

// Copies `n` bytes from `src` to `p` and advances `p` past them.
void put_n(unsigned char*& p, const unsigned char* src, size_t n);

// True when the MS-DOS directory bit (0x10) of an entry's external
// attributes is set.
inline bool zipattr_is_dir(unsigned int attributes) {
  return (attributes & 0x10) != 0;
}

// Zip record signatures.
constexpr uint32_t kLocalFileHeaderSignature = 0x04034b50;
constexpr uint32_t kDataDescriptorSignature = 0x08074b50;
constexpr uint32_t kCentralFileHeaderSignature = 0x02014b50;
constexpr uint32_t kDigitalSignatureSignature = 0x05054b50;
constexpr uint32_t kEndOfCentralDirSignature = 0x06054b50;
constexpr uint32_t kZip64EndOfCentralDirSignature = 0x06064b50;
constexpr uint32_t kZip64EndOfCentralDirLocatorSignature = 0x07064b50;

// Callback that receives the entries of an archive. Owned by the caller.
class ZipExtractorProcessor {
 public:
  virtual ~ZipExtractorProcessor() {}
  // Returns whether the entry named `filename` with external `attributes`
  // is wanted. May be called more than once per entry (see
  // ZipExtractor::CalculateOutputLength).
  virtual bool Accept(const char* filename, unsigned int attributes) = 0;
  // Receives a wanted entry's uncompressed contents. `data` is valid only
  // during the call.
  virtual void Process(const char* filename, unsigned int attributes,
                       const unsigned char* data, size_t size) = 0;
};

// Reads a zip archive, possibly appended to other data, entry by entry.
//
// Before an entry's contents reach the processor they are checked against
// the central directory: a deflated entry must inflate to exactly its
// declared size from exactly its declared compressed size (inflation stops
// one byte past the declared size, so a lying entry costs no more memory
// than its claim), and the data's CRC-32 must equal the declared one. A
// mismatch is an error naming the entry; the processor never sees the
// data.
class ZipExtractor {
 public:
  // Maps `filename` and locates its central directory. Returns a new reader
  // owned by the caller, positioned at the first entry; on failure writes
  // the error text and a newline to standard error and returns null with
  // errno describing the failure (EIO when the file is not a readable zip
  // archive). `processor` stays the caller's and must outlive the reader.
  static ZipExtractor* Create(const char* filename,
                              ZipExtractorProcessor* processor);

  virtual ~ZipExtractor() {}

  // The current error text, or null when there is none.
  virtual const char* GetError() = 0;

  // Processes the next entry in central-directory order. Returns false at
  // the end of the central directory (GetError() null) or on the first
  // error (GetError() non-null; nothing further is read).
  virtual bool ProcessNext() = 0;

  // Processes every remaining entry. Returns 0 on success, -1 on error
  // (GetError() then describes it).
  virtual int ProcessAll();

  // Rewinds to the first entry. Memory released while reading is mapped in
  // again on demand, so a second pass reads any archive.
  virtual void Reset() = 0;

  // The length of the input file in bytes.
  virtual size_t GetSize() = 0;

  // The file length minus the compressed sizes of all entries plus the
  // uncompressed sizes of those the processor accepts (Accept is asked once
  // more for every entry). Does not move the reading position.
  virtual uint64_t CalculateOutputLength() = 0;

  // Whether the CRC-32 of each entry handed out is checked (the default).
  // Sizes are always checked; only a caller that has verified the archive
  // by other means should turn the CRC-32 off.
  virtual void SetCrcCheck(bool check) = 0;
};

// Writes a zip archive into a mapped output file of a size reserved in
// advance.
class ZipBuilder {
 public:
  virtual ~ZipBuilder() {}

  // The error text, or null when there is none.
  virtual const char* GetError() = 0;

  // Starts a new entry: writes its local header and returns where the
  // caller writes the entry's uncompressed bytes, at most
  // GetRemainingCapacity() of them. Returns null with the error set when
  // the name is longer than 65,535 bytes, the header does not fit in the
  // reservation, or the archive is already finished.
  virtual unsigned char* NewFile(const char* filename,
                                 unsigned int attributes) = 0;

  // Completes the entry started by NewFile, whose `length` bytes the caller
  // has written: optionally computes the CRC-32 and deflates the bytes in
  // place (kept stored when deflating does not make them shorter). Returns
  // 0, or -1 on failure (message on standard error or in GetError()); a
  // failed entry is dropped from the archive, as is an entry that is never
  // finished (the next NewFile or Finish drops it). Entries must stay below
  // 4 GiB; their offsets may lie beyond it (Zip64).
  virtual int FinishFile(size_t length, bool compress, bool compute_crc) = 0;

  // Writes an entry of length 0 with attributes 0. Returns 0, or -1 when it
  // does not fit in the reservation or the archive is finished.
  virtual int WriteEmptyFile(const char* filename) = 0;

  // Writes the central directory and end records (once; later calls return
  // 0 at once), truncates the file to its real size and closes it. Returns
  // 0, or -1 with the error set.
  virtual int Finish() = 0;

  // Bytes written so far.
  virtual size_t GetSize() = 0;

  // Entries written so far.
  virtual int GetNumberFiles() = 0;

  // Bytes still free in the reservation for entry data, after keeping room
  // for the central directory and end records of the entries written so far
  // plus one more entry header. 0 once finished.
  virtual size_t GetRemainingCapacity() = 0;

  // Creates the output `zip_file` with `estimated_size` bytes reserved.
  // Returns a new writer owned by the caller, or null after writing the
  // error text and a newline to standard error.
  static ZipBuilder* Create(const char* zip_file,
                            unsigned long long estimated_size);

  // An upper bound for the archive holding `nb_entries` entries: input file
  // `files[i]` (or an empty entry when null) stored under `zip_paths[i]`
  // (or under the input path when null). Returns 0 after writing "File %s
  // does not seem to exist." to standard error when an input is missing.
  static unsigned long long EstimateSize(const char* const* files,
                                         const char* const* zip_paths,
                                         int nb_entries);
};

// Decoded values of the end of central directory record, replaced by those
// of the Zip64 end record when there is one.
struct EndOfCentralDirectoryRecord {
  uint32_t disk_number;
  uint32_t central_dir_disk;
  uint64_t entries_on_this_disk;
  uint64_t entries_total;
  uint64_t central_dir_size;
  uint64_t central_dir_offset;
};

// The reader over a mapped input file.
class InputZipFile : public ZipExtractor {
 public:
  InputZipFile(ZipExtractorProcessor* processor, const char* archive_path);
  ~InputZipFile() override;

  // Maps the file and locates the central directory. Returns false with
  // the error and errno set on failure.
  bool Open();

  const char* GetError() override;
  bool ProcessNext() override;
  void Reset() override;
  size_t GetSize() override;
  uint64_t CalculateOutputLength() override;
  void SetCrcCheck(bool check) override { check_crc_ = check; }

  // Reads one central directory header at `cursor` and advances past it.
  // Returns true with the values filled in; false at the end of the
  // directory (no error) or on a bad or truncated header (error set). A
  // local header offset beyond 4 GiB does not fit `offset` and is an error
  // here; the reader itself takes such offsets.
  virtual bool ProcessCentralDirEntry(const unsigned char*& cursor,
                                      size_t* compressed_size,
                                      size_t* uncompressed_size, char* filename,
                                      size_t filename_size,
                                      unsigned int* attributes,
                                      unsigned int* offset);

 private:
  // The values of one central directory header, 64-bit where Zip64 extra
  // fields may widen them.
  struct CentralDirEntry {
    uint64_t compressed_size;
    uint64_t uncompressed_size;
    uint64_t local_header_offset;
    uint32_t crc32;
    uint32_t attributes;
  };

  // ProcessCentralDirEntry with every value at full width.
  bool ReadCentralDirEntry(const unsigned char*& cursor, CentralDirEntry* entry,
                           char* filename, size_t filename_size);
  int EnsureRemaining(size_t needed, const char* state);
  int error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int ProcessLocalFileEntry(size_t compressed_size, size_t uncompressed_size);
  // Notes that an entry spans [start, end) of the file; false, with the
  // error set, when that overlaps an entry read before in this pass.
  bool RecordExtent(size_t start, size_t end);
  int SkipFile(bool compressed, size_t compressed_size,
               size_t uncompressed_size);
  int ProcessFile(bool compressed, size_t compressed_size,
                  size_t uncompressed_size);
  // Inflates the current entry, which must come to exactly
  // `uncompressed_size` bytes from exactly `compressed_size` bytes; null
  // with the error set otherwise.
  InflateResult* InflateEntry(size_t compressed_size, size_t uncompressed_size);
  int CheckCrc(const unsigned char* data, size_t size);
  int SkipDataDescriptor(bool zip64);
  // Counts [start, end) as read and gives back to the system every release
  // step of the mapping that has now been read completely.
  void ReleaseConsumed(size_t start, size_t end);
  void ResetConsumed();
  size_t CursorOffset() const;

  ZipExtractorProcessor* processor_;
  const char* archive_path_;
  std::unique_ptr<MappedInputFile> mapped_input_;
  const unsigned char* buffer_start_;
  size_t released_bytes_;
  // Start -> end of the bytes of every entry read in this pass.
  std::map<size_t, size_t> entry_extents_;
  const unsigned char* central_dir_start_;
  size_t archive_offset_;
  const unsigned char* cursor_;
  const unsigned char* central_dir_cursor_;
  uint16_t extract_version_;
  uint16_t general_purpose_bit_flag_;
  uint16_t compression_method_;
  uint32_t uncompressed_size_;
  uint32_t compressed_size_;
  uint16_t file_name_length_;
  uint16_t extra_field_length_;
  const unsigned char* file_name_;
  const unsigned char* extra_field_;
  char entry_name_[4096];
  uint32_t entry_attributes_;
  char error_message_[16384];
  std::unique_ptr<Decompressor> decompressor_;
  // The current entry's values from the central directory, which the data
  // and its descriptor are checked against.
  uint32_t entry_crc32_;
  uint64_t entry_compressed_size_;
  uint64_t entry_uncompressed_size_;
  bool check_crc_;
  // Bytes read so far in each release step of the mapping, in step order.
  std::vector<uint32_t> consumed_per_step_;
};

// One written entry, kept for the central directory.
struct LocalFileEntry {
  uint64_t local_header_offset;
  uint64_t uncompressed_length;
  uint64_t compressed_length;
  uint16_t compression_method;
  uint32_t crc32;
  uint32_t external_attributes;
  std::unique_ptr<unsigned char[]> file_name;
  uint16_t file_name_length;
  std::unique_ptr<unsigned char[]> extra_field;
  uint16_t extra_field_length;
};

// The writer over a mapped output file.
class OutputZipFile : public ZipBuilder {
 public:
  OutputZipFile(const char* output_path, unsigned long long estimated_size);
  ~OutputZipFile() override;

  // Creates, sizes and maps the output. Returns false with the error set.
  bool Open();

  const char* GetError() override;
  unsigned char* NewFile(const char* filename,
                         unsigned int attributes) override;
  int FinishFile(size_t length, bool compress, bool compute_crc) override;
  int WriteEmptyFile(const char* filename) override;
  int Finish() override;
  size_t GetSize() override;
  int GetNumberFiles() override;
  size_t GetRemainingCapacity() override;

 private:
  int error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  LocalFileEntry* AddEntry(const char* filename, size_t name_length,
                           unsigned int attributes);
  void WriteLocalFileHeader(const LocalFileEntry& entry);
  // Drops the entry started by NewFile and not completed, so that a failed
  // entry never appears in the directory.
  void AbandonPendingEntry();
  size_t CentralDirectoryBytes(size_t extra_entries, size_t extra_names) const;
  int WriteCentralDirectory();

  std::unique_ptr<MappedOutputFile> output_file_;
  const char* output_path_;
  uint64_t estimated_size_;
  bool finished_;
  unsigned char* output_start_;
  unsigned char* write_cursor_;
  unsigned char* pending_header_;
  std::vector<std::unique_ptr<LocalFileEntry>> entries_;
  char error_message_[16384];
  // Sum of the name lengths of `entries_`, to size the central directory.
  size_t total_name_bytes_;
};

}  // namespace devtools_pakt

#endif  // DEVTOOLS_PAKT_ZIP_H_
