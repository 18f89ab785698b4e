// POSIX implementation of the mapped input and output files of the zip
// library (mmap, munmap, ftruncate). The reader maps its archive once and
// releases it front to back in large steps; the writer maps a reserved
// output, fills it in place and cuts the file to its real length at the end.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include "zip/mapped_file.h"

namespace devtools_pakt {

char errmsg[2048];

namespace {

// Formats `what` with the system text for the current errno into errmsg,
// keeping errno as it was.
const char* SetSystemError(const char* what) {
  int saved = errno;
  snprintf(errmsg, sizeof(errmsg), "%s: %s", what, strerror(saved));
  errno = saved;
  return errmsg;
}

size_t PageSize() {
  long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

}  // namespace

struct MappedInputFile::Impl {
  size_t released;
  int fd;
};

MappedInputFile::MappedInputFile(const char* name)
    : impl_(nullptr),
      error_(nullptr),
      opened_(false),
      buffer_(nullptr),
      length_(0) {
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error_ = SetSystemError("open()");
    return;
  }
  off_t length = lseek(fd, 0, SEEK_END);
  if (length < 0) {
    error_ = SetSystemError("lseek()");
    int saved = errno;
    close(fd);
    errno = saved;
    return;
  }
  void* buffer =
      mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE, fd, 0);
  if (buffer == MAP_FAILED) {
    error_ = SetSystemError("mmap()");
    int saved = errno;
    close(fd);
    errno = saved;
    return;
  }
  impl_ = new Impl{0, fd};
  buffer_ = static_cast<const unsigned char*>(buffer);
  length_ = static_cast<size_t>(length);
  opened_ = true;
}

MappedInputFile::~MappedInputFile() {
  if (impl_ == nullptr) return;
  if (impl_->released < length_) {
    munmap(const_cast<unsigned char*>(buffer_) + impl_->released,
           length_ - impl_->released);
  }
  if (impl_->fd >= 0) close(impl_->fd);
  delete impl_;
}

void MappedInputFile::Discard(size_t bytes) {
  if (impl_ == nullptr || impl_->released >= length_) return;
  size_t remaining = length_ - impl_->released;
  if (bytes > remaining) bytes = remaining;
  // Only whole pages can be unmapped; the tail of a partial page stays.
  size_t page = PageSize();
  if (bytes < remaining) bytes -= bytes % page;
  if (bytes == 0) return;
  munmap(const_cast<unsigned char*>(buffer_) + impl_->released, bytes);
  impl_->released += bytes;
}

void MappedInputFile::Release(size_t offset, size_t bytes) {
  if (impl_ == nullptr || offset >= length_) return;
  if (bytes > length_ - offset) bytes = length_ - offset;
  // Pages that are only read revert to the file's contents: nothing is
  // lost, and the resident size shrinks.
  madvise(const_cast<unsigned char*>(buffer_) + offset, bytes, MADV_DONTNEED);
}

int MappedInputFile::Close() {
  if (impl_ == nullptr || impl_->fd < 0) return 0;
  int fd = impl_->fd;
  impl_->fd = -1;
  if (close(fd) < 0) {
    error_ = SetSystemError("close()");
    return -1;
  }
  return 0;
}

struct MappedOutputFile::Impl {
  int fd;
  size_t mapped_length;
};

MappedOutputFile::MappedOutputFile(const char* name,
                                   unsigned long long estimated_size)
    : impl_(nullptr), error_(nullptr), opened_(false), buffer_(nullptr) {
  int fd = open(name, O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error_ = SetSystemError("open()");
    return;
  }
  if (ftruncate(fd, static_cast<off_t>(estimated_size)) < 0) {
    error_ = SetSystemError("ftruncate()");
    int saved = errno;
    close(fd);
    unlink(name);
    errno = saved;
    return;
  }
  // A sparse reservation would only run out of room when a page of the
  // mapping is written back, which ends the process with SIGBUS.
  int allocated =
      estimated_size == 0
          ? 0
          : posix_fallocate(fd, 0, static_cast<off_t>(estimated_size));
  if (allocated != 0 && allocated != EOPNOTSUPP && allocated != EINVAL) {
    errno = allocated;
    error_ = SetSystemError("fallocate()");
    close(fd);
    unlink(name);
    errno = allocated;
    return;
  }
  size_t mapped_length = static_cast<size_t>(estimated_size) + PageSize();
  void* buffer =
      mmap(nullptr, mapped_length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (buffer == MAP_FAILED) {
    error_ = SetSystemError("mmap()");
    int saved = errno;
    close(fd);
    unlink(name);
    errno = saved;
    return;
  }
  impl_ = new Impl{fd, mapped_length};
  buffer_ = static_cast<unsigned char*>(buffer);
  opened_ = true;
}

MappedOutputFile::~MappedOutputFile() {
  if (impl_ == nullptr) return;
  if (buffer_ != nullptr) munmap(buffer_, impl_->mapped_length);
  if (impl_->fd >= 0) close(impl_->fd);
  delete impl_;
}

int MappedOutputFile::Close(uint64_t size) {
  if (impl_ == nullptr) return 0;
  if (buffer_ != nullptr) {
    munmap(buffer_, impl_->mapped_length);
    buffer_ = nullptr;
  }
  int fd = impl_->fd;
  if (fd < 0) return 0;
  impl_->fd = -1;
  if (ftruncate(fd, static_cast<off_t>(size)) < 0) {
    error_ = SetSystemError("ftruncate()");
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  if (close(fd) < 0) {
    error_ = SetSystemError("close()");
    return -1;
  }
  return 0;
}

}  // namespace devtools_pakt
