// The zip writer (OutputZipFile).
//
// The caller reserves the output size up front; local headers and entry data
// go straight into the mapping, entries are deflated in place, and the
// central directory is appended at the end. Room for the central directory
// and end records is kept back throughout, so the writer can refuse an entry
// that would not fit instead of overrunning the mapping.
#include "zip/zip_writer.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "zip/platform_utils.h"
#include "zip/zip_format.h"
#include "zip/zlib_client.h"

namespace devtools_pakt {

namespace {

constexpr uint32_t kDosTimeDate = 0x00210000;  // 1980-01-01 00:00:00.
// A Zip64 extra field holding only a local header offset.
constexpr uint16_t kZip64OffsetExtraSize = 12;
// What EstimateSize counts for each entry besides its data and twice its
// name: the local header (30), the central header (46) and the Zip64 offset
// field (12) that the entry needs when it may lie beyond 4 GiB.
constexpr unsigned long long kEstimatePerEntry =
    kLocalFileHeaderSize + kCentralFileHeaderSize + kZip64OffsetExtraSize;
static_assert(kEstimatePerEntry == 88, "the estimate counts 88 per entry");

// The room for the Zip64 end record and locator, which the writer keeps
// back once the reservation passes 4 GiB or the entries pass 65,535: 0 for
// a smaller archive, whose estimate thus stays what it always was.
unsigned long long Zip64EndRecordsReserve(unsigned long long size,
                                          int nb_entries) {
  bool zip64 =
      size > kMax32 || static_cast<uint64_t>(nb_entries) > kMaxEntries16;
  return zip64 ? kZip64EndOfCentralDirSize + kZip64LocatorSize : 0;
}

// The general purpose flags of an entry named by the `length` bytes of
// `name`: bit 11 (UTF-8) for a name that is valid UTF-8 and not ASCII, as
// readers would otherwise decode it as code page 437. A name that is not
// UTF-8 stays unmarked, since a reader that trusts the flag may refuse the
// whole archive over a name it cannot decode.
uint16_t NameFlags(const char* name, size_t length) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
  bool ascii = true;
  for (size_t i = 0; i < length;) {
    unsigned char lead = p[i];
    size_t more = lead < 0x80             ? 0
                  : (lead & 0xE0) == 0xC0 ? 1
                  : (lead & 0xF0) == 0xE0 ? 2
                  : (lead & 0xF8) == 0xF0 ? 3
                                          : 4;
    if (more == 4 || length - i <= more) return 0;  // Bad or cut short.
    if (more > 0) ascii = false;
    uint32_t code = more == 0 ? lead : lead & (0x3F >> more);
    for (size_t k = 1; k <= more; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return 0;
      code = (code << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[more] || (code >= 0xD800 && code <= 0xDFFF) ||
        code > 0x10FFFF) {
      return 0;
    }
    i += more + 1;
  }
  return ascii ? 0 : kUtf8NameFlag;
}

}  // namespace

ZipBuilder* ZipBuilder::Create(const char* zip_file,
                               unsigned long long estimated_size,
                               unsigned long long prefix_length) {
  OutputZipFile* builder =
      new OutputZipFile(zip_file, estimated_size, prefix_length);
  if (!builder->Open()) {
    int saved = errno;
    fprintf(stderr, "%s\n", builder->GetError());
    delete builder;
    errno = saved;
    return nullptr;
  }
  return builder;
}

unsigned long long ZipBuilder::EstimateSize(const char* const* files,
                                            const char* const* zip_paths,
                                            int nb_entries) {
  unsigned long long size = 28;
  for (int i = 0; i < nb_entries; ++i) {
    const char* file = files[i];
    if (file != nullptr) {
      Stat st;
      if (!stat_file(file, &st)) {
        fprintf(stderr, "File %s does not seem to exist.", file);
        return 0;
      }
      size += static_cast<unsigned long long>(st.total_size);
    }
    size += kEstimatePerEntry;
    const char* name = zip_paths[i] != nullptr ? zip_paths[i] : file;
    if (name != nullptr) size += 2 * strlen(name);
  }
  return size + Zip64EndRecordsReserve(size, nb_entries);
}

OutputZipFile::OutputZipFile(const char* output_path,
                             unsigned long long estimated_size,
                             unsigned long long prefix_length)
    : output_path_(output_path),
      estimated_size_(estimated_size),
      prefix_length_(prefix_length),
      finished_(false),
      output_start_(nullptr),
      write_cursor_(nullptr),
      pending_header_(nullptr),
      total_name_bytes_(0) {
  error_message_[0] = '\0';
}

OutputZipFile::~OutputZipFile() { Finish(); }

bool OutputZipFile::Open() {
  // Entries beyond 4 GiB get Zip64 offsets, so a large reservation is taken
  // as it is.
  output_file_.reset(new MappedOutputFile(output_path_, estimated_size_));
  if (!output_file_->Opened()) {
    int saved = errno;
    error("%s", output_file_->Error());
    output_file_.reset();
    finished_ = true;  // Nothing to finish.
    errno = saved;
    return false;
  }
  output_start_ = output_file_->Buffer();
  write_cursor_ = output_start_;
  return true;
}

const char* OutputZipFile::GetError() {
  return error_message_[0] == '\0' ? nullptr : error_message_;
}

int OutputZipFile::error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(error_message_, sizeof(error_message_), format, args);
  va_end(args);
  return -1;
}

