// The zip reader (InputZipFile).
//
// The end of central directory record is searched backwards from the end of
// the file, within the largest window a comment allows, and a candidate
// counts only when its comment reaches exactly to the end of the file. The
// central directory is then found from the record's position and the
// directory's size, never from the stored offset: the stored offset only
// tells how many foreign bytes (an executable, for the client's install
// archive) precede the archive, `archive_offset_`. Entries are read in
// central-directory order from their local headers, which normally follow
// each other without gaps, so the cursor only jumps when they do not. The
// mapping is given back to the system in 32 MiB steps, each once every byte
// in it has been read, so that walking a large archive keeps little of it
// resident whatever order its directory lists the entries in.
//
// An entry's data is checked against the central directory (sizes, and
// the CRC-32 unless the caller turned that off) before the processor sees
// it: the install data must not be trusted on the strength of its
// structure alone.
//
// Every structure is bounds-checked against the mapping before it is read:
// the archive is untrusted input, and a lie in any size or offset must end
// in an error text rather than a read outside the file.
#include "zip/zip_reader.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <iterator>
#include <string>

#include "zip/zip_format.h"

namespace devtools_pakt {

namespace {

constexpr size_t kMaxCommentLength = 65535;
constexpr size_t kEndOfCentralDirWindow =
    kEndOfCentralDirSize + kMaxCommentLength;  // 65,557 bytes.
constexpr size_t kReleaseStep = 33554432;      // 32 MiB.
constexpr uint16_t kSupportedFlagsMask = 0xf7f1;

// Where the central directory lies, as found from the end of the file.
struct CentralDirLocation {
  const unsigned char* start;  // The first central directory header.
  uint64_t stored_offset;      // The offset the end record claims.
};

// Fills `record` from a classic end record at `p` (22 bytes readable).
void DecodeEndOfCentralDir(const unsigned char* p,
                           EndOfCentralDirectoryRecord* record) {
  p += 4;
  record->disk_number = get_u2le(p);
  record->central_dir_disk = get_u2le(p);
  record->entries_on_this_disk = get_u2le(p);
  record->entries_total = get_u2le(p);
  record->central_dir_size = get_u4le(p);
  record->central_dir_offset = get_u4le(p);
}

// True when `classic` equals `zip64` or holds the escape value `escape`.
bool MatchesOrEscaped(uint64_t classic, uint64_t zip64, uint64_t escape) {
  return classic == zip64 || classic == escape;
}

// Reads the 64-bit values of a Zip64 extended-information extra field
// (header 0x0001) for those of `values` that hold the 32-bit escape value,
// in the order given. The extra field is `extra_length` readable bytes at
// `extra`. Values without a Zip64 counterpart are left alone. Returns
// whether a Zip64 field was present.
bool ReadZip64ExtraField(const unsigned char* extra, size_t extra_length,
                         uint64_t* const* values, int count) {
  size_t position = 0;
  while (extra_length - position >= 4) {
    const unsigned char* p = extra + position;
    uint16_t header_id = get_u2le(p);
    uint16_t data_size = get_u2le(p);
    if (extra_length - position - 4 < data_size) return false;
    if (header_id == kZip64ExtraFieldId) {
      size_t available = data_size;
      for (int i = 0; i < count; ++i) {
        if (*values[i] != kMax32) continue;
        if (available < 8) break;
        *values[i] = get_u8le(p);
        available -= 8;
      }
      return true;
    }
    position += 4 + static_cast<size_t>(data_size);
  }
  return false;
}

// Reads a Zip64 end record at `position` of the `length`-byte `buffer` into
// `record` when it is there and agrees with the classic values. Returns
// whether it did.
bool MaybeReadZip64CentralDirectory(const unsigned char* buffer, size_t length,
                                    uint64_t position,
                                    EndOfCentralDirectoryRecord* record) {
  if (position > length || length - position < kZip64EndOfCentralDirSize) {
    return false;
  }
  const unsigned char* p = buffer + position;
  if (get_u4le(p) != kZip64EndOfCentralDirSignature) return false;
  p += 8 + 2 + 2;  // Record size, version made by, version needed.
  EndOfCentralDirectoryRecord zip64;
  zip64.disk_number = get_u4le(p);
  zip64.central_dir_disk = get_u4le(p);
  zip64.entries_on_this_disk = get_u8le(p);
  zip64.entries_total = get_u8le(p);
  zip64.central_dir_size = get_u8le(p);
  zip64.central_dir_offset = get_u8le(p);
  if (!MatchesOrEscaped(record->disk_number, zip64.disk_number, 0xFFFF) ||
      !MatchesOrEscaped(record->central_dir_disk, zip64.central_dir_disk,
                        0xFFFF) ||
      !MatchesOrEscaped(record->entries_on_this_disk,
                        zip64.entries_on_this_disk, 0xFFFF) ||
      !MatchesOrEscaped(record->entries_total, zip64.entries_total, 0xFFFF) ||
      !MatchesOrEscaped(record->central_dir_size, zip64.central_dir_size,
                        kMax32) ||
      !MatchesOrEscaped(record->central_dir_offset, zip64.central_dir_offset,
                        kMax32)) {
    return false;
  }
  *record = zip64;
  return true;
}

const char kNoEndRecord[] =
    "file is invalid or corrupted (missing end of central directory record)";
const char kMultiDisk[] = "multi-disk JAR files are not supported";

// Replaces the classic values by those of a Zip64 end record when there is
// one, moving `end_position` to it. Returns false, with *reason set, for a
// multi-disk archive.
bool FindZip64CentralDirectory(const unsigned char* buffer, size_t length,
                               EndOfCentralDirectoryRecord* record,
                               size_t* end_position, const char** reason) {
  size_t eocd = *end_position;
  size_t needed = kZip64EndOfCentralDirSize + kZip64LocatorSize;
  if (eocd < needed) return true;
  if (MaybeReadZip64CentralDirectory(buffer, length, eocd - needed, record)) {
    *end_position = eocd - needed;
    return true;
  }
  const unsigned char* p = buffer + eocd - kZip64LocatorSize;
  if (get_u4le(p) != kZip64EndOfCentralDirLocatorSignature) return true;
  uint32_t zip64_disk = get_u4le(p);
  uint64_t zip64_offset = get_u8le(p);
  uint32_t total_disks = get_u4le(p);
  EndOfCentralDirectoryRecord candidate = *record;
  if (!MaybeReadZip64CentralDirectory(buffer, length, zip64_offset,
                                      &candidate)) {
    return true;
  }
  if (zip64_disk != 0 || total_disks != 1) {
    *reason = kMultiDisk;
    return false;
  }
  *record = candidate;
  *end_position = static_cast<size_t>(zip64_offset);
  return true;
}

// Finds the end record from the end of the `length`-byte `buffer` and from
// it the central directory. Returns false when there is no usable one, with
// *reason set where the cause has a text of its own (it is left alone
// otherwise).
bool FindZipCentralDirectory(const unsigned char* buffer, size_t length,
                             CentralDirLocation* location,
                             const char** reason) {
  if (length < kEndOfCentralDirSize) {
    *reason = kNoEndRecord;
    return false;
  }
  size_t window_start =
      length > kEndOfCentralDirWindow ? length - kEndOfCentralDirWindow : 0;
  size_t position = length - kEndOfCentralDirSize;
  bool found = false;
  for (;;) {
    const unsigned char* p = buffer + position;
    if (p[0] == 0x50 && p[1] == 0x4b && p[2] == 0x05 && p[3] == 0x06) {
      const unsigned char* comment = p + 20;
      size_t comment_length = get_u2le(comment);
      if (position + kEndOfCentralDirSize + comment_length == length) {
        found = true;
        break;
      }
    }
    if (position == window_start) break;
    --position;
  }
  if (!found) {
    *reason = kNoEndRecord;
    return false;
  }
  EndOfCentralDirectoryRecord record;
  DecodeEndOfCentralDir(buffer + position, &record);
  size_t end_position = position;
  if (!FindZip64CentralDirectory(buffer, length, &record, &end_position,
                                 reason)) {
    return false;
  }
  if (record.disk_number != 0 || record.central_dir_disk != 0 ||
      record.entries_on_this_disk != record.entries_total) {
    *reason = kMultiDisk;
    return false;
  }
  // A directory larger than what precedes the end record, or an archive
  // that would start before the file, cannot be real.
  if (record.central_dir_size > end_position) return false;
  size_t central_dir_position =
      end_position - static_cast<size_t>(record.central_dir_size);
  if (record.central_dir_offset > central_dir_position) return false;
  location->start = buffer + central_dir_position;
  location->stored_offset = record.central_dir_offset;
  return true;
}

}  // namespace

int ZipExtractor::ProcessAll() {
  while (ProcessNext()) {
  }
  return GetError() != nullptr ? -1 : 0;
}

ZipExtractor* ZipExtractor::Create(const char* filename,
                                   ZipExtractorProcessor* processor) {
  std::string error;
  ZipExtractor* extractor = Create(filename, processor, &error);
  if (extractor == nullptr) {
    int saved = errno;
    fprintf(stderr, "%s\n", error.c_str());
    errno = saved;
  }
  return extractor;
}

ZipExtractor* ZipExtractor::Create(const char* filename,
                                   ZipExtractorProcessor* processor,
                                   std::string* error) {
  InputZipFile* extractor = new InputZipFile(processor, filename);
  if (!extractor->Open()) {
    int saved = errno;
    *error = extractor->GetError();
    delete extractor;
    errno = saved;
    return nullptr;
  }
  return extractor;
}

InputZipFile::InputZipFile(ZipExtractorProcessor* processor,
                           const char* archive_path)
    : processor_(processor),
      archive_path_(archive_path),
      buffer_start_(nullptr),
      released_bytes_(0),
      central_dir_start_(nullptr),
      archive_offset_(0),
      cursor_(nullptr),
      central_dir_cursor_(nullptr),
      extract_version_(0),
      general_purpose_bit_flag_(0),
      compression_method_(0),
      uncompressed_size_(0),
      compressed_size_(0),
      file_name_length_(0),
      extra_field_length_(0),
      file_name_(nullptr),
      extra_field_(nullptr),
      entry_attributes_(0),
      decompressor_(new Decompressor()),
      entry_crc32_(0),
      entry_compressed_size_(0),
      entry_uncompressed_size_(0),
      check_crc_(true) {
  entry_name_[0] = '\0';
  error_message_[0] = '\0';
}

InputZipFile::~InputZipFile() {
  decompressor_.reset();
  if (mapped_input_ != nullptr) mapped_input_->Close();
  mapped_input_.reset();
}

bool InputZipFile::Open() {
  mapped_input_.reset(new MappedInputFile(archive_path_));
  if (!mapped_input_->Opened()) {
    int saved = errno;
    snprintf(error_message_, sizeof(error_message_), "%s",
             mapped_input_->Error());
    errno = saved;
    return false;
  }
  CentralDirLocation location;
  const char* reason = nullptr;
  if (!FindZipCentralDirectory(mapped_input_->Buffer(), mapped_input_->Length(),
                               &location, &reason)) {
    if (reason != nullptr) {
      error("%s\nCannot find central directory", reason);
    } else {
      error("Cannot find central directory");
    }
    errno = EIO;
    return false;
  }
  buffer_start_ = mapped_input_->Buffer();
  central_dir_start_ = location.start;
  central_dir_cursor_ = location.start;
  archive_offset_ = static_cast<size_t>(location.start - buffer_start_) -
                    static_cast<size_t>(location.stored_offset);
  cursor_ = buffer_start_ + archive_offset_;
  error_message_[0] = '\0';
  ResetConsumed();
  return true;
}

const char* InputZipFile::GetError() {
  return error_message_[0] == '\0' ? nullptr : error_message_;
}

int InputZipFile::error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(error_message_, sizeof(error_message_), format, args);
  va_end(args);
  return -1;
}

