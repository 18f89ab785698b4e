// The records of the rc files the client reads and the reader itself: line
// syntax (continuations, comments, quoting), imports with their loop check,
// and the depth-first numbering of the files, and the rule that a file
// another local user controls is not read unless the user named it. The
// option processor drives it and owns what it produces; the records are also
// reachable as OptionProcessor::RcFile and OptionProcessor::RcOption.
#ifndef QUARN_SRC_MAIN_CPP_RC_FILE_H_
#define QUARN_SRC_MAIN_CPP_RC_FILE_H_

#include <stddef.h>

#include <list>
#include <map>
#include <string>
#include <vector>

namespace strel {

class WorkspaceLayout;

// Limits far above any real use. They keep a mistaken or hostile rc file
// from exhausting the client's memory or stack: every level of an import
// chain holds its file while the imported one is read.
constexpr size_t kMaxRcFileBytes = 1 << 20;
constexpr size_t kMaxRcImportDepth = 100;

// True when `path` can be read as an rc file: a readable regular file (links
// followed), or /dev/null, the usual name for an empty one. Anything else (a
// FIFO, a device) would block the client or never end.
bool IsUsableRcFile(const std::string& path);

// Whether the rc file at `path`, found by a search or named by an import,
// may be read: /dev/null always; anything else when IsTrustedOrListed
// (workspace_layout.h) accepts it with $QUARN_TRUSTED_DIRS. When not,
// prints one warning that names the file and what is wrong with it.
bool IsTrustedRcFileOrWarn(const std::string& path);

// One option word of an rc file line, with the index of its file.
class RcOption {
 public:
  RcOption(int rcfile_index, const std::string& option)
      : rcfile_index_(rcfile_index), option_(option) {}

  int rcfile_index() const { return rcfile_index_; }
  const std::string& option() const { return option_; }

 private:
  int rcfile_index_;
  std::string option_;
};

// One rc file that has been (or is being) read. `filename` is the path as
// found or as written in the import line (after %workspace%/ expansion);
// `index` its position in the list of rc files.
class RcFile {
 public:
  RcFile(const std::string& filename, int index)
      : filename_(filename), index_(index) {}

  const std::string& Filename() const { return filename_; }
  int Index() const { return index_; }

  // Reads this top-level file and, at each import line, the imported files;
  // a usable imported file that IsTrustedRcFileOrWarn refuses is skipped
  // (with its warning) and gets no index. Appends every imported file to
  // `rcfiles` (new, owned by the caller's list) and every option word to
  // `rcoptions` under its command word. Returns kSuccess; kInternalError with
  // *error set when a file cannot be read, is not a regular file or holds more
  // than kMaxRcFileBytes; kBadArgv with *error set for a malformed import, an
  // import loop or imports nested more than kMaxRcImportDepth deep (codes of
  // util/exit_code.h).
  int Parse(const std::string& workspace,
            const WorkspaceLayout* workspace_layout,
            std::vector<RcFile*>* rcfiles,
            std::map<std::string, std::vector<RcOption>>* rcoptions,
            std::string* error);

  // The reader, used for the top-level file and recursively for imports.
  // `import_stack` holds the files being read, outermost first. Same
  // results as above. Prints "INFO: Reading 'startup' options from ..." on
  // standard error when the file's own lines hold startup options.
  static int Parse(const std::string& workspace, const std::string& filename,
                   int index, const WorkspaceLayout* workspace_layout,
                   std::vector<RcFile*>* rcfiles,
                   std::map<std::string, std::vector<RcOption>>* rcoptions,
                   std::list<std::string>* import_stack, std::string* error);

 private:
  std::string filename_;
  int index_;
};

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_RC_FILE_H_
