// The writer behind ZipBuilder: OutputZipFile fills a mapped output of a
// reserved size and appends the central directory. Kept out of zip.h because
// its fields (the mapping, the entry records, a 16 KiB error buffer) are no
// caller's business; tests of the library may include it.
#ifndef DEVTOOLS_PAKT_ZIP_WRITER_H_
#define DEVTOOLS_PAKT_ZIP_WRITER_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "zip/mapped_file.h"
#include "zip/zip.h"

namespace devtools_pakt {

// One written entry, kept for the central directory.
struct LocalFileEntry {
  uint64_t local_header_offset;
  uint64_t uncompressed_length;
  uint64_t compressed_length;
  uint16_t compression_method;
  uint16_t general_purpose_flags;  // Bit 11 for a name that is not ASCII.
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
  OutputZipFile(const char* output_path, unsigned long long estimated_size,
                unsigned long long prefix_length);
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
  // Bytes that will precede the archive in its final file.
  uint64_t prefix_length_;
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

#endif  // DEVTOOLS_PAKT_ZIP_WRITER_H_
