// The client's option pass, run once at start-up: splits the command line
// into startup options, command word and command arguments; finds and reads
// the rc files; applies rc-file and then command-line startup options; and
// builds the arguments inserted in front of the command's own (rc sources,
// rc-file command options, environment, working directory, terminal).
#ifndef QUARN_SRC_MAIN_CPP_OPTION_PROCESSOR_H_
#define QUARN_SRC_MAIN_CPP_OPTION_PROCESSOR_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/main/cpp/rc_file.h"
#include "src/main/cpp/startup_options.h"

namespace strel {

class WorkspaceLayout;

// A command line split into its four parts. A startup option whose value
// was a separate argument is stored joined as "option=value".
struct CommandLine {
  CommandLine(const std::string& path_to_binary_arg,
              const std::vector<std::string>& startup_args_arg,
              const std::string& command_arg,
              const std::vector<std::string>& command_args_arg)
      : path_to_binary(path_to_binary_arg),
        startup_args(startup_args_arg),
        command(command_arg),
        command_args(command_args_arg) {}
  const std::string path_to_binary;
  const std::vector<std::string> startup_args;
  const std::string command;
  const std::vector<std::string> command_args;
};

namespace internal {

// The paths in order, each kept with its own text, minus those whose
// canonical form is empty (missing) or was already seen.
std::vector<std::string> DedupeStrelrcPaths(
    const std::vector<std::string>& paths);

}  // namespace internal

class OptionProcessor {
 public:
  using RcFile = ::strel::RcFile;
  using RcOption = ::strel::RcOption;

  OptionProcessor(const WorkspaceLayout* workspace_layout,
                  std::unique_ptr<StartupOptions> default_startup_options);
  virtual ~OptionProcessor();

  OptionProcessor(const OptionProcessor&) = delete;
  OptionProcessor& operator=(const OptionProcessor&) = delete;

  // Splits `args` (program path first). Returns the record, or null with
  // *error set: empty `args`, an unknown startup option, or a valued startup
  // option without a value as the last argument. Ends the process with 2
  // for a boolean startup option written with "=".
  virtual std::unique_ptr<CommandLine> SplitCommandLine(
      const std::vector<std::string>& args, std::string* error) const;

  // The owned startup options (never null).
  virtual StartupOptions* GetParsedStartupOptions() const;

  // The user rc file: `cmd_line_rc_file` made absolute when given, read
  // whatever its kind and whoever owns it (the user's choice); 2 and "Error:
  // Unable to read .quarnrc file '<path>': <why>." when it cannot be read.
  // Else <workspace>/.quarnrc, else $HOME/.quarnrc, the first that
  // ReadFoundRcFileOrWarn (rc_file.h) reads, else empty. Returns 0 or 2. The
  // file is read here, once, and ParseOptions parses what was read.
  virtual int FindUserStrelrc(const char* cmd_line_rc_file,
                              const std::string& workspace,
                              std::string* user_strelrc_file,
                              std::string* error);

  // The whole option pass; call once. `workspace` may be empty (outside a
  // workspace). Returns 0, or 2 (bad command line, an import or a named rc
  // file that cannot be read, bad import, import loop, refused startup
  // option) with *error set.
  // Ends the process with 2 for a boolean startup option written with "=".
  int ParseOptions(const std::vector<std::string>& args,
                   const std::string& workspace, const std::string& cwd,
                   std::string* error);

  // Applies the rc files' "startup" options, then the command line's.
  // Returns 0 or the refusing option's code with *error set.
  int ParseStartupOptions(std::string* error);

  // The arguments inserted before the command's own: rc sources, terminal
  // defaults, rc-file command options, environment, working directory.
  static std::vector<std::string> GetStrelrcAndEnvCommandArgs(
      const std::string& cwd, const RcFileList& strelrcs,
      const std::map<std::string, std::vector<RcOption>>& rcoptions);

  // These three require a successful ParseOptions (checked in every build
  // type: called earlier, they abort).
  // The command word; empty when there is none.
  std::string GetCommand() const;
  // Empty without a command word; else the inserted arguments followed by
  // the command's own arguments.
  std::vector<std::string> GetCommandArguments() const;
  // The command's own arguments alone.
  std::vector<std::string> GetExplicitCommandArguments() const;

 private:
  // What the last FindUserStrelrc read, kept until ParseOptions parses it.
  struct UserRcRead {
    std::string path;
    std::string contents;
  };

  RcFileList strelrcs_;
  UserRcRead user_rc_read_;
  std::map<std::string, std::vector<RcOption>> rcoptions_;
  std::vector<std::string> strelrc_and_env_command_args_;
  std::unique_ptr<CommandLine> cmd_line_;
  const WorkspaceLayout* workspace_layout_;
  std::unique_ptr<StartupOptions> parsed_startup_options_;
};

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_OPTION_PROCESSOR_H_
