// What the server inventory asks the kernel about a server process: its
// resident memory, its age and its owner, all from /proc, and the wall
// clock that the server's activity record is kept in; and the removal of a
// dead server's files through the descriptor of the directory judged.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/server_inventory.h"
#include "src/main/cpp/strel_server_identity.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/file_posix.h"

namespace strel {

namespace {

// /proc files are small; anything larger is not what the kernel writes.
constexpr int kMaxProcFileBytes = 64 * 1024;

bool ReadProcFile(int pid, const char* name, std::string* content) {
  if (pid <= 0) {
    return false;
  }
  return strel_util::ReadFile("/proc/" + std::to_string(pid) + "/" + name,
                              content, kMaxProcFileBytes);
}

// The first number after "<key>:" on a line of a /proc status file.
bool StatusNumber(const std::string& status, const std::string& key,
                  uint64_t* value) {
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, key.size() + 1, key + ":") != 0) {
      continue;
    }
    const char* begin = line.c_str() + key.size() + 1;
    while (*begin == ' ' || *begin == '\t') {
      ++begin;
    }
    if (*begin < '0' || *begin > '9') {
      return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = strtoull(begin, &end, 10);
    if (errno != 0 || end == begin) {
      return false;
    }
    *value = parsed;
    return true;
  }
  return false;
}

}  // namespace

bool ReadResidentKib(int pid, uint64_t* kib) {
  std::string status;
  return ReadProcFile(pid, "status", &status) &&
         StatusNumber(status, "VmRSS", kib);
}

bool ProcessBelongsToUser(int pid) {
  std::string status;
  uint64_t real_uid = 0;
  return ReadProcFile(pid, "status", &status) &&
         StatusNumber(status, "Uid", &real_uid) &&
         real_uid == static_cast<uint64_t>(geteuid());
}

bool ReadProcessAgeSeconds(int pid, uint64_t* seconds) {
  std::string start_ticks_text;
  if (pid <= 0 || !GetStartTime(std::to_string(pid), &start_ticks_text)) {
    return false;
  }
  std::string uptime_text;
  if (!strel_util::ReadFile("/proc/uptime", &uptime_text, kMaxProcFileBytes)) {
    return false;
  }
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  char* end = nullptr;
  errno = 0;
  const unsigned long long start_ticks =
      strtoull(start_ticks_text.c_str(), &end, 10);
  if (errno != 0 || end == start_ticks_text.c_str() || ticks_per_second <= 0) {
    return false;
  }
  const double uptime = strtod(uptime_text.c_str(), &end);
  if (end == uptime_text.c_str() || uptime < 0) {
    return false;
  }
  const double started = static_cast<double>(start_ticks) / ticks_per_second;
  *seconds = uptime > started ? static_cast<uint64_t>(uptime - started) : 0;
  return true;
}

int64_t GetEpochMillis() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

bool ProcessHasEnded(int pid) {
  std::string stat;
  if (!ReadProcFile(pid, "stat", &stat)) {
    return errno == ENOENT || errno == ESRCH;
  }
  // The state follows the command name, which may itself hold ") ".
  const size_t end_of_name = stat.rfind(") ");
  return end_of_name != std::string::npos &&
         stat.compare(end_of_name + 2, 1, "Z") == 0;
}

bool RemoveFromTrustedDirectory(const std::string& dir,
                                const std::vector<const char*>& names,
                                std::string* why) {
  strel_util::TrustedWalk walk;
  walk.allow_root_owner = false;
  walk.group_scans = GroupScans();
  std::string resolved;
  const int dir_fd = strel_util::OpenTrustedPath(dir, walk, &resolved, why);
  if (dir_fd < 0) {
    return false;
  }
  bool all_gone = true;
  for (const char* name : names) {
    if (unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) {
      *why = strel_util::ErrnoReport(
          "cannot remove '" + strel_util::JoinPath(resolved, name) + "'",
          errno);
      all_gone = false;
    }
  }
  close(dir_fd);
  return all_gone;
}

}  // namespace strel