void InputZipFile::Reset() {
  central_dir_cursor_ = central_dir_start_;
  released_bytes_ = 0;
  entry_extents_.clear();
  cursor_ = buffer_start_ + archive_offset_;
  error_message_[0] = '\0';
  ResetConsumed();
}

void InputZipFile::ResetConsumed() {
  size_t length = mapped_input_->Length();
  consumed_per_step_.assign((length + kReleaseStep - 1) / kReleaseStep, 0);
  // What precedes the archive is never read; it counts as done.
  if (archive_offset_ > 0) ReleaseConsumed(0, archive_offset_);
}

void InputZipFile::ReleaseConsumed(size_t start, size_t end) {
  size_t length = mapped_input_->Length();
  while (start < end) {
    size_t step = start / kReleaseStep;
    size_t step_start = step * kReleaseStep;
    size_t step_end =
        length - step_start > kReleaseStep ? step_start + kReleaseStep : length;
    size_t upto = end < step_end ? end : step_end;
    consumed_per_step_[step] += static_cast<uint32_t>(upto - start);
    if (consumed_per_step_[step] == step_end - step_start) {
      mapped_input_->Release(step_start, step_end - step_start);
      released_bytes_ += step_end - step_start;
    }
    start = upto;
  }
}

size_t InputZipFile::GetSize() { return mapped_input_->Length(); }

