// The portable half of the file layer: path strings, the read loops over
// ReadFromHandle, the recursive lister over a replaceable directory lister,
// and the memo of group scans the trust checks share. Everything that calls the
// operating system is in file_posix.cc.
#include "src/main/cpp/util/file.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace strel_util {

static constexpr size_t kReadChunk = 4096;

// The offset goes unused because ReadFrom clears the string first, so its end is where the next
// bytes belong.
static void Append(std::string* target, size_t, const char* data, size_t size) {
  target->append(data, size);
}

// Does no bounds check; it relies on ReadUpTo never asking for more than limit - done bytes.
static void Append(char* target, size_t offset, const char* data, size_t size) {
  memcpy(target + offset, data, size);
}

// The one read loop: reads fd into target until end of file or until limit
// bytes (0: no limit) have arrived, growing the string when target is one.
// Interrupted and would-block reads are tried again. False on a read error.
template <typename Target>
static bool ReadUpTo(int fd, size_t limit, Target* target) {
  size_t done = 0;
  char buffer[kReadChunk];
  while (limit == 0 || done < limit) {
    // Capping each request keeps a raw target from being overrun: with limit 10000 and full reads,
    // the requests are 4096, 4096 and 1808 bytes.
    const size_t wanted =
        limit > 0 && limit - done < kReadChunk ? limit - done : kReadChunk;
    int status = READ_OK;
    const int result = ReadFromHandle(fd, buffer, wanted, &status);
    // End of file before the limit still counts as success, and a raw-buffer caller is not told
    // how many bytes arrived.
    if (result == 0) {
      return true;
    }
    if (result < 0) {
      if (status == READ_INTERRUPTED || status == READ_AGAIN) {
        continue;
      }
      return false;
    }
    Append(target, done, buffer, static_cast<size_t>(result));
    done += static_cast<size_t>(result);
  }
  return true;
}

// A negative max_size is treated like 0, as no limit.
bool ReadFrom(int fd, std::string* content, int max_size) {
  content->clear();
  return ReadUpTo(fd, max_size > 0 ? static_cast<size_t>(max_size) : 0,
                  content);
}

bool ReadFrom(int fd, void* data, size_t size) {
  // Size 0 has to be answered here, since ReadUpTo takes a limit of 0 as unlimited and would write
  // past data.
  return size == 0 || ReadUpTo(fd, size, static_cast<char*>(data));
}

bool WriteFile(const std::string& content, const std::string& filename,
               unsigned int perm) {
  return WriteFile(content.data(), content.size(), filename, perm);
}

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const size_t pos = path.rfind('/');
  if (pos == std::string::npos) {
    return std::make_pair(std::string(), path);
  }
  // The root slash is kept, so "/a" gives "/" and stays distinct from the relative "a", whose
  // directory part is empty.
  if (pos == 0) {
    return std::make_pair(std::string("/"), path.substr(1));
  }
  return std::make_pair(path.substr(0, pos), path.substr(pos + 1));
}

std::string Dirname(const std::string& path) { return SplitPath(path).first; }

std::string Basename(const std::string& path) { return SplitPath(path).second; }

std::string JoinPath(const std::string& path1, const std::string& path2) {
  // Returning early also protects the back() call below, which is undefined on an empty string.
  if (path1.empty()) {
    return path2;
  }
  const bool second_has_slash = !path2.empty() && path2[0] == '/';
  if (path1.back() == '/') {
    return second_has_slash ? path1 + path2.substr(1) : path1 + path2;
  }
  return second_has_slash ? path1 + path2 : path1 + "/" + path2;
}

bool IsAbsolute(const std::string& path) {
  return !path.empty() && path[0] == '/';
}

bool IsRootDirectory(const std::string& path) { return path == "/"; }

bool IsDevNull(const char* path) {
  return path != nullptr && std::string(path) == "/dev/null";
}

bool CanReadFile(const std::string& path) {
  // Directories are ruled out first because they can carry read and execute permission too.
  return !IsDirectory(path) && CanAccess(path, true, false, false);
}

bool CanExecuteFile(const std::string& path) {
  return !IsDirectory(path) && CanAccess(path, false, false, true);
}

bool CanAccessDirectory(const std::string& path) {
  return IsDirectory(path) && CanAccess(path, true, true, true);
}

// Walk and Consume call each other through the lister, so the recursion goes as deep as the tree.
// Directories are descended into but not recorded, so an empty one leaves no trace in files_.
void DirectoryTreeWalker::Consume(const std::string& path, bool is_directory) {
  if (is_directory) {
    Walk(path);
  } else {
    files_->push_back(path);
  }
}

void _GetAllFilesUnder(const std::string& path, std::vector<std::string>* files,
                       DirectoryLister walk_entries) {
  DirectoryTreeWalker(files, walk_entries).Walk(path);
}

void GetAllFilesUnder(const std::string& path,
                      std::vector<std::string>* files) {
  _GetAllFilesUnder(path, files, &ForEachDirectoryEntry);
}

constexpr int64_t kGroupScanKeptNanos = 1000LL * 1000 * 1000;

// The pointer leads into entries_, so it must not be used after a later Record, which may move or
// erase the entry.
const GroupScanMemo::Found* GroupScanMemo::Recent(gid_t gid,
                                                  int64_t now_nanos) const {
  for (const Entry& entry : entries_) {
    const int64_t elapsed = now_nanos - entry.at_nanos;
    // A scan made at 5.0 s is reused at 5.9 s but not at 6.0 s; a negative elapsed time is a miss.
    if (entry.gid == gid && elapsed >= 0 && elapsed < kGroupScanKeptNanos) {
      return &entry.found;
    }
  }
  return nullptr;
}

void GroupScanMemo::Record(gid_t gid, const Found& found, int64_t now_nanos) {
  // Dropping the old entry keeps at most one per gid, which lets Recent take its first match.
  // Expired entries of other groups stay, so the list is bounded by the number of distinct groups.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [gid](const Entry& e) { return e.gid == gid; }),
                 entries_.end());
  entries_.push_back({gid, found, now_nanos});
}

}  // namespace strel_util
