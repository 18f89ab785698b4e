// The top-level sequence of one client invocation. The order of the steps
// matters: each relies on the process-wide state that the earlier ones
// filled (the options exist only after parsing, the output base only after
// the base directories, the lock is taken before anything is extracted into
// or started for the output base, and the install link is checked only once
// a running server may have been found).
#include "src/main/cpp/strel.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/option_processor.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel_command_line.h"
#include "src/main/cpp/strel_install.h"
#include "src/main/cpp/strel_server.h"
#include "src/main/cpp/strel_util.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/logging.h"
#include "src/main/cpp/workspace_layout.h"

namespace strel {

void ParseOptions(int argc, const char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::string error;
  const int exit_code = globals->option_processor->ParseOptions(
      args, globals->workspace, globals->cwd, &error);
  if (exit_code != 0) {
    strel_util::die(exit_code, "%s", error.c_str());
  }
  globals->options = globals->option_processor->GetParsedStartupOptions();
}

int Main(int argc, const char** argv, WorkspaceLayout* workspace_layout,
         OptionProcessor* option_processor,
         std::unique_ptr<strel_util::LogHandler> log_handler) {
  strel_util::SetLogHandler(std::move(log_handler));
  globals = new GlobalVariables(option_processor);

  SetupStdStreams();
  IgnoreFileSizeLimitSignal();
  if (argc == 1 && WarnIfStartedFromDesktop()) return 36;
  UnlimitResources();

  ComputeWorkspace(workspace_layout);
  globals->binary_path = CheckAndGetBinaryPath(argv[0]);
  ParseOptions(argc, argv);

  SetDebugLog(globals->options->client_debug);
  debug_log("Debug logging active");

  CheckEnvironmentOrDie();
  CreateSecureOutputRoot(globals->options->output_user_root);

  const std::string self_path = GetSelfPath();
  ComputeBaseDirectories(workspace_layout, self_path);

  strel_server = new GrpcStrelServer(globals->options->connect_timeout_secs);
  globals->command_wait_time = strel_server->AcquireLock();

  WarnFilesystemType(globals->options->output_base);
  ExtractData(self_path);
  VerifyJavaVersionAndSetJvm();

  strel_server->Connect();
  EnsureCorrectRunningVersion(strel_server);
  KillRunningServerIfDifferentStartupOptions(strel_server);

  if (globals->options->batch) {
    SetScheduling(globals->options->batch_cpu_scheduling,
                  globals->options->io_nice_level);
    StartStandalone(workspace_layout, strel_server);
  } else {
    SendServerRequest(workspace_layout, strel_server);
  }
  return 0;
}

}  // namespace strel
