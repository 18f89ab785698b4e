// The option pass: split the command line, find and read the rc files,
// apply the startup options (rc files first, so the command line wins), and
// build the arguments sent in front of the command's own. The server reads
// those arguments by position: source 0 is the client itself and source
// k+1 is the rc file of index k.
#include "src/main/cpp/option_processor.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/strel_options_match.h"
#include "src/main/cpp/strel_terminal.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/strings.h"
#include "src/main/cpp/workspace_layout.h"

// ParseOptions drives the pass. It fills cmd_line_, lets FindUserStrelrc leave the user file's
// text in user_rc_read_, and parses the rc files into strelrcs_ and rcoptions_, from which
// ParseStartupOptions and GetStrelrcAndEnvCommandArgs then work. An option refers to its file by
// position in strelrcs_, so that list may only grow at its end. The getters at the bottom combine
// what a completed ParseOptions stored; an error return leaves the members partly filled.
extern char** environ;

namespace strel {

namespace internal {

std::vector<std::string> DedupeStrelrcPaths(
    const std::vector<std::string>& paths) {
  std::set<std::string> seen;
  std::vector<std::string> result;
  for (const std::string& path : paths) {
    const std::string canonical = strel_util::MakeCanonical(path.c_str());
    // insert() yields false in .second for a canonical path already in the set, so of two
    // spellings of one file the earlier one stays.
    if (canonical.empty() || !seen.insert(canonical).second) {
      continue;
    }
    // The text as given, not the canonical form, becomes the file's name in messages and in
    // --rc_source.
    result.push_back(path);
  }
  return result;
}

}  // namespace internal

// The layout is borrowed and must outlive this object; the startup options are owned from here on.
OptionProcessor::OptionProcessor(
    const WorkspaceLayout* workspace_layout,
    std::unique_ptr<StartupOptions> default_startup_options)
    : workspace_layout_(workspace_layout),
      parsed_startup_options_(std::move(default_startup_options)) {}

OptionProcessor::~OptionProcessor() = default;

std::unique_ptr<CommandLine> OptionProcessor::SplitCommandLine(
    const std::vector<std::string>& args, std::string* error) const {
  if (args.empty()) {
    *error = "Unable to split command line, args is empty";
    return nullptr;
  }
  const std::string lowercase_product_name =
      parsed_startup_options_->GetLowercaseProductName();
  std::vector<std::string> startup_args;
  size_t i = 1;
  // Startup options end at the first argument that IsArg rejects; that argument is the command
  // word.
  while (i < args.size() && IsArg(args[i])) {
    const std::string& arg = args[i];
    if (parsed_startup_options_->IsNullary(arg)) {
      startup_args.push_back(arg);
      i += 1;
    } else if (!parsed_startup_options_->IsUnary(arg)) {
      *error = parsed_startup_options_->UnknownStartupOptionMessage(arg);
      return nullptr;
    } else if (arg.find('=') == std::string::npos) {
      if (i + 1 >= args.size()) {
        strel_util::StringPrintf(
            error,
            "Startup option '%s' expects a value.\n"
            "Usage: '%s=somevalue' or '%s somevalue'.\n"
            "  For more info, run '%s help startup_options'.",
            arg.c_str(), arg.c_str(), arg.c_str(),
            lowercase_product_name.c_str());
        return nullptr;
      }
      // Joining leaves later searches a single form to handle: "--strelrc /x build" becomes
      // "--strelrc=/x", and i moves past both arguments to "build". The next argument is taken as
      // the value whatever it looks like, even if it begins like an option.
      startup_args.push_back(arg + "=" + args[i + 1]);
      i += 2;
    } else {
      startup_args.push_back(arg);
      i += 1;
    }
  }
  // With startup options alone there is no command word; the empty command later makes
  // GetCommandArguments return nothing.
  if (i >= args.size()) {
    return std::make_unique<CommandLine>(args[0], startup_args, "",
                                         std::vector<std::string>());
  }
  // Everything after the command word is kept as it stands, even text that would be a startup
  // option in front of it.
  return std::make_unique<CommandLine>(
      args[0], startup_args, args[i],
      std::vector<std::string>(args.begin() + i + 1, args.end()));
}

StartupOptions* OptionProcessor::GetParsedStartupOptions() const {
  strel_util::CheckInvariant(parsed_startup_options_ != nullptr,
                             "startup options are set");
  return parsed_startup_options_.get();
}

int OptionProcessor::FindUserStrelrc(const char* cmd_line_rc_file,
                                     const std::string& workspace,
                                     std::string* user_strelrc_file,
                                     std::string* error) {
  const std::string rc_name =
      "." + parsed_startup_options_->GetLowercaseProductName() + "rc";
  // Forget what an earlier call read, so that ParseOptions cannot pair old contents with a new
  // result.
  user_rc_read_ = UserRcRead();
  if (cmd_line_rc_file != nullptr) {
    const std::string path = MakeAbsolute(cmd_line_rc_file);
    RcFileRead read = ReadRcFileOnce(path, RcFileTrust::kWaived);
    if (read.status != RcFileRead::kRead) {
      strel_util::StringPrintf(error, "Error: Unable to read %s file '%s': %s.",
                               rc_name.c_str(), path.c_str(),
                               read.reason.c_str());
      return strel_util::kBadArgv;
    }
    *user_strelrc_file = path;
    // The path is stored with the contents because ParseOptions compares it before using them.
    user_rc_read_ = UserRcRead{path, std::move(read.contents)};
    return 0;
  }

  std::vector<std::string> places = {strel_util::JoinPath(workspace, rc_name)};
  const std::string home = GetHomeDir();
  if (!home.empty()) {
    places.push_back(strel_util::JoinPath(home, rc_name));
  }
  // Outside a workspace in the home directory, both places name one file,
  // which is then judged (and warned about) once.
  std::set<std::string> tried;
  for (const std::string& path : places) {
    const std::string canonical = strel_util::MakeCanonical(path.c_str());
    // Unlike DedupeStrelrcPaths, an empty canonical form is not skipped here:
    // ReadFoundRcFileOrWarn then decides whether the file is quietly missing or deserves a
    // warning.
    if (!canonical.empty() && !tried.insert(canonical).second) {
      continue;
    }
    std::string contents;
    if (ReadFoundRcFileOrWarn(path, &contents)) {
      *user_strelrc_file = path;
      user_rc_read_ = UserRcRead{path, std::move(contents)};
      return 0;
    }
  }
  *user_strelrc_file = "";
  // Having no user rc file is no error: the result is 0 with an empty path.
  return 0;
}

int OptionProcessor::ParseOptions(const std::vector<std::string>& args,
                                  const std::string& workspace,
                                  const std::string& cwd, std::string* error) {
  cmd_line_ = SplitCommandLine(args, error);
  if (cmd_line_ == nullptr) {
    return strel_util::kBadArgv;
  }
  const std::vector<std::string>& startup_args = cmd_line_->startup_args;

  const char* cmd_line_rc_file = SearchUnaryOption(startup_args, "--strelrc");
  // When both spellings are given, --strelrc wins and --quarnrc is not looked at.
  if (cmd_line_rc_file == nullptr) {
    cmd_line_rc_file = SearchUnaryOption(startup_args, "--quarnrc");
  }

  const bool use_master_rc_files =
      !SearchNullaryOption(startup_args, "--nomaster_strelrc") &&
      !SearchNullaryOption(startup_args, "--nomaster_quarnrc");

  std::vector<std::string> candidates;
  if (use_master_rc_files) {
    workspace_layout_->FindCandidateStrelrcPaths(
        workspace, cwd, cmd_line_->path_to_binary, startup_args, &candidates);
  }

  std::string user_rc;
  // This runs before any rc file is parsed, so a named file that cannot be read ends the pass
  // first.
  const int user_rc_result =
      FindUserStrelrc(cmd_line_rc_file, workspace, &user_rc, error);
  if (user_rc_result != 0) {
    return user_rc_result;
  }

  std::vector<std::string> rc_files = internal::DedupeStrelrcPaths(candidates);
  // Appended even when empty, so that the last entry is the user file's and the loop can recognise
  // it by position.
  rc_files.push_back(user_rc);

  // Each file is read once, here or by FindUserStrelrc, and parsed from
  // what was read.
  for (size_t i = 0; i < rc_files.size(); ++i) {
    const std::string& path = rc_files[i];
    std::string contents;
    const bool is_user_rc = i + 1 == rc_files.size();
    if (path.empty()) {
      continue;
    }
    // FindUserStrelrc is virtual: an override may return a path without filling user_rc_read_, and
    // the file is then read below.
    if (is_user_rc && path == user_rc_read_.path) {
      contents.swap(user_rc_read_.contents);
    } else if (!ReadFoundRcFileOrWarn(path, &contents)) {
      continue;
    }
    // A file's index must equal its position in strelrcs_. Parsing appends imports to the same
    // list, so if file 0 imports two files, they get 1 and 2 and the next file here gets 3.
    strelrcs_.push_back(
        std::make_unique<RcFile>(path, static_cast<int>(strelrcs_.size())));
    const int parse_result = strelrcs_.back()->ParseRead(
        std::move(contents), workspace, workspace_layout_, &strelrcs_,
        &rcoptions_, error);
    if (parse_result != 0) {
      return parse_result;
    }
  }

  // Startup options wait until every rc file is parsed, since any of them, imports included, may
  // add some.
  const int startup_result = ParseStartupOptions(error);
  if (startup_result != 0) {
    return startup_result;
  }

  strelrc_and_env_command_args_ =
      GetStrelrcAndEnvCommandArgs(cwd, strelrcs_, rcoptions_);
  return 0;
}

// Builds one ordered list for ProcessArgs: rc options in the order they were parsed, each with its
// file's name, then the command line's with an empty source. An rc "--x=1" and a typed "--x=2"
// arrive in that order.
int OptionProcessor::ParseStartupOptions(std::string* error) {
  std::vector<RcStartupFlag> flags;
  const auto startup = rcoptions_.find("startup");
  if (startup != rcoptions_.end()) {
    for (const RcOption& option : startup->second) {
      flags.push_back(RcStartupFlag(
          strelrcs_[option.rcfile_index()]->Filename(), option.option()));
    }
  }
  for (const std::string& arg : cmd_line_->startup_args) {
    if (!IsArg(arg)) {
      break;
    }
    flags.push_back(RcStartupFlag("", arg));
  }
  return parsed_startup_options_->ProcessArgs(flags, error);
}

std::vector<std::string> OptionProcessor::GetStrelrcAndEnvCommandArgs(
    const std::string& cwd, const RcFileList& strelrcs,
    const std::map<std::string, std::vector<RcOption>>& rcoptions) {
  // The client must be the first --rc_source, because the terminal defaults below name it as
  // source 0.
  std::vector<std::string> result = {
      "--rc_source=client",
      "--default_override=0:common=--isatty=" + ToString(IsStandardTerminal()),
      "--default_override=0:common=--terminal_columns=" +
          ToString(GetTerminalColumns()),
  };
  // One entry per file, imports included and in list order; leaving one out would shift the source
  // numbers of all later files.
  for (const std::unique_ptr<RcFile>& rcfile : strelrcs) {
    result.push_back("--rc_source=" + ConvertPath(rcfile->Filename()));
  }
  // The map yields commands in sorted order; within one command, options keep the order in which
  // they were parsed.
  for (const auto& command_options : rcoptions) {
    const std::string& command = command_options.first;
    // Startup options configure the client's StartupOptions through ParseStartupOptions and are
    // not command defaults.
    if (command == "startup") {
      continue;
    }
    for (const RcOption& option : command_options.second) {
      // The + 1 makes room for the client: "build --jobs=4" in the file of index 1 becomes
      // "--default_override=2:build=--jobs=4".
      result.push_back(
          "--default_override=" + ToString(option.rcfile_index() + 1) + ":" +
          command + "=" + option.option());
    }
  }
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!IsValidEnvName(*entry)) {
      continue;
    }
    // PreprocessEnvString edits its argument in place, so it gets a copy and the process's
    // environment stays as it was.
    std::string env = *entry;
    PreprocessEnvString(&env);
    result.push_back("--client_env=" + env);
  }
  result.push_back("--client_cwd=" + ConvertPath(cwd));
  if (IsEmacsTerminal()) {
    result.push_back("--emacs");
  }
  return result;
}

std::string OptionProcessor::GetCommand() const {
  strel_util::CheckInvariant(cmd_line_ != nullptr,
                             "the command line was split");
  return cmd_line_->command;
}

std::vector<std::string> OptionProcessor::GetCommandArguments() const {
  strel_util::CheckInvariant(cmd_line_ != nullptr,
                             "the command line was split");
  // The inserted arguments exist even without a command word, but there is nothing to put them in
  // front of.
  if (cmd_line_->command.empty()) {
    return {};
  }
  // Works on a copy, so repeated calls give the same result; the user's own arguments come after
  // the rc defaults.
  std::vector<std::string> result = strelrc_and_env_command_args_;
  result.insert(result.end(), cmd_line_->command_args.begin(),
                cmd_line_->command_args.end());
  return result;
}

std::vector<std::string> OptionProcessor::GetExplicitCommandArguments() const {
  strel_util::CheckInvariant(cmd_line_ != nullptr,
                             "the command line was split");
  return cmd_line_->command_args;
}

}  // namespace strel
