// The rc-file reader. A file is a list of lines "command option...";
// backslash-newline joins lines, "#" starts a comment, quotes group words.
// "import <path>" reads another file at that point, so the files are
// numbered depth-first in the order they are met; the stack of files being
// read catches import loops (by path text). Both the size of a file and the
// depth of the import chain are bounded. An rc file can name any program as
// the JVM, so one that another local user could have written is skipped;
// each file is opened once and judged and read through that descriptor
// (rc_file_linux.cc). What the search finds and cannot read is skipped with
// a warning; an import that cannot be read is the user's mistake (exit 2),
// told with the file and line that import it.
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

std::string ImportLoopMessage(const std::list<std::string>& import_stack) {
  std::string message = "Import loop detected:\n";
  for (const std::string& entry : import_stack) {
    message += "  " + entry + "\n";
  }
  return message;
}

// Prints the one warning owed when only a listing in kTrustedDirsVariable
// let another user's file through.
void WarnOfListedOwner(const std::string& path, const RcFileRead& read) {
  if (read.listed_owner < 0) {
    return;
  }
  strel_util::PrintWarning(
      "Reading the rc file '%s', owned by uid %lld, because it lies below "
      "'%s', which %s lists: whoever owns an rc file decides what the "
      "client runs.",
      path.c_str(), read.listed_owner, read.listed_dir.c_str(),
      kTrustedDirsVariable);
}

void WarnOfUntrusted(const std::string& path, const std::string& why) {
  strel_util::PrintWarning(
      "Ignoring the rc file '%s': it cannot be trusted: %s. An rc file and "
      "every directory above it must be owned by you or root and writable by "
      "nobody else; to use it on purpose, add its directory to %s (a list of "
      "directories separated by ':') or name it with --quarnrc.",
      path.c_str(), why.c_str(), kTrustedDirsVariable);
}

// Joins continuation lines (every backslash before a CR-LF removed with the
// line break, then every backslash before a LF) and splits the text into
// lines. *first_lines gets, for each line, the number (from 1) of the line
// of the file it begins on, for messages.
std::vector<std::string> JoinAndSplitLines(const std::string& contents,
                                           std::vector<size_t>* first_lines) {
  // The file's line number after each line feed that is kept.
  std::vector<size_t> kept;
  std::string joined;
  joined.reserve(contents.size());
  size_t line = 1;
  for (size_t i = 0; i < contents.size(); ++i) {
    if (contents.compare(i, 3, "\\\r\n") == 0) {
      i += 2;
      ++line;
      continue;
    }
    joined.push_back(contents[i]);
    if (contents[i] == '\n') {
      kept.push_back(++line);
    }
  }
  std::vector<std::string> lines(1);
  first_lines->assign(1, 1);
  size_t newline = 0;
  for (size_t i = 0; i < joined.size(); ++i) {
    if (joined.compare(i, 2, "\\\n") == 0) {
      ++i;
      ++newline;
      continue;
    }
    if (joined[i] == '\n') {
      lines.emplace_back();
      first_lines->push_back(kept[newline++]);
      continue;
    }
    lines.back().push_back(joined[i]);
  }
  return lines;
}

}  // namespace

bool ReadFoundRcFileOrWarn(const std::string& path, std::string* contents) {
  RcFileRead read = ReadRcFileOnce(path, RcFileTrust::kRequired);
  switch (read.status) {
    case RcFileRead::kRead:
      WarnOfListedOwner(path, read);
      contents->swap(read.contents);
      return true;
    case RcFileRead::kMissing:
      return false;
    case RcFileRead::kCannotRead:
      strel_util::PrintWarning("Ignoring the rc file '%s': %s.", path.c_str(),
                               read.reason.c_str());
      return false;
    case RcFileRead::kUntrusted:
      WarnOfUntrusted(path, read.reason);
      return false;
  }
  return false;
}

int RcFile::Parse(const std::string& workspace,
                  const WorkspaceLayout* workspace_layout, RcFileList* rcfiles,
                  std::map<std::string, std::vector<RcOption>>* rcoptions,
                  std::string* error) {
  std::list<std::string> import_stack = {filename_};
  return Parse(workspace, filename_, index_, workspace_layout, rcfiles,
               rcoptions, &import_stack, error);
}

int RcFile::ParseRead(std::string contents, const std::string& workspace,
                      const WorkspaceLayout* workspace_layout,
                      RcFileList* rcfiles,
                      std::map<std::string, std::vector<RcOption>>* rcoptions,
                      std::string* error) const {
  std::list<std::string> import_stack = {filename_};
  return ParseContents(std::move(contents), workspace, filename_, index_,
                       workspace_layout, rcfiles, rcoptions, &import_stack,
                       error);
}

int RcFile::Parse(const std::string& workspace, const std::string& filename,
                  int index, const WorkspaceLayout* workspace_layout,
                  RcFileList* rcfiles,
                  std::map<std::string, std::vector<RcOption>>* rcoptions,
                  std::list<std::string>* import_stack, std::string* error) {
  RcFileRead read = ReadRcFileOnce(filename, RcFileTrust::kRequired);
  if (read.status == RcFileRead::kUntrusted) {
    read.reason = "it cannot be trusted: " + read.reason;
  }
  if (read.status != RcFileRead::kRead) {
    strel_util::StringPrintf(error,
                             "Error: Unable to read the rc file '%s': %s.",
                             filename.c_str(), read.reason.c_str());
    return strel_util::kBadArgv;
  }
  WarnOfListedOwner(filename, read);
  return ParseContents(std::move(read.contents), workspace, filename, index,
                       workspace_layout, rcfiles, rcoptions, import_stack,
                       error);
}

int RcFile::ParseContents(
    std::string contents, const std::string& workspace,
    const std::string& filename, int index,
    const WorkspaceLayout* workspace_layout, RcFileList* rcfiles,
    std::map<std::string, std::vector<RcOption>>* rcoptions,
    std::list<std::string>* import_stack, std::string* error) {
  STREL_LOG(INFO) << "Parsing the RcFile " << filename;
  // Every file of an import chain is held while the next one is read, so
  // each keeps only the lines it has not handled yet.
  std::vector<size_t> first_lines;
  std::vector<std::string> lines = JoinAndSplitLines(contents, &first_lines);
  std::string().swap(contents);

  std::vector<std::string> startup_options;
  std::vector<std::string> words;
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string line;
    line.swap(lines[n]);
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
      RcFileRead read = ReadRcFileOnce(path, RcFileTrust::kRequired);
      if (read.status == RcFileRead::kUntrusted) {
        WarnOfUntrusted(path, read.reason);
        continue;
      }
      if (read.status != RcFileRead::kRead) {
        strel_util::StringPrintf(
            error,
            "Error: Unable to read the rc file '%s', imported on line %zu of "
            "'%s': %s.",
            path.c_str(), first_lines[n], filename.c_str(),
            read.reason.c_str());
        return strel_util::kBadArgv;
      }
      WarnOfListedOwner(path, read);
      const int import_index = static_cast<int>(rcfiles->size());
      rcfiles->push_back(std::make_unique<RcFile>(path, import_index));
      import_stack->push_back(path);
      const int result = ParseContents(std::move(read.contents), workspace,
                                       path, import_index, workspace_layout,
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
