// The top-level sequence of one client invocation. The order of the steps
// matters: each relies on the process-wide state that the earlier ones
// filled (the options exist only after parsing, the output base only after
// the base directories, the lock is taken before anything is extracted into
// or started for the output base, and the install link is checked only once
// a running server may have been found).
//
// "shutdown" with no server running ends before a server would be started.
//
// "--version" and a leading "--help" are the exception: they are answered
// before any of those steps, so they work without Java, without a workspace
// and without a server, and leave no directory behind.
#include "src/main/cpp/strel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/option_processor.h"
#include "src/main/cpp/server_inventory.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel_command_line.h"
#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/strel_install.h"
#include "src/main/cpp/strel_lifecycle.h"
#include "src/main/cpp/strel_lock.h"
#include "src/main/cpp/strel_resources.h"
#include "src/main/cpp/strel_server.h"
#include "src/main/cpp/strel_server_grpc.h"
#include "src/main/cpp/strel_signals.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/logging.h"
#include "src/main/cpp/workspace_layout.h"

namespace strel {

namespace {

// The client's own version, that of the project; set by the build.
const char kClientVersion[] = QUARN_VERSION;

// The command line split when one of `words` appears in it at all (every
// command passes here, and the split is done a second time only then);
// null when none does or the line does not split (the option pass then
// reports that).
std::unique_ptr<CommandLine> SplitIfAnyOf(
    const std::vector<std::string>& args, const std::vector<std::string>& words,
    const OptionProcessor* option_processor) {
  if (std::find_first_of(args.begin(), args.end(), words.begin(),
                         words.end()) == args.end()) {
    return nullptr;
  }
  std::string error;
  return option_processor->SplitCommandLine(args, &error);
}

// Applies the command line's startup options to `options` so that a bad one
// is reported with its usual message and exit code instead of being
// ignored; rc files are not read, so a broken one cannot hide the answer.
void ApplyCommandLineStartupOptions(const CommandLine& command_line,
                                    StartupOptions* options) {
  std::vector<RcStartupFlag> flags;
  for (const std::string& arg : command_line.startup_args) {
    flags.emplace_back("", arg);
  }
  std::string error;
  const int exit_code = options->ProcessArgs(flags, &error);
  if (exit_code != strel_util::kSuccess) {
    strel_util::die(exit_code, "%s", error.c_str());
  }
}

// Writes `text` to standard output and ends the process with 0, or with
// kLocalEnvironmentalError when it cannot be written.
[[noreturn]] void PrintAndExit(const std::string& text, const char* what) {
  if (fputs(text.c_str(), stdout) == EOF || fflush(stdout) != 0) {
    strel_util::pdie(strel_util::kLocalEnvironmentalError,
                     "Cannot write the %s to standard output", what);
  }
  exit(strel_util::kSuccess);
}

// When the command line's startup options include "--version", prints
// "<product> <version>" on standard output and ends the process. The other
// startup options of the command line are still applied, so a bad one is
// reported with its usual message and exit code instead of being ignored;
// rc files are not read, so a broken one cannot hide the version. Returns
// when "--version" was not given or the command line does not split (the
// option pass then reports that).
void PrintVersionIfAsked(const std::vector<std::string>& args,
                         OptionProcessor* option_processor) {
  const std::unique_ptr<CommandLine> command_line =
      SplitIfAnyOf(args, {"--version"}, option_processor);
  if (command_line == nullptr) {
    return;
  }
  const std::vector<std::string>& startup_args = command_line->startup_args;
  if (std::find(startup_args.begin(), startup_args.end(), "--version") ==
      startup_args.end()) {
    return;
  }
  StartupOptions* options = option_processor->GetParsedStartupOptions();
  ApplyCommandLineStartupOptions(*command_line, options);
  PrintAndExit(options->GetLowercaseProductName() + " " + kClientVersion + "\n",
               "version");
}

// The words that ask for help in the command position; the server takes
// them as its "help" command too.
const std::vector<std::string>& HelpWords() {
  static const std::vector<std::string>* const words =
      new std::vector<std::string>{"--help", "-h", "-help"};
  return *words;
}

std::string ClientHelp(const std::string& product) {
  return "Usage: " + product +
         " [<startup options>] <command> [<arguments>]\n"
         "\n"
         "Startup options go between \"" +
         product +
         "\" and the command word, for example\n"
         "  " +
         product +
         " --output_base=/tmp/out info\n"
         "A changed startup option restarts the server.\n"
         "\n"
         "Startup options:\n" +
         StartupOptionHelpText() +
         "\n"
         "Commands are answered by the server of the workspace (which this\n"
         "starts when none runs):\n"
         "  " +
         product + " help              lists the commands\n  " + product +
         " help <command>    describes one\n  " + product +
         " --version         the client's own version, without a server\n";
}

// When the command word is "--help", "-h" or "-help", prints the usage, the
// startup options and how to get help on the commands, and ends the
// process, without Java, a server or a file. Only that position counts:
// "help", and "--help" among a command's arguments, go to the server. The
// startup options before it are applied as for "--version".
void PrintHelpIfAsked(const std::vector<std::string>& args,
                      OptionProcessor* option_processor) {
  const std::unique_ptr<CommandLine> command_line =
      SplitIfAnyOf(args, HelpWords(), option_processor);
  if (command_line == nullptr ||
      std::find(HelpWords().begin(), HelpWords().end(),
                command_line->command) == HelpWords().end()) {
    return;
  }
  StartupOptions* options = option_processor->GetParsedStartupOptions();
  ApplyCommandLineStartupOptions(*command_line, options);
  PrintAndExit(ClientHelp(options->GetLowercaseProductName()), "help");
}

// Whether the command is "shutdown" with no server left to stop, after the
// checks that may have stopped one already. Starting a server only to stop
// it again costs a JVM start for nothing: the client then clears what a
// dead or hung server left behind, as a start would, and the command is
// done.
bool ShutdownFindsNoServer(StrelServer* server) {
  if (server->Connected() ||
      globals->option_processor->GetCommand() != "shutdown" ||
      !globals->option_processor->GetExplicitCommandArguments().empty()) {
    return false;
  }
  PlatformServerHost host(globals->options->output_base);
  DisposeOfStaleServer(&host, &globals->restart_reason);
  debug_log("No server runs; nothing to shut down");
  return true;
}

}  // namespace

void ParseOptions(int argc, const char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::string error;
  const int exit_code = globals->option_processor->ParseOptions(
      args, globals->workspace, globals->cwd, &error);
  if (exit_code != strel_util::kSuccess) {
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
  if (argc == 1 && WarnIfStartedFromDesktop()) {
    return strel_util::kLocalEnvironmentalError;
  }
  {
    const std::vector<std::string> args(argv, argv + argc);
    PrintVersionIfAsked(args, option_processor);
    PrintHelpIfAsked(args, option_processor);
  }
  UnlimitResources();

  ComputeWorkspace(workspace_layout);
  globals->binary_path = CheckAndGetBinaryPath(argv[0]);
  ParseOptions(argc, argv);

  SetDebugLog(globals->options->client_debug);
  debug_log("Debug logging active");

  // The inventory of servers needs none of what follows: no workspace of
  // its own, no Java, no install base and no server.
  if (globals->options->list_servers) {
    return ListServers(*globals->options);
  }
  if (!globals->options->stop_servers.empty()) {
    return StopServers(*globals->options, globals->options->stop_servers);
  }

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

  if (!globals->options->batch && ShutdownFindsNoServer(strel_server)) {
    return strel_util::kSuccess;
  }
  if (globals->options->batch) {
    SetScheduling(globals->options->batch_cpu_scheduling,
                  globals->options->io_nice_level);
    StartStandalone(workspace_layout, strel_server);
  } else {
    SendServerRequest(workspace_layout, strel_server);
  }
  return strel_util::kSuccess;
}

}  // namespace strel