size_t OutputZipFile::GetSize() {
  return static_cast<size_t>(write_cursor_ - output_start_);
}

int OutputZipFile::GetNumberFiles() {
  return static_cast<int>(entries_.size());
}

size_t OutputZipFile::CentralDirectoryBytes(size_t extra_entries,
                                            size_t extra_names) const {
  size_t entries = entries_.size() + extra_entries;
  size_t bytes = entries * kCentralFileHeaderSize + total_name_bytes_ +
                 extra_names + kEndOfCentralDirSize;
  // Beyond 4 GiB any entry may need a Zip64 offset, and the directory the
  // Zip64 end records.
  bool large = estimated_size_ > kMax32;
  if (large) bytes += entries * kZip64OffsetExtraSize;
  if (large || entries > kMaxEntries16) {
    bytes += kZip64EndOfCentralDirSize + kZip64LocatorSize;
  }
  return bytes;
}

void OutputZipFile::AbandonPendingEntry() {
  if (pending_header_ == nullptr) return;
  pending_header_ = nullptr;
  const LocalFileEntry& entry = *entries_.back();
  write_cursor_ = output_start_ + entry.local_header_offset;
  total_name_bytes_ -= entry.file_name_length;
  entries_.pop_back();
}

size_t OutputZipFile::GetRemainingCapacity() {
  if (finished_) return 0;
  // The entry being written already counts among `entries_`.
  size_t reserved = GetSize() + CentralDirectoryBytes(0, 0);
  if (pending_header_ == nullptr) {
    // Keep room for the header of one more (nameless) entry.
    reserved = GetSize() + CentralDirectoryBytes(1, 0) + kLocalFileHeaderSize;
  }
  return reserved >= estimated_size_
             ? 0
             : static_cast<size_t>(estimated_size_ - reserved);
}

LocalFileEntry* OutputZipFile::AddEntry(const char* filename,
                                        size_t name_length,
                                        unsigned int attributes) {
  std::unique_ptr<LocalFileEntry> entry(new LocalFileEntry());
  entry->local_header_offset = GetSize();
  entry->uncompressed_length = 0;
  entry->compressed_length = 0;
  entry->compression_method = kMethodStored;
  entry->crc32 = 0;
  entry->external_attributes = attributes;
  entry->file_name.reset(new unsigned char[name_length]);
  memcpy(entry->file_name.get(), filename, name_length);
  entry->file_name_length = static_cast<uint16_t>(name_length);
  entry->extra_field_length = 0;
  entry->general_purpose_flags = NameFlags(filename, name_length);
  entries_.push_back(std::move(entry));
  total_name_bytes_ += name_length;
  return entries_.back().get();
}