size_t InputZipFile::CursorOffset() const {
  return static_cast<size_t>(cursor_ - buffer_start_);
}

int InputZipFile::EnsureRemaining(size_t needed, const char* state) {
  size_t offset = CursorOffset();
  size_t remaining = mapped_input_->Length() - offset;
  if (needed <= remaining) return 0;
  return error(
      "Premature end of file (at offset %zd, state=%s); expected %zd more "
      "bytes but found %zd.\n",
      static_cast<ssize_t>(offset), state, static_cast<ssize_t>(needed),
      static_cast<ssize_t>(remaining));
}

bool InputZipFile::ProcessCentralDirEntry(const unsigned char*& cursor,
                                          size_t* compressed_size,
                                          size_t* uncompressed_size,
                                          char* filename, size_t filename_size,
                                          unsigned int* attributes,
                                          unsigned int* offset) {
  CentralDirEntry entry;
  if (!ReadCentralDirEntry(cursor, &entry, filename, filename_size)) {
    return false;
  }
  if (entry.local_header_offset > kMax32) {
    error("local header offset %llu of a file is not supported\n",
          static_cast<unsigned long long>(entry.local_header_offset));
    return false;
  }
  *compressed_size = static_cast<size_t>(entry.compressed_size);
  *uncompressed_size = static_cast<size_t>(entry.uncompressed_size);
  *attributes = entry.attributes;
  *offset = static_cast<unsigned int>(entry.local_header_offset);
  return true;
}

