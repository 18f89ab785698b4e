// The rc-file reader. A file is a list of lines "command option...";
// backslash-newline joins lines, "#" starts a comment, quotes group words.
// "import <path>" reads another file at that point, so the files are
// numbered depth-first in the order they are met; the stack of files being
// read catches import loops (by path text). Only regular files are read, and
// both their size and the depth of the import chain are bounded. An rc file
// can name any program as the JVM, so one that another local user could
// have written is skipped.
#include "src/main/cpp/rc_file.h"

#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/logging.h"
#include "src/main/cpp/util/strings.h"
#include "src/main/cpp/workspace_layout.h"

namespace strel {

namespace {

std::string InvalidImportMessage(const std::string& filename,
                                 const std::string& line) {
  std::string message;
  strel_util::StringPrintf(&message,
                           "Invalid import declaration in .strelrc file "
                           "'%s': '%s' (are you in your source "
                           "checkout/WORKSPACE?)",
                           filename.c_str(), line.c_str());
  return message;
}

std::string ImportTooDeepMessage(const std::string& filename,
                                 const std::string& line) {
  std::string message;
  strel_util::StringPrintf(&message,
                           "Import nesting too deep in .strelrc file '%s': "
                           "'%s' (at most %zu nested imports)",
                           filename.c_str(), line.c_str(), kMaxRcImportDepth);
  return message;
}

// Reads the file into *contents; kSuccess, or kInternalError with the reason
// in *error.
int ReadRcFile(const std::string& filename, std::string* contents,
               std::string* error) {
  if (strel_util::IsDevNull(filename.c_str())) {
    contents->clear();
    return strel_util::kSuccess;
  }
  std::string reason;
  switch (strel_util::ReadRegularFile(filename, kMaxRcFileBytes, contents)) {
    case strel_util::RegularFileStatus::kRead:
      return strel_util::kSuccess;
    case strel_util::RegularFileStatus::kNotRegular:
      reason = ": it is not a regular file";
      break;
    case strel_util::RegularFileStatus::kTooLarge:
      strel_util::StringPrintf(&reason, ": it is larger than %zu bytes",
                               kMaxRcFileBytes);
      break;
    case strel_util::RegularFileStatus::kCannotOpen:
    case strel_util::RegularFileStatus::kReadError:
      break;
  }
  strel_util::StringPrintf(error,
                           "Unexpected error reading .strelrc file '%s'%s",
                           filename.c_str(), reason.c_str());
  return strel_util::kInternalError;
}

std::string ImportLoopMessage(const std::list<std::string>& import_stack) {
  std::string message = "Import loop detected:\n";
  for (const std::string& entry : import_stack) {
    message += "  " + entry + "\n";
  }
  return message;
}

}  // namespace

bool IsTrustedRcFileOrWarn(const std::string& path) {
  if (strel_util::IsDevNull(path.c_str())) {
    return true;
  }
  std::string why;
  if (IsTrustedOrListed(path, GetEnv(kTrustedDirsVariable), &why)) {
    return true;
  }
  strel_util::PrintWarning(
      "Ignoring the rc file '%s': it cannot be trusted: %s. An rc file and "
      "every directory above it must be owned by you or root and writable by "
      "nobody else; to use it on purpose, add its directory to %s (a list of "
      "directories separated by ':') or name it with --quarnrc.",
      path.c_str(), why.c_str(), kTrustedDirsVariable);
  return false;
}

bool IsUsableRcFile(const std::string& path) {
  return strel_util::CanReadFile(path) && (strel_util::IsRegularFile(path) ||
                                           strel_util::IsDevNull(path.c_str()));
}

int RcFile::Parse(const std::string& workspace,
                  const WorkspaceLayout* workspace_layout,
                  std::vector<RcFile*>* rcfiles,
                  std::map<std::string, std::vector<RcOption>>* rcoptions,
                  std::string* error) {
  std::list<std::string> import_stack = {filename_};
  return Parse(workspace, filename_, index_, workspace_layout, rcfiles,
               rcoptions, &import_stack, error);
}

int RcFile::Parse(const std::string& workspace, const std::string& filename,
                  int index, const WorkspaceLayout* workspace_layout,
                  std::vector<RcFile*>* rcfiles,
                  std::map<std::string, std::vector<RcOption>>* rcoptions,
                  std::list<std::string>* import_stack, std::string* error) {
  STREL_LOG(INFO) << "Parsing the RcFile " << filename;
  std::string contents;
  const int read_result = ReadRcFile(filename, &contents, error);
  if (read_result != strel_util::kSuccess) {
    return read_result;
  }

  strel_util::Replace("\\\r\n", "", &contents);
  strel_util::Replace("\\\n", "", &contents);

  // Every file of an import chain is held while the next one is read, so
  // each keeps only the lines it has not handled yet.
  std::vector<std::string> lines = strel_util::Split(contents, '\n');
  std::string().swap(contents);

  std::vector<std::string> startup_options;
  std::vector<std::string> words;
  for (std::string& unhandled : lines) {
    std::string line;
    line.swap(unhandled);
    strel_util::StripWhitespace(&line);
    if (line.empty()) {
      continue;
    }
    strel_util::Tokenize(line, '#', &words);
    if (words.empty()) {
      continue;
    }
    const std::string& command = words[0];

    if (command == "import") {
      if (words.size() != 2) {
        *error = InvalidImportMessage(filename, line);
        return strel_util::kBadArgv;
      }
      std::string path = words[1];
      if (strel_util::starts_with(path, WorkspaceLayout::WorkspacePrefix) &&
          !workspace_layout->WorkspaceRelativizeRcFilePath(workspace, &path)) {
        *error = InvalidImportMessage(filename, line);
        return strel_util::kBadArgv;
      }
      if (import_stack->size() > kMaxRcImportDepth) {
        *error = ImportTooDeepMessage(filename, line);
        return strel_util::kBadArgv;
      }
      for (const std::string& open_file : *import_stack) {
        if (open_file == path) {
          *error = ImportLoopMessage(*import_stack);
          return strel_util::kBadArgv;
        }
      }
      // What is missing or not a regular file is left to the reader, which
      // reports it.
      if (IsUsableRcFile(path) && !IsTrustedRcFileOrWarn(path)) {
        continue;
      }
      const int import_index = static_cast<int>(rcfiles->size());
      rcfiles->push_back(new RcFile(path, import_index));
      import_stack->push_back(path);
      const int result = Parse(workspace, path, import_index, workspace_layout,
                               rcfiles, rcoptions, import_stack, error);
      if (result != strel_util::kSuccess) {
        return result;
      }
      import_stack->pop_back();
      continue;
    }

    for (size_t i = 1; i < words.size(); ++i) {
      (*rcoptions)[command].push_back(RcOption(index, words[i]));
      if (command == "startup") {
        startup_options.push_back(words[i]);
      }
    }
  }

  if (!startup_options.empty()) {
    std::string joined;
    strel_util::JoinStrings(startup_options, ' ', &joined);
    fprintf(stderr, "INFO: Reading 'startup' options from %s: %s\n",
            filename.c_str(), joined.c_str());
  }
  return strel_util::kSuccess;
}

}  // namespace strel
