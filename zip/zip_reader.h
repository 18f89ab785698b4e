// The reader behind ZipExtractor: InputZipFile walks a mapped archive in
// central-directory order. Kept out of zip.h because its fields (a 4 KiB name
// buffer, a 16 KiB error buffer, the mapping and the decompressor) are no
// caller's business; tests of the library may include it.
#ifndef DEVTOOLS_PAKT_ZIP_READER_H_
#define DEVTOOLS_PAKT_ZIP_READER_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <vector>

#include "zip/mapped_file.h"
#include "zip/zip.h"
#include "zip/zlib_client.h"

namespace devtools_pakt {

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

}  // namespace devtools_pakt

#endif  // DEVTOOLS_PAKT_ZIP_READER_H_