bool InputZipFile::ReadCentralDirEntry(const unsigned char*& cursor,
                                       CentralDirEntry* entry, char* filename,
                                       size_t filename_size) {
  const unsigned char* end = buffer_start_ + mapped_input_->Length();
  size_t remaining = static_cast<size_t>(end - cursor);
  size_t position = static_cast<size_t>(cursor - buffer_start_);
  if (remaining < 4) {
    error(
        "Premature end of file (at offset %zd, state=%s); expected %zd more "
        "bytes but found %zd.\n",
        static_cast<ssize_t>(position), "central_directory",
        static_cast<ssize_t>(4), static_cast<ssize_t>(remaining));
    return false;
  }
  const unsigned char* p = cursor;
  uint32_t signature = get_u4le(p);
  if (signature == kDigitalSignatureSignature ||
      signature == kEndOfCentralDirSignature ||
      signature == kZip64EndOfCentralDirSignature) {
    return false;
  }
  if (signature != kCentralFileHeaderSignature) {
    error("invalid central file header signature: 0x%x\n", signature);
    return false;
  }
  if (remaining < kCentralFileHeaderSize) {
    error(
        "Premature end of file (at offset %zd, state=%s); expected %zd more "
        "bytes but found %zd.\n",
        static_cast<ssize_t>(position), "central_directory",
        static_cast<ssize_t>(kCentralFileHeaderSize),
        static_cast<ssize_t>(remaining));
    return false;
  }
  p += 12;  // Versions, flags, method, time and date.
  entry->crc32 = get_u4le(p);
  uint64_t compressed64 = get_u4le(p);
  uint64_t uncompressed64 = get_u4le(p);
  uint16_t name_length = get_u2le(p);
  uint16_t extra_length = get_u2le(p);
  uint16_t comment_length = get_u2le(p);
  p += 4;
  entry->attributes = get_u4le(p);
  uint64_t offset64 = get_u4le(p);
  size_t total = kCentralFileHeaderSize + name_length + extra_length +
                 static_cast<size_t>(comment_length);
  if (remaining < total) {
    error(
        "Premature end of file (at offset %zd, state=%s); expected %zd more "
        "bytes but found %zd.\n",
        static_cast<ssize_t>(position), "central_directory",
        static_cast<ssize_t>(total), static_cast<ssize_t>(remaining));
    return false;
  }
  // Sizes and offsets that do not fit 32 bits live in a Zip64 extra field.
  uint64_t* const values[] = {&uncompressed64, &compressed64, &offset64};
  ReadZip64ExtraField(p + name_length, extra_length, values, 3);
  entry->compressed_size = compressed64;
  entry->uncompressed_size = uncompressed64;
  entry->local_header_offset = offset64;
  if (filename_size > 0) {
    size_t copied =
        name_length < filename_size ? name_length : filename_size - 1;
    memcpy(filename, p, copied);
    filename[copied] = '\0';
  }
  cursor += total;
  return true;
}

