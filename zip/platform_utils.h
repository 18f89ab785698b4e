// File access of the zip library: thin adapters over POSIX file calls so
// that the reader, the writer and the zipper tool need nothing but the
// standard library and zlib.
#ifndef DEVTOOLS_PAKT_PLATFORM_UTILS_H_
#define DEVTOOLS_PAKT_PLATFORM_UTILS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace devtools_pakt {

struct Stat {
  int64_t total_size;      // The file's size in bytes.
  unsigned int file_mode;  // The whole st_mode.
  bool is_directory;
};

// stat()s `path`, following links. Returns true and fills `result`, or
// false with errno set and `result` untouched.
bool stat_file(const char* path, Stat* result);

// Reads exactly `size` bytes from the start of `path` into `data`. Returns
// false with errno set when the file cannot be opened or holds fewer bytes.
bool read_file(const char* path, void* data, size_t size);

// Replaces `path` (unlinking it first) by a new file with permission bits
// `perm` holding the `size` bytes at `data`. Returns false with errno set
// on failure.
bool write_file(const char* path, unsigned int perm, const void* data,
                size_t size);

// Creates the directory named by `path` and its missing parents with
// `mode` plus owner write and search permission. A path that does not end
// with '/' names a file, so only its parent is created. The empty path
// succeeds at once. Returns false with errno set on failure.
bool make_dirs(const char* path, unsigned int mode);

// The current working directory. Ends the process with exit code 36 after
// a message on standard error when it cannot be read.
std::string get_cwd();

}  // namespace devtools_pakt

#endif  // DEVTOOLS_PAKT_PLATFORM_UTILS_H_
