// Memory-mapped files for the zip library: MappedInputFile maps a whole
// archive read-only so the reader never copies it, and can give back its
// leading part while a large archive is walked; MappedOutputFile maps a
// writable output of a reserved size that the writer fills in place and
// cuts to its real length when done.
#ifndef DEVTOOLS_PAKT_MAPPED_FILE_H_
#define DEVTOOLS_PAKT_MAPPED_FILE_H_

#include <stddef.h>
#include <stdint.h>

namespace devtools_pakt {

// The one buffer, shared by all mapped files, that holds the text of the
// latest mapping error; a new error overwrites an earlier one.
extern char errmsg[2048];

// A whole file mapped read-only and private.
class MappedInputFile {
 public:
  // Opens `name` read-only, finds its length and maps all of it. On the
  // first failing step sets Error() to "open(): %s", "lseek(): %s" or
  // "mmap(): %s" (an empty file fails at the mapping) and stays not
  // opened, errno still describing the failure.
  explicit MappedInputFile(const char* name);
  // Unmaps what is still mapped and closes the descriptor if still open.
  virtual ~MappedInputFile();

  MappedInputFile(const MappedInputFile&) = delete;
  MappedInputFile& operator=(const MappedInputFile&) = delete;

  bool Opened() const { return opened_; }
  const char* Error() const { return error_; }
  const unsigned char* Buffer() const { return buffer_; }
  size_t Length() const { return length_; }

  // Releases the next `bytes` bytes after those already released (a
  // multiple of the page size; clipped to the mapping). The released part
  // must not be read again.
  void Discard(size_t bytes);

  // Gives the memory of the `bytes` bytes at `offset` back to the system
  // without unmapping them: a later read maps them in again from the file.
  // `offset` is a multiple of the page size; the range is clipped to the
  // mapping.
  void Release(size_t offset, size_t bytes);

  // Closes the descriptor (the mapping stays until destruction). Returns 0,
  // or -1 with Error() set to "close(): %s".
  int Close();

 private:
  struct Impl;
  Impl* impl_;
  const char* error_;
  bool opened_;
  const unsigned char* buffer_;
  size_t length_;
};

// A writable mapping of a newly created file of a reserved size.
class MappedOutputFile {
 public:
  // Creates or truncates `name` (mode 0644), sizes it to `estimated_size`
  // and maps that plus one page writable and shared. The reserved size is
  // allocated on the file system up front, so that a full disk fails here
  // rather than as a fault on a later write into the mapping. On failure
  // sets Error() to "open(): %s", "ftruncate(): %s", "fallocate(): %s" or
  // "mmap(): %s" and stays not opened; a file it opened is removed then
  // (opening truncated it already), one it could not open is left alone.
  MappedOutputFile(const char* name, unsigned long long estimated_size);
  // Unmaps and closes whatever Close did not.
  virtual ~MappedOutputFile();

  MappedOutputFile(const MappedOutputFile&) = delete;
  MappedOutputFile& operator=(const MappedOutputFile&) = delete;

  bool Opened() const { return opened_; }
  const char* Error() const { return error_; }
  unsigned char* Buffer() const { return buffer_; }

  // Unmaps, truncates the file to `size` bytes and closes it. Returns 0, or
  // -1 with Error() set to "ftruncate(): %s" or "close(): %s".
  int Close(uint64_t size);

 private:
  struct Impl;
  Impl* impl_;
  const char* error_;
  bool opened_;
  unsigned char* buffer_;
};

}  // namespace devtools_pakt

#endif  // DEVTOOLS_PAKT_MAPPED_FILE_H_