void OutputZipFile::WriteLocalFileHeader(const LocalFileEntry& entry) {
  put_u4le(write_cursor_, kLocalFileHeaderSignature);
  put_u2le(write_cursor_, 10);  // Version needed to extract.
  put_u2le(write_cursor_, entry.general_purpose_flags);
  pending_header_ = write_cursor_;
  put_u2le(write_cursor_, entry.compression_method);
  put_u4le(write_cursor_, kDosTimeDate);
  put_u4le(write_cursor_, entry.crc32);
  put_u4le(write_cursor_, static_cast<uint32_t>(entry.compressed_length));
  put_u4le(write_cursor_, static_cast<uint32_t>(entry.uncompressed_length));
  put_u2le(write_cursor_, entry.file_name_length);
  put_u2le(write_cursor_, 0);  // Extra field length.
  put_n(write_cursor_, entry.file_name.get(), entry.file_name_length);
}

unsigned char* OutputZipFile::NewFile(const char* filename,
                                      unsigned int attributes) {
  if (finished_) {
    error("Cannot add %s: the archive is already finished.\n", filename);
    return nullptr;
  }
  // An entry left without FinishFile has no known length: it is dropped.
  AbandonPendingEntry();
  size_t name_length = strlen(filename);
  if (name_length > 0xFFFF) {
    error("File name too long for a zip entry (%zu bytes).\n", name_length);
    return nullptr;
  }
  size_t needed = GetSize() + kLocalFileHeaderSize + name_length +
                  CentralDirectoryBytes(1, name_length);
  if (needed > estimated_size_) {
    error("No room for %s in the %llu bytes reserved for the output.\n",
          filename, static_cast<unsigned long long>(estimated_size_));
    return nullptr;
  }
  LocalFileEntry* entry = AddEntry(filename, name_length, attributes);
  WriteLocalFileHeader(*entry);
  return write_cursor_;
}

int OutputZipFile::FinishFile(size_t length, bool compress, bool compute_crc) {
  if (pending_header_ == nullptr) {
    return error("FinishFile called without a file started by NewFile.\n");
  }
  if (length > GetRemainingCapacity()) {
    AbandonPendingEntry();
    return error(
        "Entry data of %zu bytes exceeds the room left in the %llu bytes "
        "reserved for the output.\n",
        length, static_cast<unsigned long long>(estimated_size_));
  }
  if (length >= kMax32) {
    AbandonPendingEntry();
    return error(
        "Entry data of %zu bytes is too large: entries must stay below 4 "
        "GiB.\n",
        length);
  }
  // A CRC-32 of 0 is a legitimate checksum; crc32() cannot fail.
  uint32_t crc = compute_crc ? ComputeCrcChecksum(write_cursor_, length) : 0;
  size_t compressed_length = length;
  if (compress) compressed_length = TryDeflate(write_cursor_, length);
  uint16_t method =
      compressed_length < length ? kMethodDeflated : kMethodStored;
  if (compressed_length == 0 && length > 0) {
    AbandonPendingEntry();
    fprintf(stderr, "Error compressing files.\n");
    return -1;
  }
  unsigned char* p = pending_header_;
  put_u2le(p, method);
  p += 4;  // Time and date.
  put_u4le(p, crc);
  put_u4le(p, static_cast<uint32_t>(compressed_length));
  put_u4le(p, static_cast<uint32_t>(length));
  pending_header_ = nullptr;
  LocalFileEntry* entry = entries_.back().get();
  entry->crc32 = crc;
  entry->compressed_length = compressed_length;
  entry->uncompressed_length = length;
  entry->compression_method = method;
  write_cursor_ += compressed_length;
  return 0;
}

int OutputZipFile::WriteEmptyFile(const char* filename) {
  if (NewFile(filename, 0) == nullptr) return -1;
  pending_header_ = nullptr;
  return 0;
}

