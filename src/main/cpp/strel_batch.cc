// The two ways an invocation can end without the normal request/response
// exchange with a long-lived server.
//
// Batch mode replaces the client with the JVM, which runs the one command in
// the foreground. The output-base lock is deliberately not released first:
// in batch mode its descriptor is inheritable, so the JVM holds the lock
// until it exits and a second client of the same output base waits for the
// whole command.
//
// The abrupt-exit code is what the client ends with when the server broke
// off a command without reporting an exit code; the server may have left the
// code to use in a file of the output base. The file is deleted before its
// content is judged, so a malformed one cannot outlive this invocation.
#include <string>
#include <vector>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/option_processor.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel.h"
#include "src/main/cpp/strel_command_line.h"
#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/strel_process.h"
#include "src/main/cpp/strel_server.h"
#include "src/main/cpp/strel_server_identity.h"
#include "src/main/cpp/strel_signals.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/logging.h"
#include "src/main/cpp/util/numbers.h"
#include "src/main/cpp/util/strings.h"

namespace strel {

namespace {

void WarnIfShutdownInBatchMode(const std::string& command,
                               const std::vector<std::string>& command_args) {
  if (command_args.empty() || command != "shutdown") return;
  const std::string& product = globals->options->product_name;
  const std::string lower = strel_util::AsLower(product);
  strel_util::PrintWarning(
      "Running command \"shutdown\" in batch mode.  Batch mode is triggered\n"
      "when not running %s within a workspace. If you intend to shutdown an\n"
      "existing %s server, run \"%s shutdown\" from the directory where\n"
      "it was started.",
      product.c_str(), product.c_str(), lower.c_str());
}

}  // namespace

void StartStandalone(const WorkspaceLayout* workspace_layout,
                     StrelServer* server) {
  if (server->Connected()) server->KillRunningServer();

  globals->startup_time = GetMillisecondsSinceProcessStart();
  if (VerboseLogging()) {
    fprintf(stderr, "Starting %s in batch mode.\n",
            globals->options->product_name.c_str());
  }

  const std::string command = globals->option_processor->GetCommand();
  const std::vector<std::string> command_args =
      globals->option_processor->GetCommandArguments();
  WarnIfShutdownInBatchMode(command, command_args);

  std::vector<std::string> jvm_args = GetArgumentArray();
  if (!command.empty()) {
    jvm_args.push_back(command);
    AddLoggingArgs(&jvm_args);
  }
  jvm_args.insert(jvm_args.end(), command_args.begin(), command_args.end());

  GoToWorkspace(workspace_layout);

  const std::string exe =
      globals->options->GetExe(globals->jvm_path, globals->ServerJarPath());
  ExecuteProgram(exe, jvm_args);
  strel_util::pdie(strel_util::kInternalError, "execv of '%s' failed",
                   exe.c_str());
}

int GetExitCodeForAbruptExit(const GlobalVariables& globals) {
  STREL_LOG(INFO) << "Looking for a custom exit-code.";
  const std::string path =
      strel_util::JoinPath(globals.options->output_base, kAbruptExitFile);
  std::string content;
  if (!ReadServerFile(path, &content, 0)) {
    STREL_LOG(INFO) << "Unable to read the custom exit-code file. "
                    << "Exiting with an INTERNAL_ERROR.";
    return strel_util::kInternalError;
  }
  if (!strel_util::UnlinkPath(path)) {
    STREL_LOG(INFO) << "Unable to delete the custom exit-code file. "
                    << "Exiting with an INTERNAL_ERROR.";
    return strel_util::kInternalError;
  }
  int custom_exit_code;
  if (!strel_util::safe_strto32(content, &custom_exit_code)) {
    STREL_LOG(INFO) << "Content of custom exit-code file not an int: "
                    << content << "Exiting with an INTERNAL_ERROR.";
    return strel_util::kInternalError;
  }
  STREL_LOG(INFO) << "Read exit code " << custom_exit_code
                  << " from custom exit-code file. Exiting accordingly.";
  return custom_exit_code;
}

}  // namespace strel
