// The process-wide state of one client invocation. The driver fills it step
// by step; the connection, the signal handler and the server command line
// read it. It is created once and never freed: the process ends by exit or
// execv, never by returning through its owners.
#ifndef QUARN_SRC_MAIN_CPP_GLOBAL_VARIABLES_H_
#define QUARN_SRC_MAIN_CPP_GLOBAL_VARIABLES_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "src/main/cpp/util/file.h"

namespace strel {

class OptionProcessor;
class StartupOptions;

// Why a server was (re)started in this invocation. The value indexes the text
// sent to the server in "--restart_reason=".
enum RestartReason {
  NO_RESTART = 0,
  NO_DAEMON,
  NEW_VERSION,
  NEW_OPTIONS,
  PID_FILE_BUT_NO_SERVER,
  SERVER_VANISHED,
  SERVER_UNRESPONSIVE
};

struct GlobalVariables {
  explicit GlobalVariables(OptionProcessor* option_processor);

  // The server jar's name relative to the embedded-binaries root (the first
  // archive entry), or "" when no entry is known yet.
  std::string ServerJarPath() const;

  std::string jvm_log_file;
  std::string cwd;
  std::string workspace;
  OptionProcessor* option_processor;
  std::string jvm_path;
  // The version of the Java at jvm_path, or "" when it was not learnt.
  std::string jvm_version;
  pid_t server_pid;
  std::vector<std::string> extracted_binaries;
  StartupOptions* options;
  uint64_t startup_time;
  uint64_t extract_data_time;
  uint64_t command_wait_time;
  RestartReason restart_reason;
  std::string binary_path;
  std::string install_md5;
  // The output base as the set-up's trust walk judged it (an O_PATH
  // descriptor), kept for the lock, which takes it over; -1 when there is
  // none (not made yet, or taken).
  int output_base_fd;
  // The scans for processes of other users holding a group, shared by every
  // trust check of the run.
  strel_util::GroupScanMemo group_scans;
};

extern GlobalVariables* globals;

// The memo every trust check of this run hands to the file layer; nullptr
// before the record exists (a module's own tests), where each check scans
// afresh.
strel_util::GroupScanMemo* GroupScans();

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_GLOBAL_VARIABLES_H_