int OutputZipFile::WriteCentralDirectory() {
  AbandonPendingEntry();
  if (GetSize() + CentralDirectoryBytes(0, 0) > estimated_size_) {
    return error(
        "No room for the central directory in the %llu bytes "
        "reserved for the output.\n",
        static_cast<unsigned long long>(estimated_size_));
  }
  uint64_t central_dir_offset = GetSize();
  for (const auto& entry : entries_) {
    bool zip64_offset = entry->local_header_offset >= kMax32;
    put_u4le(write_cursor_, kCentralFileHeaderSignature);
    put_u2le(write_cursor_, 0);                       // Version made by.
    put_u2le(write_cursor_, zip64_offset ? 45 : 10);  // Version needed.
    put_u2le(write_cursor_, entry->general_purpose_flags);
    put_u2le(write_cursor_, entry->compression_method);
    put_u4le(write_cursor_, kDosTimeDate);
    put_u4le(write_cursor_, entry->crc32);
    put_u4le(write_cursor_, static_cast<uint32_t>(entry->compressed_length));
    put_u4le(write_cursor_, static_cast<uint32_t>(entry->uncompressed_length));
    put_u2le(write_cursor_, entry->file_name_length);
    put_u2le(write_cursor_,
             zip64_offset ? kZip64OffsetExtraSize : entry->extra_field_length);
    put_u2le(write_cursor_, 0);  // Comment length.
    put_u2le(write_cursor_, 0);  // Disk number start.
    put_u2le(write_cursor_, 0);  // Internal attributes.
    put_u4le(write_cursor_, entry->external_attributes);
    put_u4le(write_cursor_,
             zip64_offset ? static_cast<uint32_t>(kMax32)
                          : static_cast<uint32_t>(entry->local_header_offset));
    put_n(write_cursor_, entry->file_name.get(), entry->file_name_length);
    if (zip64_offset) {
      put_u2le(write_cursor_, 0x0001);  // Zip64 extended information.
      put_u2le(write_cursor_, 8);
      put_u8le(write_cursor_, entry->local_header_offset);
    }
  }
  uint64_t central_dir_size = GetSize() - central_dir_offset;
  uint64_t entries = entries_.size();
  // A value equal to its escape would read as a Zip64 escape.
  bool zip64 = entries > kMaxEntries16 || central_dir_size >= kMax32 ||
               central_dir_offset >= kMax32;
  if (zip64) {
    // The one offset that counts from the start of the file, not of the
    // archive: readers find the Zip64 end record with it.
    uint64_t zip64_offset = prefix_length_ + GetSize();
    put_u4le(write_cursor_, kZip64EndOfCentralDirSignature);
    put_u8le(write_cursor_, 44);  // Size of the rest of the record.
    put_u2le(write_cursor_, 0);   // Version made by.
    put_u2le(write_cursor_, 0);   // Version needed.
    put_u4le(write_cursor_, 0);   // This disk.
    put_u4le(write_cursor_, 0);   // Central directory disk.
    put_u8le(write_cursor_, entries);
    put_u8le(write_cursor_, entries);
    put_u8le(write_cursor_, central_dir_size);
    put_u8le(write_cursor_, central_dir_offset);
    put_u4le(write_cursor_, kZip64EndOfCentralDirLocatorSignature);
    put_u4le(write_cursor_, 0);  // Disk holding the Zip64 end record.
    put_u8le(write_cursor_, zip64_offset);
    put_u4le(write_cursor_, 1);  // Total disks.
  }
  uint16_t entries16 =
      static_cast<uint16_t>(entries > kMaxEntries16 ? kMaxEntries16 : entries);
  put_u4le(write_cursor_, kEndOfCentralDirSignature);
  put_u2le(write_cursor_, 0);  // This disk.
  put_u2le(write_cursor_, 0);  // Central directory disk.
  put_u2le(write_cursor_, entries16);
  put_u2le(write_cursor_, entries16);
  put_u4le(write_cursor_, static_cast<uint32_t>(central_dir_size >= kMax32
                                                    ? kMax32
                                                    : central_dir_size));
  put_u4le(write_cursor_, static_cast<uint32_t>(central_dir_offset >= kMax32
                                                    ? kMax32
                                                    : central_dir_offset));
  put_u2le(write_cursor_, 0);  // Comment length.
  return 0;
}

int OutputZipFile::Finish() {
  if (finished_) return 0;
  finished_ = true;
  int result = WriteCentralDirectory();
  // Even without room for the directory, cut the file to what was written.
  if (output_file_->Close(GetSize()) < 0) {
    error("%s", output_file_->Error());
    result = -1;
  }
  output_file_.reset();
  return result;
}

}  // namespace devtools_pakt
