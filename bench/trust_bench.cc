// Benchmark of what judging a group-writable file costs once the processes
// that hold its group are looked for: the scan of every /proc/<pid>/status
// alone (paid once a second per group), and a whole CheckTrustedPath of a
// group-writable directory of the caller's own group once the scan is
// remembered, beside one of a directory that is not group-writable (which
// reads no ACL and scans nothing). It prints figures and never fails on a
// number.
//
//   trust_bench [ROUNDS]
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/file_posix.h"

namespace {

double NowMicros() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

int CountProcesses() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  int count = 0;
  while (const struct dirent* entry = readdir(proc)) {
    if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') ++count;
  }
  closedir(proc);
  return count;
}

// The median of `rounds` timings of `body`, in microseconds.
template <typename Body>
double MedianMicros(int rounds, Body body) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const double start = NowMicros();
    body();
    times.push_back(NowMicros() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 200;
  if (rounds <= 0) {
    fprintf(stderr, "usage: trust_bench [ROUNDS]\n");
    return 2;
  }
  char dir_template[] = "/tmp/trust_bench.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::string shared = std::string(dir) + "/group_writable";
  const std::string private_dir = std::string(dir) + "/private";
  mkdir(shared.c_str(), 0775);
  chmod(shared.c_str(), 0775);
  mkdir(private_dir.c_str(), 0755);

  const gid_t gid = getegid();
  pid_t pid = 0;
  uid_t uid = 0;
  bool held = false;
  const double scan = MedianMicros(rounds, [&] {
    held = strel_util::FindProcessHoldingGroup(gid, &pid, &uid);
  });
  bool trusted_shared = false;
  strel_util::GroupScanMemo scans;
  const double judge_shared = MedianMicros(rounds, [&] {
    trusted_shared =
        strel_util::CheckTrustedPath(shared, false, nullptr, &scans);
  });
  bool trusted_private = false;
  const double judge_private = MedianMicros(rounds, [&] {
    trusted_private = strel_util::CheckTrustedPath(private_dir, false, nullptr);
  });
  printf("processes in /proc: %d; group %u held by another user: %s\n",
         CountProcesses(), static_cast<unsigned int>(gid), held ? "yes" : "no");
  printf("median of %d rounds, microseconds:\n", rounds);
  printf("  scan of the processes holding the group  %10.1f\n", scan);
  printf("  CheckTrustedPath, group-writable, scan remembered (%s)  %10.1f\n",
         trusted_shared ? "trusted" : "refused", judge_shared);
  printf("  CheckTrustedPath, not group-writable  %10.1f\n", judge_private);
  rmdir(shared.c_str());
  rmdir(private_dir.c_str());
  rmdir(dir);
  return 0;
}