bool InputZipFile::ProcessNext() {
  if (GetError() != nullptr) return false;
  CentralDirEntry entry;
  if (!ReadCentralDirEntry(central_dir_cursor_, &entry, entry_name_,
                           sizeof(entry_name_))) {
    return false;
  }
  entry_attributes_ = entry.attributes;
  entry_crc32_ = entry.crc32;
  entry_compressed_size_ = entry.compressed_size;
  entry_uncompressed_size_ = entry.uncompressed_size;
  // Offsets count from the start of the archive, which lies
  // `archive_offset_` bytes into the file.
  size_t length = mapped_input_->Length();
  if (entry.local_header_offset > length - archive_offset_) {
    error("local file header signature for file %s not found\n", entry_name_);
    return false;
  }
  size_t target =
      archive_offset_ + static_cast<size_t>(entry.local_header_offset);
  if (target != CursorOffset()) cursor_ = buffer_start_ + target;
  if (EnsureRemaining(4, "signature") < 0) return false;
  const unsigned char* p = cursor_;
  if (get_u4le(p) != kLocalFileHeaderSignature) {
    error("local file header signature for file %s not found\n", entry_name_);
    return false;
  }
  cursor_ = p;
  // An entry whose header lies inside one already read would be read (and
  // inflated) again: the shape of an overlapping zip bomb.
  if (!RecordExtent(target, target + 1)) return false;
  entry_extents_.erase(target);
  if (ProcessLocalFileEntry(static_cast<size_t>(entry.compressed_size),
                            static_cast<size_t>(entry.uncompressed_size)) !=
      0) {
    return false;
  }
  if (!RecordExtent(target, CursorOffset())) return false;
  ReleaseConsumed(target, CursorOffset());
  return true;
}

bool InputZipFile::RecordExtent(size_t start, size_t end) {
  auto next = entry_extents_.lower_bound(start);
  bool overlaps_next = next != entry_extents_.end() && next->first < end;
  bool overlaps_previous =
      next != entry_extents_.begin() && std::prev(next)->second > start;
  if (overlaps_next || overlaps_previous) {
    error("file %s overlaps another entry\n", entry_name_);
    return false;
  }
  entry_extents_.emplace(start, end);
  return true;
}

