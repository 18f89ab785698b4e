// The file side of class-data sharing on POSIX: the names in the archive
// directory, judging an archive through one descriptor (owner, mode, length,
// magic number), syncing it before it is published, and the identity of the
// runtime's files.
//
// Covered by src/test/cpp/strel_class_sharing_test.cc.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "src/main/cpp/strel_class_sharing.h"

namespace strel {

namespace {

// The first four bytes of a dynamic class-data archive, in the byte order of
// the JVM that wrote it (this host's).
constexpr uint32_t kDynamicArchiveMagic = 0xf00baba8;
// The JVM's header takes a page; anything shorter is no archive.
constexpr off_t kMinimumArchiveSize = 4096;

bool JudgeArchive(int fd, bool sync, uint64_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      st.st_size < kMinimumArchiveSize) {
    return false;
  }
  uint32_t magic = 0;
  if (pread(fd, &magic, sizeof(magic), 0) != sizeof(magic) ||
      magic != kDynamicArchiveMagic) {
    return false;
  }
  if (sync && fsync(fd) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

}  // namespace

bool InspectClassArchive(const std::string& path, bool sync, uint64_t* size) {
  // O_NONBLOCK: a FIFO planted under the name must not hang the client.
  const int fd =
      open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = JudgeArchive(fd, sync, size);
  close(fd);
  return ok;
}

void ListClassDataNames(const std::string& dir,
                        std::vector<std::string>* names) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const struct dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  closedir(d);
}

bool RenameClassArchive(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0;
}

bool LinkClassArchive(const std::string& from, const std::string& to) {
  const std::string temporary = to + ".tmp." + std::to_string(getpid());
  unlink(temporary.c_str());
  if (link(from.c_str(), temporary.c_str()) != 0) return false;
  if (rename(temporary.c_str(), to.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

void AppendFileIdentity(const std::string& path, std::string* identity) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *identity += "-\n";
    return;
  }
  *identity += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) +
               ":" + std::to_string(st.st_size) + ":" +
               std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec) + "\n";
}

void AppendFileStamp(const std::string& path, std::string* stamp) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *stamp += "-\n";
    return;
  }
  *stamp += std::to_string(st.st_size) + ":" +
            std::to_string(st.st_mtim.tv_sec) + "\n";
}

}  // namespace strel
