// The /proc readers of the platform layer: a process's start time and state
// (which together with its pid identify a server across pid reuse), its
// working directory and whether that is a given directory.
//
// The stat line of a process is "pid (comm) state ppid ...". The command
// name between the parentheses is chosen by the process itself and may hold
// spaces and parentheses, so the fields are counted from the last ')' and
// never from the start of the line: a process must not be able to shift the
// start time that identifies it.
//
// Covered by src/test/cpp/strel_server_identity_test.cc.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "src/main/cpp/strel_server_identity.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"

namespace strel {

namespace {

// Index of the state field ("R", "S", "Z", ...) and of the start time field
// among the fields after the command name: field 3 and field 22 of the line.
constexpr size_t kStateIndexAfterName = 0;
constexpr size_t kStartTimeIndexAfterName = 19;

struct ProcessStat {
  std::string state;
  std::string start_time;
};

// The fields of text[begin..] that lie between spaces (runs of spaces count
// as one, as strel_util::Split counts them), up to and with field `last`:
// a stat line has some fifty, and only the first twenty are ever read.
std::vector<std::string> LeadingFields(const std::string& text, size_t begin,
                                       size_t last) {
  std::vector<std::string> fields;
  size_t start = begin;
  while (fields.size() <= last && start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) fields.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return fields;
}

// Reads /proc/<pid_text>/stat. Returns false when there is no such process;
// ends the client with exit code 36 when the file's format is unknown.
bool ReadProcessStat(const std::string& pid_text, ProcessStat* stat) {
  const std::string path = "/proc/" + pid_text + "/stat";
  std::string content;
  if (!strel_util::ReadFile(path, &content, 0)) {
    return false;
  }
  const size_t name_end = content.rfind(')');
  std::vector<std::string> fields;
  if (name_end != std::string::npos) {
    fields = LeadingFields(content, name_end + 1, kStartTimeIndexAfterName);
  }
  if (fields.size() <= kStartTimeIndexAfterName) {
    strel_util::pdie(strel_util::kLocalEnvironmentalError,
                     "Format of stat file at %s is unknown", path.c_str());
  }
  stat->state = fields[kStateIndexAfterName];
  stat->start_time = fields[kStartTimeIndexAfterName];
  return true;
}

// A zombie (or a process being reaped) has ended even though its stat file is
// still there until its parent reaps it, which for an orphaned daemon may
// never happen.
bool HasEnded(const ProcessStat& stat) {
  return stat.state == "Z" || stat.state == "X" || stat.state == "x";
}

}  // namespace

bool GetStartTime(const std::string& pid, std::string* start_time) {
  ProcessStat stat;
  if (!ReadProcessStat(pid, &stat)) {
    return false;
  }
  *start_time = stat.start_time;
  return true;
}

bool VerifyServerProcess(int pid, const std::string& output_base) {
  ProcessStat stat;
  if (pid <= 0 || !ReadProcessStat(std::to_string(pid), &stat) ||
      HasEnded(stat)) {
    return false;
  }
  const std::string recorded_path =
      strel_util::JoinPath(strel_util::JoinPath(output_base, kServerDirectory),
                           kServerStartTimeFile);
  std::string recorded;
  if (!ReadServerFile(recorded_path, &recorded, 0)) {
    // Without the start time recorded at launch nothing shows that the pid
    // still names the server started here rather than an unrelated process
    // that reused it, and such a process must never be waited for or
    // killed. The client writes the record before the server runs, so a
    // real server lacks it only when someone removed it; that server is
    // then not reused and ends by its own idle timeout.
    return false;
  }
  return recorded == stat.start_time;
}

std::string GetProcessCWD(int pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  char buffer[4096] = {};
  const ssize_t length = readlink(link.c_str(), buffer, sizeof(buffer));
  if (length < 0) {
    return "";
  }
  return std::string(buffer, static_cast<size_t>(length));
}

bool ProcessCwdIsOtherThan(int pid, const std::string& dir) {
  // The link reaches the directory itself, even one that was deleted.
  const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  struct stat cwd_info;
  if (stat(link.c_str(), &cwd_info) != 0) {
    return false;
  }
  struct stat dir_info;
  if (stat(dir.c_str(), &dir_info) != 0) {
    return true;
  }
  return cwd_info.st_dev != dir_info.st_dev ||
         cwd_info.st_ino != dir_info.st_ino;
}

}  // namespace strel