int InputZipFile::ProcessLocalFileEntry(size_t compressed_size,
                                        size_t uncompressed_size) {
  if (EnsureRemaining(26, "extract_version") < 0) return -1;
  extract_version_ = get_u2le(cursor_);
  general_purpose_bit_flag_ = get_u2le(cursor_);
  if ((general_purpose_bit_flag_ & kSupportedFlagsMask) != 0) {
    return error("Unsupported value (0x%04x) in general purpose bit flag.\n",
                 general_purpose_bit_flag_);
  }
  compression_method_ = get_u2le(cursor_);
  if (compression_method_ != kMethodStored &&
      compression_method_ != kMethodDeflated) {
    return error("Unsupported compression method (%d).\n", compression_method_);
  }
  cursor_ += 8;  // Time, date and CRC-32.
  compressed_size_ = get_u4le(cursor_);
  uncompressed_size_ = get_u4le(cursor_);
  file_name_length_ = get_u2le(cursor_);
  extra_field_length_ = get_u2le(cursor_);

  if (EnsureRemaining(file_name_length_, "file_name") < 0) return -1;
  file_name_ = cursor_;
  cursor_ += file_name_length_;
  if (EnsureRemaining(extra_field_length_, "extra_field") < 0) return -1;
  extra_field_ = cursor_;
  cursor_ += extra_field_length_;

  // Sizes that do not fit 32 bits live in a Zip64 extra field.
  uint64_t local_compressed = compressed_size_;
  uint64_t local_uncompressed = uncompressed_size_;
  bool zip64 = false;
  if (local_compressed == kMax32 || local_uncompressed == kMax32) {
    uint64_t* const values[] = {&local_uncompressed, &local_compressed};
    zip64 = ReadZip64ExtraField(extra_field_, extra_field_length_, values, 2);
  }
  if (local_compressed == 0) {
    local_compressed = compressed_size;
  } else if (local_compressed != compressed_size) {
    return error("central directory and file header inconsistent\n");
  }
  if (local_uncompressed == 0) {
    local_uncompressed = uncompressed_size;
  } else if (local_uncompressed != uncompressed_size) {
    return error("central directory and file header inconsistent\n");
  }
  compressed_size_ = static_cast<uint32_t>(local_compressed);
  uncompressed_size_ = static_cast<uint32_t>(local_uncompressed);

  bool compressed = compression_method_ == kMethodDeflated;
  int result;
  if (processor_->Accept(entry_name_, entry_attributes_)) {
    result = ProcessFile(compressed, static_cast<size_t>(local_compressed),
                         static_cast<size_t>(local_uncompressed));
  } else {
    result = SkipFile(compressed, static_cast<size_t>(local_compressed),
                      static_cast<size_t>(local_uncompressed));
  }
  if (result < 0) return -1;

  if ((general_purpose_bit_flag_ & kDataDescriptorFlag) != 0 &&
      SkipDataDescriptor(zip64) < 0) {
    return -1;
  }
  return 0;
}

int InputZipFile::SkipDataDescriptor(bool zip64) {
  if (EnsureRemaining(4, "data_descriptor") < 0) return -1;
  // The signature is optional, and a CRC-32 may happen to equal it, so the
  // form is the one whose values are those of the central directory. Sizes
  // are 8 bytes wide after a Zip64 local header, and for some writers
  // whenever the entry is large.
  struct Form {
    bool has_signature;
    bool wide;
  } forms[] = {{true, zip64}, {false, zip64}, {true, !zip64}, {false, !zip64}};
  size_t remaining = mapped_input_->Length() - CursorOffset();
  for (const Form& form : forms) {
    size_t length = (form.has_signature ? 4 : 0) + (form.wide ? 20 : 12);
    if (remaining < length) continue;
    const unsigned char* p = cursor_;
    if (form.has_signature && get_u4le(p) != kDataDescriptorSignature) continue;
    uint32_t crc = get_u4le(p);
    uint64_t compressed = form.wide ? get_u8le(p) : get_u4le(p);
    uint64_t uncompressed = form.wide ? get_u8le(p) : get_u4le(p);
    if (crc == entry_crc32_ && compressed == entry_compressed_size_ &&
        uncompressed == entry_uncompressed_size_) {
      cursor_ += length;
      return 0;
    }
  }
  // A descriptor that disagrees with the directory: go by its signature.
  const unsigned char* p = cursor_;
  size_t length = zip64 ? 20 : 12;
  if (get_u4le(p) == kDataDescriptorSignature) length += 4;
  if (EnsureRemaining(length, "data_descriptor") < 0) return -1;
  cursor_ += length;
  return 0;
}

int InputZipFile::SkipFile(bool compressed, size_t compressed_size,
                           size_t uncompressed_size) {
  if (!compressed && compressed_size != uncompressed_size) {
    return error(
        "compressed size != uncompressed size, although the file is "
        "uncompressed.\n");
  }
  if (EnsureRemaining(compressed_size, "file_data") < 0) return -1;
  cursor_ += compressed_size;
  return 0;
}

InflateResult* InputZipFile::InflateEntry(size_t compressed_size,
                                          size_t uncompressed_size) {
  // Whatever the writer makes is read: its entries stay below 4 GiB - 1.
  if (uncompressed_size >= Decompressor::kMaxCapacity) {
    error(
        "pakt does not support decompressing files larger than %dMB.\nfile %s "
        "declares %zu bytes\n",
        Decompressor::kMaxCapacityMiB, entry_name_, uncompressed_size);
    return nullptr;
  }
  size_t available = mapped_input_->Length() - CursorOffset();
  // One byte of room past the declared size tells a longer stream apart.
  size_t limit = uncompressed_size + 1;
  InflateResult* inflated =
      decompressor_->UncompressFileAtMost(cursor_, available, limit);
  if (inflated == nullptr) {
    const char* text = decompressor_->GetError();
    error("%sfile %s is corrupt: its compressed data cannot be inflated\n",
          text != nullptr ? text : "inflate failed\n", entry_name_);
    return nullptr;
  }
  if (inflated->uncompressed_length > uncompressed_size) {
    error(
        "file %s is corrupt: it inflates to more than the %zu bytes the "
        "central directory declares\n",
        entry_name_, uncompressed_size);
  } else if (inflated->uncompressed_length < uncompressed_size) {
    error(
        "file %s is corrupt: it inflates to %zu bytes, but the central "
        "directory declares %zu\n",
        entry_name_, static_cast<size_t>(inflated->uncompressed_length),
        uncompressed_size);
  } else if (inflated->compressed_length != compressed_size) {
    error(
        "file %s is corrupt: its compressed data takes %zu bytes, but the "
        "central directory declares %zu\n",
        entry_name_, static_cast<size_t>(inflated->compressed_length),
        compressed_size);
  } else {
    return inflated;
  }
  free(inflated);
  return nullptr;
}

int InputZipFile::CheckCrc(const unsigned char* data, size_t size) {
  if (!check_crc_) return 0;
  uint32_t crc = ComputeCrcChecksum(const_cast<unsigned char*>(data), size);
  if (crc == entry_crc32_) return 0;
  return error(
      "file %s is corrupt: its CRC-32 is 0x%08x, but the central directory "
      "declares 0x%08x\n",
      entry_name_, crc, entry_crc32_);
}

int InputZipFile::ProcessFile(bool compressed, size_t compressed_size,
                              size_t uncompressed_size) {
  const unsigned char* data;
  size_t size;
  InflateResult* inflated = nullptr;
  if (compressed) {
    inflated = InflateEntry(compressed_size, uncompressed_size);
    if (inflated == nullptr) return -1;
    compressed_size_ = inflated->compressed_length;
    uncompressed_size_ = inflated->uncompressed_length;
    cursor_ += inflated->compressed_length;
    data = inflated->uncompressed_data;
    size = inflated->uncompressed_length;
  } else {
    if (compressed_size != uncompressed_size) {
      return error(
          "compressed size != uncompressed size, although the file is "
          "uncompressed.\n");
    }
    if (EnsureRemaining(compressed_size, "file_data") < 0) return -1;
    data = cursor_;
    size = uncompressed_size;
    cursor_ += compressed_size;
  }
  if (CheckCrc(data, size) < 0) {
    free(inflated);
    return -1;
  }
  processor_->Process(entry_name_, entry_attributes_, data, size);
  free(inflated);
  return 0;
}

uint64_t InputZipFile::CalculateOutputLength() {
  const unsigned char* cursor = central_dir_start_;
  uint64_t compressed_total = 0;
  uint64_t uncompressed_total = 0;
  char name[sizeof(entry_name_)];
  CentralDirEntry entry;
  while (ReadCentralDirEntry(cursor, &entry, name, sizeof(name))) {
    compressed_total += entry.compressed_size;
    if (processor_->Accept(name, entry.attributes)) {
      uncompressed_total += entry.uncompressed_size;
    }
  }
  return static_cast<uint64_t>(mapped_input_->Length()) - compressed_total +
         uncompressed_total;
}

}  // namespace devtools_pakt
